// The channel object: mode, lock, PPP session and pending serial settings of
// one AT channel, the routing of its device's receive notifications, and
// the creation of AT channels on the UARTs.
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "at_internal.h"
#include "zorv_setting_nv.h"

namespace {

constexpr uint32_t kTagUsbAudio = 'Z' | 'U' << 8 | 'A' << 16 | uint32_t('C') << 24;
constexpr uint32_t kTagUart1 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('1') << 24;
constexpr int kVirtualPipeSize = 1024;
constexpr int kDefaultSleepDelayMs = 500;

// Holds the channel's lock for the lifetime of the guard.
class ChannelLock {
  public:
    explicit ChannelLock(zv_dispatch *th) : th_(th) { osiMutexLock(th_->lock); }
    ~ChannelLock() { osiMutexUnlock(th_->lock); }
    ChannelLock(const ChannelLock &) = delete;
    ChannelLock &operator=(const ChannelLock &) = delete;

  private:
    zv_dispatch *th_;
};

bool isVirtual(const zv_dispatch *th) { return th->type == ZV_DISPATCH_TYPE_VIRTUAL; }
uint8_t virtualPort(const zv_dispatch *th) { return static_cast<uint8_t>(th->dev - ZORV_VIRT_AT_DEV_BASE); }

// Serial settings accepted by a command are applied once the bytes written
// now (its final result among them) are on their way, so the answer still
// leaves at the old rate and format.
void applyPendingAfterWrite(zv_dispatch *th) {
    zv_sio_hw_param_t &hw = th->hw_setting;
    if (hw.baud_flag) {
        atDeviceSetBaudrate(th->device, hw.baud_value);
        hw.baud_flag = false;
    }
    if (hw.icf_flag) {
        atDeviceSetFormat(th->device, static_cast<atDeviceFormat_t>(hw.icf_format),
                          static_cast<atDeviceParity_t>(hw.icf_parity));
        hw.icf_flag = false;
    }
}

void setMode(zv_dispatch *th, int mode) {
    ChannelLock guard(th);
    th->mode = static_cast<uint8_t>(mode);
}

// A new channel's id: one more than the last, never 0.
uint32_t nextChannelId() {
    static uint32_t last = 0;
    const uint32_t critical = osiEnterCritical();
    if (++last == 0)
        last = 1;
    const uint32_t id = last;
    osiExitCritical(critical);
    return id;
}

// Back to online data state: the channel says CONNECT, the final result of
// the command that resumes it, and the escape detector starts afresh, both
// before the data side hears of it and the channel is in data mode, so that
// no data byte comes before the CONNECT.
void resumeOnline(zv_dispatch *th) {
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(th, &set);
    char text[24];
    const size_t n = zorv_at_format_result(&set, ZORV_AT_RES_CONNECT, text, sizeof text);
    if (n > 0)
        zorv_at_dispatch_write(th, reinterpret_cast<const uint8_t *>(text), uint32_t(n));
    if (zorv_data_engine_resume != nullptr)
        zorv_data_engine_resume(th);
    zorv_at_invoke_mode_switch_cb(th, ZORV_AT_MODE_SWITCH_DATA_RESUME);
    setMode(th, ZV_DATA_MODE_DATA);
}

struct UartSource {
    uint32_t baud;
    uint8_t format, parity, ifc_rx, ifc_tx;
};

UartSource uartSettings(int index) {
    if (index == DEV_UART2 || index == DEV_UART3) {
        const zorv_uart_setting_t &s = zorv_uart_current_setting[index];
        return {s.baudrate, uint8_t(s.icf_format), uint8_t(s.icf_parity), uint8_t(s.ifc_rx), uint8_t(s.ifc_tx)};
    }
    return {gAtSetting.ipr, gAtSetting.icf_format, gAtSetting.icf_parity, gAtSetting.ifc_rx, gAtSetting.ifc_tx};
}

void storeUartSettings(int index, const atDeviceUartConfig_t &cfg) {
    if (index == DEV_UART2 || index == DEV_UART3) {
        zorv_uart_setting_t &s = zorv_uart_current_setting[index];
        s.baudrate = cfg.baud;
        s.icf_format = cfg.format;
        s.icf_parity = cfg.parity;
        return;
    }
    gAtSetting.ipr = cfg.baud;
    gAtSetting.icf_format = cfg.format;
    gAtSetting.icf_parity = cfg.parity;
}

} // namespace

