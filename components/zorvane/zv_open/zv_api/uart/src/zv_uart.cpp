// The application's serial ports: UART1..3 and the USB serial ports (AT,
// modem, NMEA, ACM0). Each port opened here gets an AT device of its own
// (with this family's notifier, so the AT engine never reads it) and a
// channel object recorded in the AT engine's port table, which therefore
// knows the port belongs to the application. Driver events become serial
// events posted to the port's receive thread, which calls the application.
#include "zv_uart.h"

#include <string.h>

#include "osi_api.h"
#include "osi_irq.h"
#include "zorv_at_dispatch.h"
#include "zorv_board.h"
#include "zv_open_internal.h"
#include "zv_sleep.h"

// The maker's sleep switch, when linked: a port opened while automatic sleep
// is allowed lets the system sleep after the auto-sleep delay of silence.
extern bool zv_allowsleep_flag OSI_WEAK;

namespace {

constexpr unsigned kUartCount = 3; // UART1..3; the USB serial ports follow
constexpr unsigned kPortCount = ZV_UART_PORT_MAX;
constexpr uint32_t kLockTimeoutMs = 10000;
constexpr uint32_t kRxThreadPriority = 29;
constexpr uint32_t kRxThreadStack = 4096;
constexpr uint32_t kRxThreadQueue = 10;
constexpr size_t kUartRxFifo = 6144;
constexpr size_t kUartTxFifo = 4096;
constexpr uint32_t kUartEventMask = 0xF;
constexpr size_t kUsbRxFifo = 0x40000;
constexpr size_t kUsbTxFifo = 0x20000;
constexpr uint32_t kUsbEventMask = 0x7;
// Driver events of a UART device.
constexpr uint32_t kEvRxData = 1, kEvRxOverflow = 2, kEvTxComplete = 4, kEvRxBlock = 8;
// A receive block alone is reported once this much waits or the line idles.
constexpr int kRxBlockReport = 3072;

constexpr uint32_t kBaudList[] = {0,      1200,   2400,   4800,   9600,    10400,   14400,  19200,
                                  28800,  33600,  38400,  57600,  115200,  187500,  230400, 250000,
                                  460800, 500000, 921600, 1000000, 1843200, 2100000};
constexpr uint32_t kUart23BaudList[] = {0,       1200,    2400,    4800,    9600,    10400,   14400,
                                        19200,   28800,   33600,   38400,   57600,   115200,  187500,
                                        230400,  250000,  460800,  500000,  921600,  1000000, 1843200,
                                        2000000, 2100000, 3686400, 4000000, 4468750};

// One receive thread per port, except that the USB AT port and ACM0 share
// one, which serves whichever of the two is open (both are, in the USB work
// mode that has network, ACM and serial functions).
constexpr unsigned kRxThreadCount = 6;
const char *const kRxThreadNames[kRxThreadCount] = {"ZvUart1RxThread",  "ZvUart2RxThread",     "ZvUart3RxThread",
                                                    "ZvUsrlAtRxThread", "ZvUsrlModemRxThread", "ZvUsrlRxThread"};
osiThread_t *gRxThreads[kRxThreadCount] = {};

unsigned rxThreadOf(unsigned port) { return port == ZV_USB_ACM0_PORT ? unsigned(ZV_USB_AT_PORT) : port; }

struct Port {
    osiMutex_t *lock;
    atDevice_t *device;
    zv_dispatch *dispatch;
    zv_uart_callback rxCb;
    uart_tx_callback txCb;
};

Port gPorts[kPortCount] = {};

constexpr zv_uart_config_s defaultConfig() { return zv_uart_config_s{115200, 8, 1, 0, 0, 0, 0}; }
constinit zv_uart_config_s g_uart_cfg[ZV_UART_PORT_MAX] = {defaultConfig(), defaultConfig(), defaultConfig(), defaultConfig(),
                                                 defaultConfig(), defaultConfig(), defaultConfig()};

bool isUart(unsigned port) { return port < kUartCount; }
bool isPort(unsigned port) { return port < kPortCount && zv_dev_name[port].drv_name != 0; }

template <size_t N> bool inList(const uint32_t (&list)[N], uint32_t value) {
    for (uint32_t v : list) {
        if (v == value)
            return true;
    }
    return false;
}

// The port's lock, created at first use; a failed take is an execution error.
bool lockPort(unsigned port) {
    Port &p = gPorts[port];
    if (p.lock == nullptr) {
        osiMutex_t *lock = osiMutexCreate();
        const uint32_t cs = osiEnterCritical();
        const bool stored = p.lock == nullptr;
        if (stored)
            p.lock = lock;
        osiExitCritical(cs);
        if (!stored)
            osiMutexDelete(lock);
        if (p.lock == nullptr) {
            ZV_LOG("port%d not creat mutex lock", (int)port);
            return false;
        }
    }
    if (!osiMutexTryLock(p.lock, kLockTimeoutMs)) {
        ZV_LOG("lock mutex failed %d", (int)port);
        return false;
    }
    return true;
}

void unlockPort(unsigned port) { osiMutexUnlock(gPorts[port].lock); }

int portOfDevice(atDevice_t *device) {
    for (unsigned i = 0; i < kPortCount; i++) {
        if (gPorts[i].device == device)
            return static_cast<int>(i);
    }
    return -1;
}

void post(unsigned port, uint32_t id) {
    osiEvent_t ev{};
    ev.id = id;
    ev.param1 = port;
    ev.param2 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gPorts[port].device));
    osiThread_t *thread = gRxThreads[rxThreadOf(port)];
    if (thread != nullptr)
        osiEventTrySend(thread, &ev, 0);
}

