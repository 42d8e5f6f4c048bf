/* The H4 link to the controller over the WCN serial channel, and the
 * controller's bring-up. */
#include <string.h>

#include "bt_app_task.h"
#include "bt_device_db.h"
#include "bt_h4_link.h"
#include "drv_md_ipc.h"
#include "drv_wcn.h"
#include "hal_cache.h"
#include "hal_chip.h"
#include "hal_clock.h"
#include "hal_pmu.h"
#include "hal_timer.h"
#include "hal_wcn.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "osi_pm.h"
#include "osi_trace.h"

namespace {

// Loads the controller's firmware and parameters, powers it up and carries H4 packets both ways.
// Outgoing packets go from bt_data_send through UART_Write, which wakes the controller first.
// Incoming bytes raise prvEventCb, are read by rxParse on a work queue, cut into packets by the
// parser and passed by deliverPacket to the stack's HAL. gBtUart holds the open channel and gBtWcn
// the power handle, both set up by bt_chip_startup and given up by bt_chip_shutdown. The sleep
// callback and the wake interrupt release and request that handle and keep the times that the
// sleep checks read.
constexpr UINT32 kRxBufferSize = 65536;
constexpr UINT32 kWriteTimeoutMs = 500;
constexpr UINT32 kBtCodeAddr = CONFIG_BTFW_RAM_ADDRESS;

/* Named at start-up by the open API's Bluetooth family. */
bt_power_value_reader_t gPowerValueReader;

struct BtUart {
    // Set last in UartDrv_Start and cleared first in UartDrv_Stop, so while it is true the other
    // members are in place.
    bool inited = false;
    drvWcnIpcUart_t *hci_dev = nullptr;
    osiMutex_t *read_lock = nullptr;
    osiMutex_t *write_lock = nullptr;
    bt_h4_parser_t *parser = nullptr;
    osiWork_t *bt_rx_work = nullptr;
};
BtUart gBtUart;
// Null while the WCN is not open for Bluetooth, so requests and releases test it first.
drvWcn_t *gBtWcn = nullptr;

constexpr uint32_t kWakeIrqPriority = 56;
constexpr uint32_t kWcnPowerMv = 1700;
/* The controller must sleep at least this many 32 kHz ticks more for the
 * system to sleep too; the deep sleep ends this much before it wakes. */
constexpr int32_t kSleepMinTicks = 230;
constexpr int32_t kDeepSleepMarginTicks = 10;

/* The sleep the controller announced (32 kHz ticks, 0 awake) and this
 * processor's 32 kHz count when it did. Written by the modem IPC and the
 * wake interrupt, read by the idle task. */
volatile UINT32 s_bt_sleep_time;
volatile UINT32 s_bt_sleep_time_ap32k;
void (*gAssertHandle)(void);

UINT32 now32k() { return hal::timer32k().count32k; }

/* 32 kHz ticks left before the controller's announced wake-up. */
int32_t sleepTicksLeft() { return int32_t(s_bt_sleep_time + s_bt_sleep_time_ap32k - now32k()); }

/* The platform may sleep while the controller is off or asleep long
 * enough. */
bool btAllowsSleep() { return bt_chip_poweroff() || bt_chip_enter_sleep_check(); }
bool poweroffQuery() { return bt_chip_poweroff(); }

/* Wakes the controller before a write: the wake request drops, the wake
 * word rises. */
void wakeController()
{
    hal::wcnSys().bt_wakeup_req = hal::wcnSys().bt_wakeup_req & ~WCN_BT_WAKEUP_REQ;
    hal::wcnSys().bt_ap_wake = hal::wcnSys().bt_ap_wake | WCN_BT_AP_WAKE;
    osiDelayUS(5);
    // The announced sleep no longer holds, so bt_chip_enter_sleep_check refuses system sleep from
    // here on.
    bt_sleep_time_clear();
}

/* The trace record: length + 1, direction, nine zeros, the packet type,
 * then the packet (at most 1038 bytes). No record is made until the
 * Bluetooth start has pointed the trace at its buffer (hci_trace_init). */
constexpr UINT32 kTraceMax = 1038;
constexpr UINT32 kTraceRecordSize = 13 + kTraceMax;
UINT8 gTraceBuffer[kTraceRecordSize];
UINT8 *gTraceRecord;

// The packet arrives with its type byte in front. The type goes on as a separate argument, and the
// rest is copied because the parser reuses its buffer once this returns.
void deliverPacket(void *, const UINT8 *packet, UINT32 length)
{
    BT_LOG("[BT UART] read packet %d, BQB=%d, re=%d %.*s", int(length), 0, 0, int(length < 10 ? length : 10), packet);
    HCI_TRACE_RecordWireSharkLog(packet[0], 1, packet + 1, length - 1);
    UINT32 n = length - 1;
    auto *copy = static_cast<UINT8 *>(osi_malloc(n == 0 ? 1 : n));
    if (copy == nullptr) {
        BT_LOG("[BT UART] out of memory, packet drop");
        return;
    }
    memcpy(copy, packet + 1, n);
    bt_send_data_event(packet[0], copy, UINT16(n));
}

// Holds read_lock so that UartDrv_Stop can wait for it. A full 256-byte chunk may have more behind
// it, so the loop reads again; a shorter one is taken to mean that the channel is drained.
void rxParse(void *)
{
    osiMutexLock(gBtUart.read_lock);
    UINT8 chunk[256];
    while (gBtUart.inited) {
        int n = drvWcnIpcUartRead(gBtUart.hci_dev, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        bt_h4_parser_feed(gBtUart.parser, chunk, UINT32(n), deliverPacket, nullptr);
        if (UINT32(n) < sizeof(chunk))
            break;
    }
    osiMutexUnlock(gBtUart.read_lock);
}

// Reads nothing itself: the work queue does that, so the driver's callback returns quickly.
void prvEventCb(void *, uint32_t event)
{
    if (event & DRV_UART_EVENT_RX_ARRIVED) {
        BT_LOG("[BT UART] rx avail");
        UartDrv_Rx();
    }
    if (event & DRV_UART_EVENT_TX_COMPLETE) {
        /* The controller took what was written: the wake request ends. */
        hal::wcnSys().bt_ap_wake = hal::wcnSys().bt_ap_wake & ~WCN_BT_AP_WAKE;
        hal::wcnSys().bt_wakeup_req = hal::wcnSys().bt_wakeup_req & ~WCN_BT_WAKEUP_REQ;
    }
}

// bt_stack_hal_init copies this table and sets init, recv, check_vendor_event and clean_up in the
// copy, so the platform supplies just the sender and the vendor command lists.
const bt_stack_hal_interface_t kPortHal = {
    nullptr, bt_data_send, nullptr, nullptr, bt_vendor_cmd_for_power_on, bt_vendor_cmd_for_power_off, nullptr,
};

} // namespace

// Takes over data, which must come from the osi heap. The receive entry is null before
// bt_stack_hal_init and after bt_stack_hal_close has zeroed the table; the buffer is then freed
// here.
extern "C" void bt_send_data_event(UINT8 type, UINT8 *data, UINT16 length)
{
    bt_stack_hal_interface_t *hal = bt_stack_hal_get_interface();
    if (hal->recv != nullptr)
        hal->recv(type, data, length);
    else
        osi_free(data);
}

// Puts the type byte and the packet into one buffer, so that a single locked write sends both. The
// HCI reset command 03 0C 00 leaves as 01 03 0C 00. p_buf stays the caller's, and a short write
// answers -1.
extern "C" int bt_data_send(UINT8 type, const UINT8 *p_buf, UINT16 length)
{
    BT_LOG("bt_data_send type: %d,bqb_mode=%d", type, 0);
    if (type != HCI_PKT_COMMAND && type != HCI_PKT_ACL) {
        BT_LOG("Unknown packet type %d", type);
        return -1;
    }
    auto *buf = static_cast<UINT8 *>(osi_malloc(UINT32(length) + 1));
    if (buf == nullptr) {
        BT_LOG("bt_data_send, error 2");
        return -1;
    }
    buf[0] = type;
    memcpy(buf + 1, p_buf, length);
    int n = UART_Write(buf, UINT32(length) + 1);
    osi_free(buf);
    if (n < int(length) + 1) {
        BT_LOG("bt_data_send, error");
        return -1;
    }
    return 0;
}

extern "C" int bt_vendor_cmd_for_power_on(vendor_cmd_t **list)
{
    *list = nullptr;
    return 0;
}

extern "C" int bt_vendor_cmd_for_power_off(vendor_cmd_t **list)
{
    *list = nullptr;
    return 0;
}

extern "C" const bt_stack_hal_interface_t *bt_port_hal_interface(void) { return &kPortHal; }

// Answers the number of bytes written, or 0 when the link is down or the driver reports an error.
// buffer[0] must be the packet type, as the trace takes it from there.
extern "C" int UART_Write(const UINT8 *buffer, UINT32 length)
{
    if (!gBtUart.inited)
        return 0;
    BT_LOG("[BT UART] write %d %.*s", int(length), int(length < 10 ? length : 10), buffer);
    if (length > 0)
        HCI_TRACE_RecordWireSharkLog(buffer[0], 0, buffer + 1, length - 1);
    // Waking and writing share one lock, so that two senders cannot mix their bytes.
    osiMutexLock(gBtUart.write_lock);
    wakeController();
    int n = drvWcnIpcUartWriteAll(gBtUart.hci_dev, buffer, length, kWriteTimeoutMs);
    osiMutexUnlock(gBtUart.write_lock);
    BT_LOG("[BT UART] %s write %u/%d", __func__, unsigned(n < 0 ? 0 : n), int(length));
    if (n < int(length)) {
        BT_LOG("[BT UART] write fail %u/%d", unsigned(n < 0 ? 0 : n), int(length));
        return n < 0 ? 0 : n;
    }
    return n;
}

extern "C" BOOL UART_GetControllerBqbMode(void) { return 0; }

extern "C" void UartDrv_Configure(UINT32) {}

extern "C" void UartDrv_Rx(void)
{
    if (gBtUart.inited)
        osiWorkEnqueue(gBtUart.bt_rx_work, osiSysWorkQueueHighPriority());
}

// An open link answers 1 at once. A failure midway goes through UartDrv_Stop, which releases what
// was already made and leaves gBtUart empty for another try.
extern "C" BOOL UartDrv_Start(void)
{
    BT_LOG("[BT UART] UartDrv_Start %d", int(gBtUart.inited));
    if (gBtUart.inited)
        return 1;
    gBtUart.read_lock = osiMutexCreate();
    gBtUart.write_lock = osiMutexCreate();
    gBtUart.parser = static_cast<bt_h4_parser_t *>(osiMalloc(sizeof(bt_h4_parser_t)));
    if (gBtUart.read_lock == nullptr || gBtUart.write_lock == nullptr || gBtUart.parser == nullptr) {
        BT_LOG("[BT UART] start create lock fail");
        UartDrv_Stop();
        return 0;
    }
    bt_h4_parser_reset(gBtUart.parser);
    BT_LOG("[BT UART] open");
    gBtUart.hci_dev = drvWcnIpcUartOpen(kRxBufferSize, prvEventCb, nullptr,
                                        DRV_UART_EVENT_RX_ARRIVED | DRV_UART_EVENT_TX_COMPLETE);
    gBtUart.bt_rx_work = osiWorkCreate(rxParse, nullptr, nullptr);
    if (gBtUart.hci_dev == nullptr || gBtUart.bt_rx_work == nullptr) {
        UartDrv_Stop();
        return 0;
    }
    gBtUart.inited = true;
    return 1;
}

extern "C" void UartDrv_Stop(void)
{
    BT_LOG("[BT UART] UartDrv_Stop %d", int(gBtUart.inited));
    // Cleared before the locks are taken: rxParse then ends after its current chunk and later
    // writes answer 0. Getting each lock means waiting for a read or write in progress to finish
    // before the channel closes.
    gBtUart.inited = false;
    if (gBtUart.read_lock != nullptr)
        osiMutexLock(gBtUart.read_lock);
    if (gBtUart.write_lock != nullptr)
        osiMutexLock(gBtUart.write_lock);
    if (gBtUart.bt_rx_work != nullptr)
        osiWorkDelete(gBtUart.bt_rx_work);
    if (gBtUart.hci_dev != nullptr) {
        BT_LOG("[BT UART] close");
        drvWcnIpcUartClose(gBtUart.hci_dev);
    }
    osiFree(gBtUart.parser);
    // Kept in locals because the reset below clears gBtUart while both locks are still held.
    osiMutex_t *r = gBtUart.read_lock, *w = gBtUart.write_lock;
    gBtUart = BtUart{};
    if (w != nullptr) {
        osiMutexUnlock(w);
        osiMutexDelete(w);
    }
    if (r != nullptr) {
        osiMutexUnlock(r);
        osiMutexDelete(r);
    }
}

extern "C" void hci_trace_init(void)
{
    gTraceRecord = gTraceBuffer;
    memset(gTraceRecord, 0, kTraceRecordSize);
}

// Records only when hci_trace_init has run and bit 0 of GetHostNvCtrl is set. Direction is 0 for
// what UART_Write sends and 1 for what deliverPacket receives. A 3-byte command gives a length
// field of 4, its type at offset 12, its bytes from offset 13 and 16 bytes in total.
extern "C" void HCI_TRACE_RecordWireSharkLog(UINT8 type, UINT8 direction, const UINT8 *p_buf, UINT32 len)
{
    if (gTraceRecord == nullptr || (GetHostNvCtrl() & 1) == 0)
        return;
    if (type != HCI_PKT_COMMAND && type != HCI_PKT_ACL && type != HCI_PKT_EVENT) {
        BT_LOG("Notice packet type %d", type);
        return;
    }
    if (len > kTraceMax)
        len = kTraceMax;
    // Clearing the header is enough: bytes left from a longer packet lie past the length handed to
    // SCI_TraceCapData.
    memset(gTraceRecord, 0, 13);
    bt_put_le16(gTraceRecord, UINT16(len + 1));
    gTraceRecord[2] = direction;
    gTraceRecord[12] = type;
    memcpy(gTraceRecord + 13, p_buf, len);
    SCI_TraceCapData(1, gTraceRecord, len + 13);
}

namespace {

/* The marker word and the image, then the WCN link's settings and its
 * control blocks (which the image leaves room for). */
UINT8 *loadImage(UINT32 boot_addr, bool limitAdvertising)
{
    BT_LOG("btdrv: Loading bt bin addr=0x%x, size=%d", unsigned(boot_addr), BT_CONTROLLER_IMAGE_SIZE);
    auto *code = reinterpret_cast<UINT8 *>(uintptr_t(boot_addr));
    memset(code, 0xFF, 4);
    memcpy(code + 4, psram_midi, BT_CONTROLLER_IMAGE_SIZE);
    // The controller reads this memory itself, so the bytes must leave the processor's data cache
    // before it is started.
    osiDCacheClean(code, 4 + BT_CONTROLLER_IMAGE_SIZE);
    drvWcnSetBtPowerRollback(0);
    if (limitAdvertising)
        drvWcnSetBtMaxAdvNum(0);
    // Follows the copy, so that the image cannot overwrite the control blocks.
    drvWcnIpcInit();
    return code;
}

// Changes nv in place. Both loaders read gPskey afresh from NV before calling, so sleep flags
// cleared for a test do not carry over into the next normal load.
void writeBlock(UINT8 *code, bt_pskey_nv_info_t *nv, const UINT8 *addr, bool testMode)
{
    nv->g_sys_sco_transmit_mode = 1;
    if (testMode) {
        /* The RF test keeps the controller awake. */
        nv->g_sys_sleep_in_standby_supported = 0;
        nv->g_sys_sleep_master_supported = 0;
        nv->g_sys_sleep_slave_supported = 0;
    }
    /* The application's power values, except in the RF test. */
    UINT32 power[3] = {};
    const bt_power_value_reader_t readPower = gPowerValueReader;
    for (UINT8 i = 0; i < 3 && !testMode && readPower != nullptr; i++)
        power[i] = readPower(i);
    bt_build_pskey_block(nv, addr, halGetChipId() & 0xFFFF, power, code + BT_PSKEY_BLOCK_OFFSET);
    osiDCacheClean(code + BT_PSKEY_BLOCK_OFFSET, BT_PSKEY_BLOCK_SIZE);
}

bt_pskey_nv_info_t gPskey;

} // namespace

extern "C" void bt_set_power_value_reader(bt_power_value_reader_t reader) { gPowerValueReader = reader; }

// If the NV item cannot be read, the image is in place but no parameter block is written, and
// start-up goes on.
extern "C" void prvBTLoad(UINT32 boot_addr)
{
    UINT8 *code = loadImage(boot_addr, true);
    if (EFS_NvitemRead(BT_NV_ITEM_PSKEY, sizeof(gPskey), reinterpret_cast<UINT8 *>(&gPskey)) != 0) {
        BT_LOG("btdrv: [BT] Read NV failed");
        return;
    }
    UINT8 addr[6];
    DB_GetLocalPublicAddr(addr);
    writeBlock(code, &gPskey, addr, false);
}

// Takes the address from the factory item instead of the device database. If either item cannot be
// read, no block is written.
extern "C" void npi_prvBTLoad(UINT32 boot_addr)
{
    UINT8 *code = loadImage(boot_addr, false);
    static bt_nv_param_t factory;
    if (EFS_NvitemRead(BT_NV_ITEM_PARAM, sizeof(factory), reinterpret_cast<UINT8 *>(&factory)) != 0 ||
        EFS_NvitemRead(BT_NV_ITEM_PSKEY, sizeof(gPskey), reinterpret_cast<UINT8 *>(&gPskey)) != 0) {
        BT_LOG("btdrv: [BT] Read NV failed");
        return;
    }
    writeBlock(code, &gPskey, factory.bd_addr, true);
}

namespace {
// The loader that bt_chip_startup calls; a change takes effect at the next start.
void (*pprvBTLoad)(UINT32) = prvBTLoad;
} // namespace

extern "C" void npi_btLoad_register(void)
{
    BT_LOG("enter npi_btLoad_register");
    pprvBTLoad = npi_prvBTLoad;
}

extern "C" void npi_btLoad_deregister(void)
{
    BT_LOG("enter npi_btLoad_deregister");
    pprvBTLoad = prvBTLoad;
}

extern "C" void prvWCNHandler(void *)
{
    BT_LOG("bt wakeup interrupt, 32k_time=0x%x", unsigned(now32k()));
    /* The wake acknowledge: the request line drops, the acknowledge is
     * pulsed, the request line rises again. */
    hal::wcnSys().bt_wakeup_req = hal::wcnSys().bt_wakeup_req & ~WCN_BT_WAKEUP_REQ;
    hal::wcnSys().bt_wake_ack = hal::wcnSys().bt_wake_ack | WCN_BT_WAKE_ACK;
    hal::wcnSys().bt_wakeup_req = hal::wcnSys().bt_wakeup_req | WCN_BT_WAKEUP_REQ;
    bt_sleep_time_clear();
    // Undoes the release made in bt_sleep_callback.
    if (gBtWcn != nullptr)
        drvWcnRequest(gBtWcn);
}

extern "C" void prvSetAssertHandle(void (*handle)(void))
{
    if (handle != nullptr)
        gAssertHandle = handle;
}

extern "C" void bt_riscv_assert_handler(void)
{
    if (gAssertHandle == nullptr)
        return;
    gAssertHandle();
    BT_LOG("bt_riscv_assert_handler - BT is reset.");
}

extern "C" void bt_sleep_callback(UINT32 sleeptime)
{
    // The start count is stored first: the checks treat a nonzero s_bt_sleep_time as valid and
    // could otherwise pair a new period with an old count.
    s_bt_sleep_time_ap32k = now32k();
    s_bt_sleep_time = sleeptime;
    BT_LOG("bt sleep request at 0x%x, period 0x%x", unsigned(s_bt_sleep_time_ap32k), unsigned(sleeptime));
    if (gBtWcn != nullptr)
        drvWcnRelease(gBtWcn);
}

// Says no while the controller is awake, while its busy bit is set, or with fewer than 230 ticks
// left, about 7 ms.
extern "C" BOOL bt_chip_enter_sleep_check(void)
{
    if (s_bt_sleep_time == 0)
        return 0;
    if (hal::wcnSys().bt_ap_wake & WCN_BT_BUSY)
        return 0;
    return sleepTicksLeft() >= kSleepMinTicks;
}

// Answers -1 when no sleep is announced; otherwise 488 ticks left, for example, give 478.
extern "C" int32_t btDeepSleepTime(void)
{
    if (s_bt_sleep_time == 0)
        return -1;
    return sleepTicksLeft() - kDeepSleepMarginTicks;
}

extern "C" void bt_sleep_time_clear(void) { s_bt_sleep_time = 0; }

extern "C" void bt_disable_deep_sleep(void)
{
    if (gBtWcn != nullptr)
        drvWcnRequest(gBtWcn);
}

/* The application's state, not the WCN handle: the controller counts as
 * powered from the moment a start is asked for until the stop is
 * confirmed, while the handle exists only between open and close. */
extern "C" BOOL bt_chip_poweroff(void) { return bt_state_get() == BT_STOPED ? 1 : 0; }

// The handlers are set and the image is in memory before the controller's processor is released,
// and the link opens only after a further 310 ms. Answers 0 when the WCN cannot be opened or the
// link does not start. The pauses add up to at least 410 ms, so this belongs on a task that may
// block.
extern "C" BOOL bt_chip_startup(void)
{
    BT_LOG("btdrv: [BT] enter BTI_StartupChip");
    BT_LOG("btdrv: start up the BT chip");
    osiIrqSetPriority(HAL_SYSIRQ_WCN_BT_WAKE, kWakeIrqPriority);
    osiIrqSetHandler(HAL_SYSIRQ_WCN_BT_WAKE, prvWCNHandler, nullptr);
    osiIrqEnable(HAL_SYSIRQ_WCN_BT_WAKE);
    ipc_register_bt_assert_notify(bt_riscv_assert_handler);
    ipc_register_bt_sleep_notify(bt_sleep_callback);
    osiChipSetBtSleepChecker(btAllowsSleep);
    osiTraceSetBtPowerOffQuery(poweroffQuery);
    bt_sleep_time_clear();
    pprvBTLoad(kBtCodeAddr);
    gBtWcn = drvWcnOpen(WCN_USER_BT);
    if (gBtWcn == nullptr) {
        BT_LOG("Warning: WIFI and BT can not coexist!!");
        return 0;
    }
    halPmuSetPowerLevel(HAL_POWER_WCN, kWcnPowerMv);
    osiThreadSleep(100);
    hal::wcnSys().bt_clk_cfg0 = 0;
    hal::wcnSys().bt_clk_cfg1 = WCN_BT_CLK_CFG1;
    /* Where the controller starts (past the marker word), then its
     * processor is let go. */
    hal::wcnSys().bt_boot_addr = kBtCodeAddr + 4;
    hal::wcnSys().bt_cpu_ctrl = WCN_BT_CPU_RELEASE;
    osiThreadSleep(310);
    BT_LOG("btdrv: prvEnableBTUart");
    UartDrv_Configure(3000000);
    if (!UartDrv_Start()) {
        drvWcnClose(gBtWcn, WCN_USER_BT);
        gBtWcn = nullptr;
        return 0;
    }
    BT_LOG("btdrv: [BT] exit BTI_StartupChip");
    return 1;
}

extern "C" void bt_chip_shutdown(void)
{
    BT_LOG("btdrv: [BT] enter BTI_ShutdownChip");
    // The wake interrupt goes off first, since its handler uses gBtWcn, which is closed further
    // down.
    osiIrqDisable(HAL_SYSIRQ_WCN_BT_WAKE);
    osiIrqDisable(HAL_SYSIRQ_WCN_IPC);
    hal::wcnSys().bt_wakeup_req = hal::wcnSys().bt_wakeup_req & ~WCN_BT_WAKEUP_REQ;
    // The processor is held before the link closes, so that it no longer sends into it.
    hal::wcnSys().bt_cpu_ctrl = WCN_BT_CPU_HOLD;
    osiThreadSleep(100);
    UartDrv_Stop();
    osiThreadSleep(100);
    // Nulled after closing, so that a second shutdown does not close it again; the error path and
    // the stop confirmation both call this.
    if (gBtWcn != nullptr) {
        drvWcnClose(gBtWcn, WCN_USER_BT);
        gBtWcn = nullptr;
    }
    BT_LOG("btdrv: [BT] exit BTI_ShutdownChip");
}