extern "C" {

osiThread_t *gZvBypassThread OSI_WEAK = nullptr;

zv_dispatch *zorv_dispatch_create(atDevice_t *device, uint32_t name, void *cmux_engine, int8_t dlci) {
    (void)cmux_engine; // no multiplexer in this system
    (void)dlci;
    int index = 0;
    if (name != kTagUsbAudio) {
        index = zorv_get_dev_by_drv_name(name);
        if (index >= DEV_MAX) {
            ZV_LOG("invalid device");
            return nullptr;
        }
    }
    auto *th = static_cast<zv_dispatch *>(calloc(1, sizeof(zv_dispatch)));
    if (th == nullptr)
        return nullptr;
    th->lock = osiMutexCreate();
    if (th->lock == nullptr) {
        free(th);
        return nullptr;
    }
    th->dev = static_cast<uint8_t>(index);
    th->mode = ZV_DATA_MODE_OPEN;
    th->type = ZV_DISPATCH_TYPE_REAL;
    th->protocal = ZV_UART_PROTOCAL_NONE;
    th->device = device;
    th->id = nextChannelId();
    return th;
}

zv_dispatch *zorv_dispatch_create_vir_port(uint8_t port) {
    if (port >= ZORV_VIRT_AT_PORT_COUNT)
        return nullptr;
    auto *th = static_cast<zv_dispatch *>(calloc(1, sizeof(zv_dispatch)));
    if (th == nullptr)
        return nullptr;
    th->lock = osiMutexCreate();
    if (th->lock == nullptr) {
        free(th);
        return nullptr;
    }
    th->dev = static_cast<uint8_t>(port + ZORV_VIRT_AT_DEV_BASE);
    th->mode = ZV_DATA_MODE_OPEN;
    th->type = ZV_DISPATCH_TYPE_VIRTUAL;
    th->protocal = ZV_UART_PROTOCAL_NONE;
    th->id = nextChannelId();
    return th;
}

void zorv_dispatch_delete(zv_dispatch *dispatch) {
    if (dispatch == nullptr)
        return;
    if (dispatch->type == ZV_DISPATCH_TYPE_REAL && zorv_get_dispatch_by_dev(dispatch->dev) == dispatch)
        zorv_dev_delete_dispatch(dispatch->dev);
    dispatch->deleting = true;
    // Whatever the port's command still waits for ends with the channel.
    zorv_at_channel_deleted(dispatch->dev, dispatch->id);
    // Whoever holds the lock finishes first.
    osiMutexLock(dispatch->lock);
    osiMutexUnlock(dispatch->lock);
    osiMutexDelete(dispatch->lock);
    free(dispatch);
}

void zorv_dispatch_set_device(atDevice_t *device, zv_dispatch *dispatch) {
    if (device == nullptr || !zorv_dispatch_is_valid(dispatch))
        return;
    ChannelLock guard(dispatch);
    device->recv = dispatch;
    dispatch->device = device;
}

atDevice_t *zorv_dispatch_get_device(zv_dispatch *th) {
    if (!zorv_dispatch_is_valid(th))
        return nullptr;
    ChannelLock guard(th);
    return th->device;
}

void zorv_dispatch_set_mode(zv_dispatch *th, int mode) {
    if (zorv_dispatch_is_valid(th))
        setMode(th, mode);
}

int zorv_dispatch_get_mode(zv_dispatch *th) {
    if (!zorv_dispatch_is_valid(th))
        return -1;
    ChannelLock guard(th);
    return th->mode;
}

bool zorv_dispatch_in_data_escape(zv_dispatch *th) { return zorv_dispatch_get_mode(th) == ZV_DATA_MODE_DATA_ESCAPE; }

bool zorv_dispatch_in_atc_mode(zv_dispatch *th) {
    const int mode = zorv_dispatch_get_mode(th);
    return mode == ZV_ATC_MODE || mode == ZV_DATA_MODE_DATA_ESCAPE;
}

void zorv_dispatch_set_ppp_session(zv_dispatch *th, void *ppp) {
    if (!zorv_dispatch_is_valid(th))
        return;
    ChannelLock guard(th);
    th->ppp_session = ppp;
}

void *zorv_dispatch_get_ppp_session(zv_dispatch *th) {
    if (!zorv_dispatch_is_valid(th))
        return nullptr;
    ChannelLock guard(th);
    return th->ppp_session;
}

void zorv_dispatch_set_switch_cb(zv_dispatch *th, zv_mode_switch_cb_t cb) {
    if (!zorv_dispatch_is_valid(th))
        return;
    ChannelLock guard(th);
    th->switch_cb = cb;
}

int zorv_at_dispatch_read(zv_dispatch *th, uint8_t *data, uint32_t len) {
    if (data == nullptr || len == 0 || !zorv_dispatch_is_valid(th))
        return -1;
    if (isVirtual(th)) {
        if (zorv_virat_operate_pipe == nullptr)
            return -1;
        return zorv_virat_operate_pipe(virtualPort(th), true, true, data, len);
    }
    ChannelLock guard(th);
    return atDeviceRead(th->device, data, len);
}

int zorv_at_dispatch_read_avail(zv_dispatch *th) {
    if (!zorv_dispatch_is_valid(th))
        return -1;
    if (isVirtual(th)) {
        if (zv_virt_at_write_aviable == nullptr)
            return -1;
        // The free room of the receive pipe; an error code is no room count.
        const int room = zv_virt_at_write_aviable(virtualPort(th));
        if (room < 0 || room > kVirtualPipeSize)
            return -1;
        return kVirtualPipeSize - room;
    }
    ChannelLock guard(th);
    return atDeviceReadAvail(th->device);
}

int zorv_at_dispatch_write(zv_dispatch *th, const uint8_t *data, uint32_t len) {
    if (!zorv_dispatch_is_valid(th))
        return 0;
    if (isVirtual(th)) {
        if (zorv_virat_operate_pipe == nullptr || data == nullptr || len == 0)
            return 0;
        // The pipe takes a write whole or not at all, and holds 1 KiB: a
        // longer answer goes in pieces, each read by the port's reader as it
        // arrives, instead of being refused whole. A refused piece ends the
        // write; only what went in is reported as written.
        uint32_t done = 0;
        while (done < len) {
            const uint32_t piece = len - done < uint32_t(kVirtualPipeSize) ? len - done : uint32_t(kVirtualPipeSize);
            const int n =
                zorv_virat_operate_pipe(virtualPort(th), false, false, const_cast<uint8_t *>(data) + done, piece);
            if (n != static_cast<int>(piece))
                break;
            done += piece;
        }
        return static_cast<int>(done);
    }
    ChannelLock guard(th);
    zv_sio_hw_param_t &hw = th->hw_setting;
    if (hw.ifc_flag) {
        atDeviceSetFlowCtrl(th->device, static_cast<atDeviceRXFC_t>(hw.ifc_rx), static_cast<atDeviceTXFC_t>(hw.ifc_tx));
        hw.ifc_flag = false;
    }
    const int written = atDeviceWrite(th->device, data, len);
    applyPendingAfterWrite(th);
    return written;
}

int zorv_at_dispatch_write_avail(zv_dispatch *th) {
    if (!zorv_dispatch_is_valid(th) || isVirtual(th))
        return -1;
    ChannelLock guard(th);
    return atDeviceWriteAvail(th->device);
}

int zorv_at_dispatch_reset(zv_dispatch *th) {
    if (!zorv_dispatch_is_valid(th))
        return -1;
    const int waiting = zorv_at_dispatch_read_avail(th);
    if (waiting < 0)
        return -1;
    auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(waiting) + 1));
    if (buf == nullptr)
        return -1;
    const int n = waiting > 0 ? zorv_at_dispatch_read(th, buf, static_cast<uint32_t>(waiting)) : 0;
    free(buf);
    ZV_LOG("dev %d clean %d bytes", th->dev, n);
    return 0;
}