// The device's notify work: pending driver events into serial events.
void uartWorkNotify(void *ctx) {
    auto *device = static_cast<atDevice_t *>(ctx);
    const uint32_t events = atDeviceUartTakeEvents(device);
    const int port = portOfDevice(device);
    ZV_LOG("uart_port = %d, receive evt is 0x%08x", port, (unsigned)events);
    if (port < 0 || !isUart(unsigned(port)))
        return;
    if (device->recv == nullptr) {
        ZV_LOG("callback no dispatch");
        return;
    }
    const bool blockOnly = (events & kEvRxBlock) && !(events & kEvRxData);
    if (blockOnly && !atDeviceUartRxIdle(device) && atDeviceReadAvail(device) < kRxBlockReport) {
        // The line is still busy: report the bytes with the next event
        // (the driver's idle time-out sends one when the line goes quiet).
        return;
    }
    if (events & (kEvRxData | kEvRxBlock))
        post(port, ZV_UART_EVENT_RX_ARRIVED);
    if (events & kEvRxOverflow)
        post(port, ZV_UART_EVENT_RX_OVERFLOW);
    if (events & kEvTxComplete)
        post(port, ZV_UART_EVENT_TX_COMPLETE);
}

// The USB serial driver's events (on the USB function's work queue): the
// device is the event's parameter.
void usrlWorkNotify(uint32_t events, unsigned long param) {
    const int port = portOfDevice(reinterpret_cast<atDevice_t *>(param));
    if (port < 0)
        return;
    if (events & kEvRxData)
        post(unsigned(port), ZV_UART_EVENT_RX_ARRIVED);
    if (events & kEvRxOverflow)
        post(unsigned(port), ZV_UART_EVENT_RX_OVERFLOW);
    if (events & kEvTxComplete)
        post(unsigned(port), ZV_UART_EVENT_TX_COMPLETE);
}

