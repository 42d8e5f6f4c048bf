/* The application image's serial ports over the open API's serial family. */
#include "vessik_uart.h"

#include <string.h>

#include "osi_api.h"
#include "vessik_os.h"
#include "vessik_pin_map.h"
#include "zorv_board.h"
#include "zv_gpio.h"
#include "zv_uart.h"

namespace {

// Translates the image's port numbers to firmware ports and forwards open, read, write and
// callback requests to the serial API. Each call first finds the port's slot in vessik_uart_map,
// and the same slot indexes the receive callbacks and the RS-485 settings. Driver events come back
// through onReceive and onTransmit, which search the table in the other direction. Writes to the
// USB NMEA port take a separate path through smart_uart, where a mutex serialises the writers and
// the flush timer. That path needs a successful Vessik_UART_Init first, as smartStart creates the
// timer and the mutex.
struct UartMap {
    uint32_t export_uart;
    zv_uart_port_number_e internal_uart;
};

constexpr UartMap vessik_uart_map[] = {
    {1, ZV_UART_PORT_2}, {2, ZV_UART_PORT_1}, {3, ZV_USB_NMEA_PORT}, {4, ZV_UART_PORT_3}};
constexpr unsigned kPorts = sizeof(vessik_uart_map) / sizeof(vessik_uart_map[0]);

// Marks a slot without an RS-485 GPIO; onTransmit ignores such slots.
constexpr uint8_t kNoUart = 255;
constexpr uint32_t kNone = 0xFFFFFFFFu;

struct Rs485 {
    uint8_t uart_num = kNoUart;
    uint32_t gpio_n = kNone;
    uint32_t direc = kNone;
};

constinit Vessik_UARTCallback vessik_uart_callback[kPorts] = {};
constinit Rs485 vessik_uart_gpio_map[kPorts] = {};

// The sender that coalesces small writes to the USB NMEA port: data leaves
// at most 10 ms after the last write, or as soon as the buffer would overflow.
constexpr uint32_t kSmartBufferSize = 1024;
constexpr uint32_t kSmartFlushMs = 10;
// Under the mutex data_size + avail_size stays 1024, so the next free byte is at buffer +
// data_size. A timer or mutex handle of 0 means not created yet.
struct SmartUart {
    uint8_t buffer[kSmartBufferSize] = {};
    uint32_t data_size = 0;
    uint32_t avail_size = kSmartBufferSize;
    Vessik_OSTimer_t timer = 0;
    Vessik_Mutex_t mutex = 0;
};
constinit SmartUart smart_uart{};

// Returns the table index for an image port, or -1 for an unknown number; callers must test it
// before indexing.
int slotOf(uint32_t image_port)
{
    for (unsigned i = 0; i < kPorts; i++) {
        if (vessik_uart_map[i].export_uart == image_port)
            return int(i);
    }
    return -1;
}

int slotOfFirmwarePort(uint32_t port)
{
    for (unsigned i = 0; i < kPorts; i++) {
        if (uint32_t(vessik_uart_map[i].internal_uart) == port)
            return int(i);
    }
    return -1;
}

// The layer returns its error codes through an int, so they are compared as unsigned values; a
// result outside these four is handed on as it is.
bool isFailureCode(int rc)
{
    const uint32_t c = uint32_t(rc);
    return c == ZV_UART_EXECUTE_ERR || c == ZV_UART_MEM_ADDR_NULL_ERR || c == ZV_UART_INVALID_PARAM_ERR ||
           c == ZV_UART_NOT_OPEN_ERR;
}

// Even and odd are swapped between the two numberings: the image's 1 (even) becomes 2 and its 2
// (odd) becomes 1, while other values pass unchanged.
uint8_t parityToOpenApi(uint8_t parity) { return parity == 1 ? 2 : parity == 2 ? 1 : parity; }

bool setPin(uint8_t pin, uint8_t function) { return zv_pin_set_func(pin, function) == 0; }

// Port 1 has its two pins set just for hardware flow control; the USB port falls to the default
// and needs none.
bool uartPins(zv_uart_port_number_e port, bool hardware_flow)
{
    switch (port) {
    case ZV_UART_PORT_2:
        return setPin(138, 3) && setPin(137, 3);
    case ZV_UART_PORT_3:
        return setPin(82, 4) && setPin(81, 4);
    case ZV_UART_PORT_1:
        return !hardware_flow || (setPin(65, 1) && setPin(64, 1));
    default:
        return true;
    }
}

// The caller must hold the mutex. The buffer is emptied whatever the write returns, so a failed
// flush isn't repeated.
void smartFlushLocked()
{
    if (smart_uart.data_size > 0)
        zv_uart_write(ZV_USB_NMEA_PORT, smart_uart.buffer, smart_uart.data_size);
    smart_uart.data_size = 0;
    smart_uart.avail_size = kSmartBufferSize;
}

void onSmartTimer(void *)
{
    // Keeps the flush from running while smartWrite is copying into the buffer or changing its
    // counts.
    Vessik_Mutex_Lock(smart_uart.mutex, VESSIK_WAIT_FOREVER);
    smartFlushLocked();
    Vessik_Mutex_Unlock(smart_uart.mutex);
}

bool smartStart()
{
    // Handles are created once and reused when the port is opened again; if one of the two fails,
    // the other is kept for the next attempt.
    if (smart_uart.timer == 0)
        smart_uart.timer = Vessik_OSTimer_Create();
    if (smart_uart.mutex == 0)
        smart_uart.mutex = Vessik_Mutex_Create();
    if (smart_uart.timer == 0 || smart_uart.mutex == 0)
        return false;
    Vessik_Mutex_Lock(smart_uart.mutex, VESSIK_WAIT_FOREVER);
    // Opening again discards whatever an earlier session left unsent.
    smart_uart.data_size = 0;
    smart_uart.avail_size = kSmartBufferSize;
    Vessik_Mutex_Unlock(smart_uart.mutex);
    return true;
}

int smartWrite(const uint8_t *data, uint32_t len)
{
    if (smart_uart.mutex == 0)
        return -1; // the port was never opened through this layer
    Vessik_Mutex_Lock(smart_uart.mutex, VESSIK_WAIT_FOREVER);
    int rc = int(len);
    // With 1000 bytes buffered, 24 are free: a write of 24 still fits, while one of 30 sends the
    // 1000 first and then the 30 directly, which keeps the byte order. A write above 1024 bytes
    // always comes here, so the copy below can't overrun the buffer.
    if (smart_uart.avail_size < len) {
        const uint32_t buffered = smart_uart.data_size;
        if (buffered > 0 && isFailureCode(zv_uart_write(ZV_USB_NMEA_PORT, smart_uart.buffer, buffered)))
            rc = -1;
        smart_uart.data_size = 0;
        smart_uart.avail_size = kSmartBufferSize;
        // Skipped when the buffered bytes failed, so later data isn't sent after a gap.
        if (rc != -1 && isFailureCode(zv_uart_write(ZV_USB_NMEA_PORT, const_cast<uint8_t *>(data), len)))
            rc = -1;
    } else {
        memcpy(smart_uart.buffer + smart_uart.data_size, data, len);
        smart_uart.data_size += len;
        smart_uart.avail_size -= len;
        Vessik_OSTimerAttr attr = {kSmartFlushMs, false, onSmartTimer, nullptr};
        if (Vessik_OSTimer_Start(smart_uart.timer, &attr) != 0)
            rc = -1;
    }
    Vessik_Mutex_Unlock(smart_uart.mutex);
    return rc;
}

void onReceive(uint32_t event, zv_uart_port_number_e port, uint32_t)
{
    if (event != ZV_UART_EVENT_RX_ARRIVED && event != ZV_UART_EVENT_RX_OVERFLOW)
        return; // transmit-complete only
    const int slot = slotOfFirmwarePort(port);
    if (slot < 0 || vessik_uart_callback[slot] == nullptr)
        return;
    // The driver's length argument is ignored; the callback gets the number of bytes waiting now,
    // which may cover several arrivals.
    const int waiting = zv_uart_any(port);
    vessik_uart_callback[slot](0, vessik_uart_map[slot].export_uart, int64_t(waiting));
}

void onTransmit(zv_uart_port_number_e port, uint32_t state)
{
    const int slot = slotOfFirmwarePort(port);
    if (slot < 0 || vessik_uart_gpio_map[slot].uart_num == kNoUart)
        return;
    const Rs485 &r = vessik_uart_gpio_map[slot];
    // State 0 means sending: direc 0 then drives the GPIO to 0 and any other state drives it to 1;
    // direc 1 gives the opposite levels.
    const uint8_t level = r.direc == 0 ? uint8_t(state != 0) : uint8_t(state == 0);
    zv_gpio_set_level(uint8_t(r.gpio_n), level);
}

} // namespace