void zorv_at_set_sio_hw_needed(zv_dispatch *th, const zv_sio_hw_param_t *param) {
    if (param == nullptr || !zorv_dispatch_is_valid(th))
        return;
    ChannelLock guard(th);
    zv_sio_hw_param_t &hw = th->hw_setting;
    if (param->baud_flag) {
        hw.baud_value = param->baud_value;
        hw.baud_flag = true;
    }
    if (param->ifc_flag) {
        hw.ifc_rx = param->ifc_rx;
        hw.ifc_tx = param->ifc_tx;
        hw.ifc_flag = true;
    }
    if (param->icf_flag) {
        hw.icf_format = param->icf_format;
        hw.icf_parity = param->icf_parity;
        hw.icf_flag = true;
    }
}

void zorv_at_invoke_mode_switch_cb(zv_dispatch *th, int cause) {
    if (!zorv_dispatch_is_valid(th))
        return;
    zv_mode_switch_cb_t cb;
    {
        ChannelLock guard(th);
        cb = th->switch_cb;
    }
    if (cb != nullptr)
        cb(th, cause);
}

void zorv_at_mode_switch(int cause, zv_dispatch *th) {
    ZV_LOG("cause %d, dispatch %p", cause, th);
    if (!zorv_dispatch_is_valid(th))
        return;
    switch (cause) {
    case ZORV_AT_MODE_SWITCH_DATA_START:
        zorv_at_invoke_mode_switch_cb(th, cause);
        setMode(th, ZV_DATA_MODE_DATA);
        break;
    case ZORV_AT_MODE_SWITCH_DATA_RESUME:
        resumeOnline(th);
        break;
    case ZORV_AT_MODE_SWITCH_DATA_END:
        setMode(th, ZV_ATC_MODE);
        zorv_at_invoke_mode_switch_cb(th, cause);
        zorv_urc_flush(th); // what came during data mode
        break;
    case ZORV_AT_MODE_SWITCH_DATA_ESCAPE:
        setMode(th, ZV_DATA_MODE_DATA_ESCAPE);
        zorv_at_invoke_mode_switch_cb(th, cause);
        break;
    default:
        break;
    }
}