void rxThreadEntry(void *arg) {
    const unsigned own = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        osiEvent_t ev{};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        ZV_LOG("get event: 0x%08x/0x%08x/0x%08x/0x%08x", (unsigned)ev.id, (unsigned)ev.param1, (unsigned)ev.param2,
               (unsigned)ev.param3);
        if (ev.param1 >= kPortCount || rxThreadOf(ev.param1) != own)
            continue;
        const unsigned index = ev.param1;
        Port &p = gPorts[index];
        const auto port = static_cast<zv_uart_port_number_e>(index);
        if (ev.id == ZV_UART_EVENT_RX_ARRIVED || ev.id == ZV_UART_EVENT_RX_OVERFLOW) {
            if (!lockPort(index))
                continue;
            const zv_uart_callback cb = p.rxCb;
            const int waiting = p.device != nullptr ? atDeviceReadAvail(p.device) : 0;
            unlockPort(index);
            if (cb != nullptr && waiting > 0)
                cb(ev.id, port, static_cast<uint32_t>(waiting));
        } else if (ev.id == ZV_UART_EVENT_TX_COMPLETE) {
            if (isUart(index) && p.txCb != nullptr)
                p.txCb(port, 1);
            if (p.rxCb != nullptr)
                p.rxCb(ZV_UART_EVENT_TX_COMPLETE, port, 0);
        }
    }
}

// Deletes the channel and the device of a port and clears its record in
// the AT engine's table. Called with the port's lock held.
void releasePort(unsigned port) {
    Port &p = gPorts[port];
    zv_dispatch *dispatch = p.dispatch != nullptr ? p.dispatch : zorv_get_dispatch_by_dev(static_cast<int>(port));
    atDevice_t *device = p.device != nullptr ? p.device : zorv_get_device_by_dev(static_cast<int>(port));
    zorv_uart_port_set(static_cast<int>(port), nullptr, nullptr, ZV_UART_CLOSE);
    if (dispatch != nullptr)
        zorv_dispatch_delete(dispatch);
    if (device != nullptr) {
        atDeviceClose(device);
        atDeviceDelete(device);
    }
    p.device = nullptr;
    p.dispatch = nullptr;
    p.rxCb = nullptr;
}

atDeviceUartConfig_t deviceConfig(unsigned port, const zv_uart_config_s &cfg) {
    atDeviceUartConfig_t dc{};
    dc.name = zv_dev_name[port].drv_name;
    dc.baud = cfg.baudrate;
    if (cfg.parity_bit == 0) {
        dc.format = cfg.stop_bit == 2 ? AT_DEVICE_FORMAT_8N2 : AT_DEVICE_FORMAT_8N1;
        dc.parity = AT_DEVICE_PARITY_ODD;
    } else {
        dc.format = AT_DEVICE_FORMAT_811;
        dc.parity = cfg.parity_bit == 1 ? AT_DEVICE_PARITY_ODD : AT_DEVICE_PARITY_EVEN;
    }
    return dc;
}