extern "C" {

int Vessik_UART_Init(uint32_t port, Vessik_UARTInitStruct *init)
{
    const int slot = slotOf(port);
    if (slot < 0 || init == nullptr || init->uart_config == nullptr)
        return -1;
    const zv_uart_port_number_e fw = vessik_uart_map[slot].internal_uart;
    const Vessik_UARTConfig &c = *init->uart_config;
    // Line settings apply to the hardware UARTs; the USB NMEA port has none to set.
    if (fw <= ZV_UART_PORT_3) {
        zv_uart_config_s dcb = {};
        dcb.baudrate = c.baudrate;
        dcb.data_bit = c.data_bit;
        dcb.stop_bit = c.stop_bit;
        dcb.parity_bit = parityToOpenApi(c.parity_bit);
        dcb.flow_ctrl = c.flow_ctrl;
        if (zv_uart_set_dcbconfig(fw, &dcb) != 0)
            return -1;
    }
    if (!uartPins(fw, c.flow_ctrl == 1))
        return -1;
    // The result is ignored because the port may not be open yet; closing first lets init be
    // called again on an open port.
    zv_uart_close(fw);
    if (zv_uart_open(fw) != 0)
        return -1;
    if (init->uart_callback != nullptr &&
        zv_uart_register_cb(fw, init->uart_callback) != 0)
        return -1;
    if (fw == ZV_USB_NMEA_PORT && !smartStart())
        return -1;
    return 0;
}

int Vessik_UART_Deinit(uint32_t port)
{
    const int slot = slotOf(port);
    if (slot < 0)
        return -1;
    const zv_uart_port_number_e fw = vessik_uart_map[slot].internal_uart;
    // Forgets the RS-485 setting before the transmit hook is removed, so a late transmit event no
    // longer moves the GPIO.
    vessik_uart_gpio_map[slot] = Rs485{};
    zv_uart_register_tx_cb(fw, nullptr);
    return zv_uart_close(fw) == 0 ? 0 : -1;
}

int Vessik_UART_Write(uint32_t port, const uint8_t *data, uint32_t len)
{
    const int slot = slotOf(port);
    if (slot < 0 || data == nullptr)
        return -1;
    const zv_uart_port_number_e fw = vessik_uart_map[slot].internal_uart;
    if (fw == ZV_USB_NMEA_PORT)
        return smartWrite(data, len);
    // The cast is there because the layer below takes a non-const pointer.
    const int rc = zv_uart_write(fw, const_cast<uint8_t *>(data), len);
    return isFailureCode(rc) ? -1 : rc;
}

int Vessik_UART_Read(uint32_t port, uint8_t *buffer, uint32_t len)
{
    const int slot = slotOf(port);
    if (slot < 0)
        return -1;
    const int rc = zv_uart_read(vessik_uart_map[slot].internal_uart, buffer, len);
    return isFailureCode(rc) ? -1 : rc;
}

int Vessik_UART_Any(uint32_t port)
{
    const int slot = slotOf(port);
    if (slot < 0)
        return 0;
    const int rc = zv_uart_any(vessik_uart_map[slot].internal_uart);
    const uint32_t c = uint32_t(rc);
    return c == ZV_UART_EXECUTE_ERR || c == ZV_UART_INVALID_PARAM_ERR || c == ZV_UART_NOT_OPEN_ERR ? 0 : rc;
}

int Vessik_UART_SetCallback(uint32_t port, Vessik_UARTCallback cb)
{
    const int slot = slotOf(port);
    if (slot < 0 || cb == nullptr)
        return -1;
    // Stored before registering, so the first event already finds it.
    vessik_uart_callback[slot] = cb;
    return zv_uart_register_cb(vessik_uart_map[slot].internal_uart, onReceive) == 0 ? 0 : -1;
}

int Vessik_UART_SetCtl_485(uint32_t port, uint32_t gpio, uint8_t direc)
{
    const int slot = slotOf(port);
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    if (slot < 0 || row == nullptr || row->internal_pin >= 32 || direc > 1)
        return -1;
    const zv_uart_port_number_e fw = vessik_uart_map[slot].internal_uart;
    vessik_uart_gpio_map[slot] = Rs485{uint8_t(fw), row->internal_pin, direc};
    const zorv_pin_cfg_t *board = nullptr;
    // Looks for the board row of the same physical pin, which supplies the function number that
    // makes the pin a GPIO; the scan ends at the end marker or the table size, whichever comes
    // first.
    for (unsigned n = 0; n < ZORV_PIN_CFG_ROWS && zorv_pin_cfg_map[n].pin_num != ZORV_PIN_END; n++) {
        if (zorv_pin_cfg_map[n].pin_num == row->Physics_pin)
            board = &zorv_pin_cfg_map[n];
    }
    // The pin starts at its idle level, 1 - direc: high for direc 0 and low for direc 1, before
    // any transmission is reported.
    if (board == nullptr || zv_pin_set_func(row->Physics_pin, board->gpio_func) != 0 ||
        zv_gpio_init(row->internal_pin, GPIO_OUTPUT, PULL_NONE, uint8_t(1 - direc)) != 0)
        return -1;
    return zv_uart_register_tx_cb(fw, onTransmit) == 0 ? 0 : -1;
}

} // extern "C"