void zorv_dtr_rising_handler(zv_dispatch *ch, int dev) {
    if (!zorv_dispatch_is_valid(ch) || ch->dev != dev)
        return;
    ZV_LOG("chsetting->andd=%d", gAtSetting.chsetting.andd);
    // Only a call in online data state has a state to escape to: in command
    // mode the edge would leave a channel that ATO then "resumes" into a data
    // mode with nothing behind it.
    if (gAtSetting.chsetting.andd == 1 && zorv_dispatch_get_mode(ch) == ZV_DATA_MODE_DATA)
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_ESCAPE, ch);
}

int zorv_at_bypass_rec_data(zv_dispatch *th) {
    if (!zorv_dispatch_is_valid(th))
        return -1;
    ZV_LOG("dev %p send data", th);
    osiEvent_t ev{};
    ev.id = ZORV_AT_EV_BYPASS_DATA;
    ev.param1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(th));
    if (gZvBypassThread != nullptr)
        osiEventTrySend(gZvBypassThread, &ev, 0);
    return 0;
}

zv_dispatch *zorv_at_find_data_channel(void) {
    for (int i = 0; i < DEV_MAX; i++) {
        zv_dispatch *d = zorv_get_dispatch_by_dev(i);
        if (d != nullptr && zorv_dispatch_get_mode(d) == ZV_DATA_MODE_DATA)
            return d;
    }
    return nullptr;
}

int zorv_dispatch_virt_get_port(zv_dispatch *th, uint8_t *port) {
    if (port == nullptr || !zorv_dispatch_is_valid(th) || !isVirtual(th))
        return -1;
    *port = virtualPort(th);
    return 0;
}

void zorv_dispatch_auto_sleep(int timeout) {
    for (int i = 0; i < DEV_MAX; i++) {
        atDevice_t *device = zorv_get_device_by_dev(i);
        if (device != nullptr && zorv_get_dispatch_by_dev(i) != nullptr)
            atDeviceSetAutoSleep(device, timeout);
    }
}