// The pins each extra UART takes, with their UART functions; UART1 has none.
struct UartPins {
    uint8_t port, txPin, txFunc, rxPin, rxFunc;
};
constexpr unsigned ex_uart_num = 2;
constexpr UartPins zv_uart_pin_func[] = {
    {ZV_UART_PORT_2, 138, 3, 137, 3},
    {ZV_UART_PORT_3, 82, 4, 81, 4},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

// Both pins of the port to their UART functions; on a failure both get
// their previous functions back.
bool switchPinsToUart(unsigned port) {
    const UartPins *row = nullptr;
    for (unsigned i = 0; i < ex_uart_num && zv_uart_pin_func[i].port != 0xFF; i++) {
        if (zv_uart_pin_func[i].port == port)
            row = &zv_uart_pin_func[i];
    }
    if (row == nullptr)
        return false;
    uint8_t txOld = 0, rxOld = 0;
    if (zv_pin_get_func(row->txPin, &txOld) != 0 || zv_pin_get_func(row->rxPin, &rxOld) != 0)
        return false;
    if (txOld == row->txFunc && rxOld == row->rxFunc) {
        ZV_LOG("same function as before");
        return true;
    }
    if (zv_pin_set_func_internal(row->txPin, row->txFunc) == 0 &&
        zv_pin_set_func_internal(row->rxPin, row->rxFunc) == 0)
        return true;
    zv_pin_set_func_internal(row->txPin, txOld);
    zv_pin_set_func_internal(row->rxPin, rxOld);
    return false;
}

int openLocked(unsigned port) {
    Port &p = gPorts[port];
    const int status = zorv_get_uart_status(static_cast<int>(port));
    if (status == ZV_UART_APP_OPEN) {
        ZV_LOG("port %d status is %d", (int)port, status);
        return ZV_UART_OPEN_REPEAT_ERR;
    }
    if (status == ZV_UART_AT_OPEN)
        releasePort(port);
    zv_uart_config_s cfg;
    const uint32_t cs = osiEnterCritical();
    cfg = g_uart_cfg[port];
    osiExitCritical(cs);
    const uint32_t tag = zv_dev_name[port].drv_name;
    atDevice_t *device = nullptr;
    size_t rx = 0, tx = 0;
    if (isUart(port)) {
        if (cfg.data_bit != 8 || (cfg.stop_bit == 2 && cfg.parity_bit != 0))
            return ZV_UART_INVALID_PARAM_ERR;
        atDeviceUartConfig_t dc = deviceConfig(port, cfg);
        rx = cfg.rx_fifo_size != 0 ? cfg.rx_fifo_size : kUartRxFifo;
        tx = cfg.tx_fifo_size != 0 ? cfg.tx_fifo_size : kUartTxFifo;
        device = zv_device_uart_create(&dc, uartWorkNotify, rx, tx, kUartEventMask);
    } else {
        // The USB ports have no line settings of their own; only the FIFO
        // sizes are taken from the stored record.
        rx = cfg.rx_fifo_size != 0 ? cfg.rx_fifo_size : kUsbRxFifo;
        tx = cfg.tx_fifo_size != 0 ? cfg.tx_fifo_size : kUsbTxFifo;
        device = zv_device_userial_create(tag, usrlWorkNotify, rx, tx, kUsbEventMask);
    }
    ZV_LOG("rx_fifo %d tx fifo %d device %p", (int)rx, (int)tx, device);
    if (device == nullptr)
        return ZV_UART_EXECUTE_ERR;
    zv_dispatch *dispatch = zorv_dispatch_create(device, tag, nullptr, 0);
    if (dispatch == nullptr) {
        atDeviceDelete(device);
        return ZV_UART_EXECUTE_ERR;
    }
    // The table must know the channel before it is bound to the device.
    p.device = device;
    p.dispatch = dispatch;
    zorv_uart_port_set(static_cast<int>(port), device, dispatch, ZV_UART_APP_OPEN);
    zorv_dispatch_set_device(device, dispatch);
    if (!atDeviceOpen(device)) {
        zorv_uart_port_set(static_cast<int>(port), nullptr, nullptr, ZV_UART_CLOSE);
        zorv_dispatch_delete(dispatch);
        atDeviceDelete(device);
        p.device = nullptr;
        p.dispatch = nullptr;
        return ZV_UART_EXECUTE_ERR;
    }
    if (isUart(port) && cfg.flow_ctrl == 1)
        atDeviceSetFlowCtrl(device, AT_DEVICE_RXFC_HW, AT_DEVICE_TXFC_HW);
    uint8_t seconds = 0;
    if (&zv_allowsleep_flag != nullptr && zv_allowsleep_flag &&
        zorv_get_sleep_delay_time(&seconds, ZORV_AUTO_SLEEP_DELAY)) {
        ZV_LOG("port %d status is %d timeout %d", (int)port, (int)ZV_UART_APP_OPEN, (int)seconds);
        // The device takes milliseconds.
        atDeviceSetAutoSleep(device, int(seconds) * 1000);
    }
    return ZV_UART_SUCCESS;
}

} // namespace