void zorv_dispatch_route_events(zv_dispatch *th, uint32_t events) {
    const int mode = zorv_dispatch_get_mode(th);
    if (events & ZORV_AT_DEV_EVENT_RX_ARRIVED) {
        switch (mode) {
        case ZV_DATA_MODE_DATA:
            if (zorv_data_engine_notify != nullptr)
                zorv_data_engine_notify(th, ZORV_DATA_EVENT_RX);
            break;
        case ZV_ATC_MODE:
        case ZV_DATA_MODE_DATA_ESCAPE:
            zorv_at_data_arrive(th);
            break;
        case ZV_DATA_MODE_BYPASS:
            zorv_at_bypass_rec_data(th);
            break;
        default:
            // The bytes stay in the device for whoever owns the channel.
            ZV_LOG("error uart mode %d dispatch %p", mode, th);
            return;
        }
    }
    if ((events & ZORV_AT_DEV_EVENT_TX_COMPLETE) && mode == ZV_DATA_MODE_DATA && zorv_data_engine_notify != nullptr)
        zorv_data_engine_notify(th, ZORV_DATA_EVENT_TX_COMPLETE);
}

bool atEngineCreateUartChannel(uint32_t name) {
    const int index = zorv_get_dev_by_drv_name(name);
    const UartSource src = uartSettings(index);
    if (!zorv_uart_is_allow_create(name)) {
        ZV_LOG("%4c is not allow to open", (unsigned)name);
        return false;
    }
    if (index != DEV_UART1 && index != DEV_UART2 && index != DEV_UART3)
        return false;

    atDevice_t *device = nullptr;
    if (gAtDefaultUart != nullptr && name == kTagUart1) {
        device = atDeviceUartCreateWithDevice(gAtDefaultUart);
        gAtDefaultUart = nullptr;
    } else {
        atDeviceUartConfig_t cfg{name, src.baud, src.format, src.parity, false, false};
        device = atDeviceUartCreate(&cfg);
        if (device != nullptr)
            storeUartSettings(index, cfg);
    }
    if (device == nullptr)
        return false;
    zv_dispatch *dispatch = zorv_dispatch_create(device, name, nullptr, 0);
    if (dispatch == nullptr) {
        atDeviceDelete(device);
        return false;
    }
    zorv_at_device_create_success(name, device, dispatch);
    zorv_dispatch_set_device(device, dispatch);
    // A port that cannot be opened would be a channel that never answers:
    // report the failure and give the port back.
    if (!atDeviceOpen(device)) {
        ZV_LOG("%4c open failed", (unsigned)name);
        // Give the port back so that a later attempt (or an application) may take it.
        zorv_at_port_release(index);
        zorv_dispatch_delete(dispatch);
        atDeviceDelete(device);
        return false;
    }
    atDeviceSetFlowCtrl(device, static_cast<atDeviceRXFC_t>(src.ifc_rx), static_cast<atDeviceTXFC_t>(src.ifc_tx));
    zorv_dispatch_set_mode(dispatch, ZV_ATC_MODE);
    // The one line that tells a person at the console when to start typing:
    // bytes that reach the UART before it is opened are discarded with its
    // FIFOs, as on the chip.
    OSI_LOGI("AT port %s ready", zv_dev_name[index].port_name);
    return true;
}

void atEngineSetDeviceAutoSleep(bool enabled) {
    if (!enabled) {
        zorv_dispatch_auto_sleep(-1);
        return;
    }
    int delay = kDefaultSleepDelayMs;
    if (gAtSetting.csclk == 1)
        delay = &zorv_enter_sleep_delay != nullptr ? static_cast<int>(zorv_enter_sleep_delay) : 1000;
    else if (gAtSetting.csclk == 2)
        delay = &zorv_auto_sleep_delay != nullptr ? static_cast<int>(zorv_auto_sleep_delay) : 5000;
    zorv_dispatch_auto_sleep(delay);
}

} // extern "C"