extern "C" {

int zv_uart_set_dcbconfig(zv_uart_port_number_e port, zv_uart_config_s *dcb) {
    if (static_cast<unsigned>(port) >= ZV_UART_PORT_MAX)
        return ZV_UART_INVALID_PARAM_ERR;
    if (dcb == nullptr)
        return ZV_UART_MEM_ADDR_NULL_ERR;
    ZV_LOG("baudrate:%d, flow_ctrl:%d, data_bit:%d, stop_bit:%d, parity_bit:%d fifo_size %d %d", (int)dcb->baudrate,
           dcb->flow_ctrl, dcb->data_bit, dcb->stop_bit, dcb->parity_bit, (int)dcb->rx_fifo_size,
           (int)dcb->tx_fifo_size);
    const bool baudOk = port == ZV_UART_PORT_1 ? inList(kBaudList, dcb->baudrate) : inList(kUart23BaudList, dcb->baudrate);
    if (!baudOk || dcb->flow_ctrl > 1 || dcb->data_bit != 8 || (dcb->stop_bit != 1 && dcb->stop_bit != 2) ||
        dcb->parity_bit > 2 || (dcb->stop_bit == 2 && dcb->parity_bit != 0))
        return ZV_UART_INVALID_PARAM_ERR;
    const uint32_t cs = osiEnterCritical();
    g_uart_cfg[port] = *dcb;
    osiExitCritical(cs);
    return ZV_UART_SUCCESS;
}

int zv_uart_get_dcbconfig(zv_uart_port_number_e port, zv_uart_config_s *dcb) {
    if (static_cast<unsigned>(port) >= ZV_UART_PORT_MAX)
        return ZV_UART_INVALID_PARAM_ERR;
    if (dcb == nullptr)
        return ZV_UART_MEM_ADDR_NULL_ERR;
    const uint32_t cs = osiEnterCritical();
    *dcb = g_uart_cfg[port];
    osiExitCritical(cs);
    return ZV_UART_SUCCESS;
}

int zv_uart_open(zv_uart_port_number_e port) {
    if (!isPort(port))
        return ZV_UART_INVALID_PARAM_ERR;
    // The receive thread is created under the lock of the first port using
    // it (the USB AT port's for ACM0), so a shared thread exists once.
    const unsigned t = rxThreadOf(port);
    if (!lockPort(t))
        return ZV_UART_EXECUTE_ERR;
    if (gRxThreads[t] == nullptr) {
        gRxThreads[t] = osiThreadCreate(kRxThreadNames[t], rxThreadEntry, reinterpret_cast<void *>(uintptr_t(t)),
                                        kRxThreadPriority, kRxThreadStack, kRxThreadQueue);
    }
    const bool haveThread = gRxThreads[t] != nullptr;
    unlockPort(t);
    if (!haveThread)
        return ZV_UART_EXECUTE_ERR;
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    const int result = openLocked(port);
    unlockPort(port);
    return result;
}

int zv_uart_close(zv_uart_port_number_e port) {
    if (!isPort(port) || zorv_get_uart_status(port) == ZV_UART_CLOSE)
        return ZV_UART_INVALID_PARAM_ERR;
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    releasePort(port);
    unlockPort(port);
    return ZV_UART_SUCCESS;
}

int zv_uart_write(zv_uart_port_number_e port, uint8_t *data, uint32_t data_len) {
    if (!isPort(port) || data_len == 0)
        return ZV_UART_INVALID_PARAM_ERR;
    if (data == nullptr)
        return ZV_UART_MEM_ADDR_NULL_ERR;
    if (zorv_get_uart_status(port) == ZV_UART_CLOSE)
        return ZV_UART_INVALID_PARAM_ERR;
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    if (gPorts[port].txCb != nullptr)
        gPorts[port].txCb(port, 0);
    atDevice_t *device = zorv_get_device_by_dev(port);
    const int written = device != nullptr ? atDeviceWrite(device, data, data_len) : -1;
    unlockPort(port);
    ZV_LOG("write_result=%d", written);
    return written > 0 ? written : static_cast<int>(ZV_UART_EXECUTE_ERR);
}

int zv_uart_read(zv_uart_port_number_e port, uint8_t *data, uint32_t data_len) {
    if (!isPort(port) || data_len == 0)
        return ZV_UART_INVALID_PARAM_ERR;
    if (data == nullptr)
        return ZV_UART_MEM_ADDR_NULL_ERR;
    if (zorv_get_uart_status(port) != ZV_UART_APP_OPEN)
        return ZV_UART_NOT_OPEN_ERR;
    memset(data, 0, data_len);
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    const int n = gPorts[port].device != nullptr ? atDeviceRead(gPorts[port].device, data, data_len) : -1;
    unlockPort(port);
    return n >= 0 ? n : static_cast<int>(ZV_UART_EXECUTE_ERR);
}

int zv_uart_any(zv_uart_port_number_e port) {
    if (!isPort(port))
        return ZV_UART_INVALID_PARAM_ERR;
    if (zorv_get_uart_status(port) != ZV_UART_APP_OPEN)
        return ZV_UART_NOT_OPEN_ERR;
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    const int n = gPorts[port].device != nullptr ? atDeviceReadAvail(gPorts[port].device) : -1;
    unlockPort(port);
    return n >= 0 ? n : static_cast<int>(ZV_UART_EXECUTE_ERR);
}

int zv_uart_register_cb(zv_uart_port_number_e port, zv_uart_callback uart_cb) {
    if (!isPort(port))
        return ZV_UART_INVALID_PARAM_ERR;
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    gPorts[port].rxCb = uart_cb;
    unlockPort(port);
    return ZV_UART_SUCCESS;
}

int zv_uart_register_tx_cb(zv_uart_port_number_e port, uart_tx_callback uart_tx_cb) {
    if (!isPort(port))
        return ZV_UART_INVALID_PARAM_ERR;
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    gPorts[port].txCb = uart_tx_cb;
    unlockPort(port);
    return ZV_UART_SUCCESS;
}

int zv_uart_get_tx_fifo_status(zv_uart_port_number_e port, uint8_t *tx_status) {
    if (!isUart(port))
        return ZV_UART_INVALID_PARAM_ERR;
    if (tx_status == nullptr)
        return ZV_UART_MEM_ADDR_NULL_ERR;
    if (!lockPort(port))
        return ZV_UART_EXECUTE_ERR;
    const int empty = atDeviceUartTxEmpty(zorv_get_device_by_dev(port));
    unlockPort(port);
    if (empty < 0)
        return ZV_UART_NOT_OPEN_ERR;
    *tx_status = static_cast<uint8_t>(empty);
    return ZV_UART_SUCCESS;
}

bool zorv_uart_at_device_create(zv_uart_port_number_e port) {
    if (port == ZV_UART_PORT_3) {
        ZV_LOG("port %d is reserved for GNSS", (int)port);
        return false;
    }
    const uint32_t tag = isUart(port) ? zv_dev_name[port].drv_name : 0;
    if (tag == 0) {
        ZV_LOG("port %d get drv_name fail", (int)port);
        return false;
    }
    if (!zorv_uart_is_allow_create(tag)) {
        ZV_LOG("%4c is not allow to open", (unsigned)tag);
        return false;
    }
    if (!switchPinsToUart(port)) {
        ZV_LOG("%4c set pin function failed", (unsigned)tag);
        return false;
    }
    // The AT engine's UART channel: the line settings stored for the port,
    // command mode, flow control as stored.
    return atEngineCreateUartChannel(tag);
}

int zv_uart_get_sleep_delay_time(uint8_t *times) {
    if (times == nullptr || !zorv_get_sleep_delay_time(times, ZORV_AUTO_SLEEP_DELAY))
        return ZV_UART_INVALID_PARAM_ERR;
    return ZV_UART_SUCCESS;
}

void zv_uart_tx_wait_complete(zv_uart_port_number_e port, uint16_t delay_ms) {
    if (!isPort(port) || zorv_get_uart_status(port) == ZV_UART_CLOSE) {
        ZV_LOG("uart port %d close", (int)port);
        return;
    }
    constexpr uint32_t kPollMs = 20;
    for (uint32_t polls = 0;; polls++) {
        uint8_t done = 0;
        if (zv_uart_get_tx_fifo_status(port, &done) != ZV_UART_SUCCESS)
            return;
        if (done) {
            ZV_LOG("tx fifo send complete\n");
            return;
        }
        if (polls >= delay_ms / kPollMs) {
            ZV_LOG("tx fifo send timeout\n");
            return;
        }
        osiThreadSleep(kPollMs);
    }
}

} // extern "C"
