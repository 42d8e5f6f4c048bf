// The serial port table: for each physical AT port its driver tag, the AT
// device and channel object bound to it, who owns it and the SIM its
// commands act on. Virtual AT ports (indexes 9..18) are asked of the
// application API's virtual-port layer.
#include "at_internal.h"
#include "zv_common.h"

namespace {

// Keeps one DevInfo per physical port and answers lookups by index, driver tag and channel. A port
// is opened through zorv_at_device_create_success or zorv_uart_port_set and cleared by
// zorv_at_port_release. Functions that change an entry do so under that port's own lock and give
// up with their failure value if it cannot be had. Virtual ports have no entry here: their
// channel, SIM and output go through weak functions that are tested for null first.
constexpr unsigned kPhysicalPorts = DEV_MAX;
// After this wait lockPort gives up, so a caller sees a failed lookup or update instead of
// blocking for ever.
constexpr uint32_t kLockTimeoutMs = 10000;
/* The modem SIMs a channel may act on: the model's (one, or two on a
 * dual-standby model). */
uint8_t simCount() { return zv_model_feature_ctx.sim_count > 1 ? 2 : 1; }

// The first character lands in the lowest byte: tag('U', 'R', 'T', '1') is 0x31545255.
constexpr uint32_t tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// device, dispatch and status are written together when a port is opened or released. lock and
// nSim outlast a release, so a later channel on the port starts with the SIM bound last.
struct DevInfo {
    atDevice_t *device;
    zv_dispatch *dispatch;
    uint8_t status; // zv_uart_open_staus_e
    osiMutex_t *lock;
    uint8_t nSim;
};

DevInfo gDevInfo[kPhysicalPorts] = {};

// Takes the port's lock; a port whose lock was never created is used
// unlocked (start-up creates the locks before any application open).
bool lockPort(unsigned index) {
    osiMutex_t *lock = gDevInfo[index].lock;
    if (lock == nullptr) {
        ZV_LOG("port%d not creat mutex lock", (int)index);
        return true;
    }
    if (!osiMutexTryLock(lock, kLockTimeoutMs)) {
        ZV_LOG("lock mutex failed %d", (int)index);
        return false;
    }
    return true;
}

// To be called only after lockPort returned true, also on a port without a lock, where both do
// nothing.
void unlockPort(unsigned index) {
    if (gDevInfo[index].lock != nullptr)
        osiMutexUnlock(gDevInfo[index].lock);
}

bool isVirtualIndex(int index) {
    return index >= ZORV_VIRT_AT_DEV_BASE && index < ZORV_VIRT_AT_DEV_BASE + ZORV_VIRT_AT_PORT_COUNT;
}

zv_dispatch *virtualDispatch(int index) {
    if (zv_virt_get_dispatch == nullptr || !isVirtualIndex(index))
        return nullptr;
    // The virtual layer counts its ports from 0, so index 9 is its port 0 and index 18 its port 9.
    return zv_virt_get_dispatch(static_cast<uint8_t>(index - ZORV_VIRT_AT_DEV_BASE));
}

// Port index of a channel, -1 when the table does not hold it.
int findDispatch(zv_dispatch *dispatch) {
    // Ports without a channel hold null, so a null argument would match one of them. Below only
    // addresses are compared and the channel itself is not read.
    if (dispatch == nullptr)
        return -1;
    for (unsigned i = 0; i < kPhysicalPorts; i++) {
        if (gDevInfo[i].dispatch == dispatch)
            return static_cast<int>(i);
    }
    for (int i = ZORV_VIRT_AT_DEV_BASE; i < ZORV_VIRT_AT_DEV_BASE + ZORV_VIRT_AT_PORT_COUNT; i++) {
        if (virtualDispatch(i) == dispatch)
            return i;
    }
    return -1;
}

} // namespace

extern "C" {

// A row's position is the port's index in gDevInfo, so the order must follow the device
// enumeration. The last row has a null name and ends the table.
const zv_dev_name_info_s zv_dev_name[DEV_MAX + 1] = {
    {"uart1", tag('U', 'R', 'T', '1')},    {"uart2", tag('U', 'R', 'T', '2')}, {"uart3", tag('U', 'R', 'T', '3')},
    {"usbat", tag('U', 'S', 'L', '0')},    {"usbmodem", tag('U', 'S', 'L', '5')},
    {"usbnmea", tag('U', 'S', 'L', '6')},  {"acm0", tag('A', 'C', 'M', '0')},  {"diag", tag('D', 'I', 'A', 'G')},
    {nullptr, 0},
};

void zv_uart_init(void) {
    for (auto &info : gDevInfo) {
        // Existing locks are kept, so a repeated call does not replace one that may be held.
        if (info.lock == nullptr)
            info.lock = osiMutexCreate();
    }
}

int zorv_get_dev_by_drv_name(uint32_t name) {
    for (unsigned i = 0; i < kPhysicalPorts; i++) {
        if (zv_dev_name[i].drv_name == name)
            return static_cast<int>(i);
    }
    // DEV_MAX stands for an unknown tag, not -1 as in the lookup by channel; callers must test for
    // it before indexing.
    return DEV_MAX;
}

bool zorv_uart_is_allow_create(uint32_t name) {
    const int index = zorv_get_dev_by_drv_name(name);
    if (index >= DEV_MAX)
        return false;
    if (!lockPort(index))
        return false;
    // This only looks at the status and reserves nothing. The port counts as taken once
    // zorv_at_device_create_success or zorv_uart_port_set has stored its new state.
    const bool closed = gDevInfo[index].status == ZV_UART_CLOSE;
    unlockPort(index);
    return closed;
}

void zorv_at_device_create_success(uint32_t name, atDevice_t *device, zv_dispatch *dispatch) {
    const int index = zorv_get_dev_by_drv_name(name);
    if (index >= DEV_MAX || device == nullptr || dispatch == nullptr)
        return;
    if (!lockPort(index))
        return;
    // The three fields change under one lock, so a lookup that takes the lock does not find a new
    // channel with an old status.
    gDevInfo[index].device = device;
    gDevInfo[index].dispatch = dispatch;
    gDevInfo[index].status = ZV_UART_AT_OPEN;
    unlockPort(index);
}

void zorv_at_port_release(int index) {
    if (index < 0 || index >= DEV_MAX || !lockPort(index))
        return;
    gDevInfo[index].device = nullptr;
    gDevInfo[index].dispatch = nullptr;
    gDevInfo[index].status = ZV_UART_CLOSE;
    unlockPort(index);
}

bool zorv_uart_port_set(int index, atDevice_t *device, zv_dispatch *dispatch, uint8_t status) {
    if (index < 0 || index >= DEV_MAX || status > ZV_UART_APP_OPEN) {
        ZV_LOG("invalid dev");
        return false;
    }
    if (!lockPort(index))
        return false;
    // device and dispatch may be null here, for an owner that runs no AT channel on the port.
    gDevInfo[index].device = device;
    gDevInfo[index].dispatch = dispatch;
    gDevInfo[index].status = status;
    unlockPort(index);
    return true;
}

bool zorv_dev_delete_dispatch(int index) {
    if (index < 0 || index >= DEV_MAX) {
        ZV_LOG("invalid dev");
        return false;
    }
    if (!lockPort(index))
        return false;
    // Device and status stay, so the port still counts as open: zorv_get_device_by_dev keeps
    // returning the device while the channel lookup returns null.
    gDevInfo[index].dispatch = nullptr;
    unlockPort(index);
    return true;
}

bool zorv_dispatch_is_valid(zv_dispatch *dispatch) {
    if (findDispatch(dispatch) >= 0)
        return true;
    ZV_LOG("dispatch %p invalid", dispatch);
    return false;
}

int zorv_get_dev_by_dispatch(zv_dispatch *dispatch) {
    const int index = findDispatch(dispatch);
    if (index < 0)
        ZV_LOG("invalid dispatch %p", dispatch);
    return index;
}

zv_dispatch *zorv_get_dispatch_by_dev(int index) {
    if (isVirtualIndex(index))
        return virtualDispatch(index);
    if (index < 0 || index >= DEV_MAX || !lockPort(index))
        return nullptr;
    // A closed port answers null whatever the entry holds. The lock covers the lookup only, not
    // later use of the returned channel.
    zv_dispatch *d = gDevInfo[index].status != ZV_UART_CLOSE ? gDevInfo[index].dispatch : nullptr;
    unlockPort(index);
    return d;
}

uint32_t zorv_get_dispatch_id_by_dev(int index) {
    if (isVirtualIndex(index)) {
        const zv_dispatch *d = virtualDispatch(index);
        return d != nullptr ? d->id : 0;
    }
    if (index < 0 || index >= DEV_MAX || !lockPort(index))
        return 0;
    // Read under the port's lock: a channel leaves the table before it is
    // freed, so the one found here is still there.
    const zv_dispatch *d = gDevInfo[index].status != ZV_UART_CLOSE ? gDevInfo[index].dispatch : nullptr;
    const uint32_t id = d != nullptr ? d->id : 0;
    unlockPort(index);
    return id;
}

atDevice_t *zorv_get_device_by_dev(int index) {
    // Virtual ports have no AT device in this table, so their indexes give null.
    if (index < 0 || index >= DEV_MAX || !lockPort(index))
        return nullptr;
    atDevice_t *d = gDevInfo[index].status != ZV_UART_CLOSE ? gDevInfo[index].device : nullptr;
    unlockPort(index);
    return d;
}

int zorv_get_uart_status(int index) {
    // Virtual indexes also end here with -1; the table keeps a status for physical ports only.
    if (index < 0 || index >= DEV_MAX) {
        ZV_LOG("invalid dev");
        return -1;
    }
    return gDevInfo[index].status;
}

void zorv_write_to_at_dev(int index, const uint8_t *data, uint32_t len) {
    if (index >= 0 && index < DEV_MAX) {
        // Output for a port that is closed or has no channel is dropped without a report.
        zv_dispatch *d = zorv_get_dispatch_by_dev(index);
        if (d != nullptr)
            zorv_at_dispatch_write(d, data, len);
        return;
    }
    if (isVirtualIndex(index)) {
        // The engine's output goes to the pipe the application reads.
        if (zorv_virat_operate_pipe != nullptr)
            zorv_virat_operate_pipe(static_cast<uint8_t>(index - ZORV_VIRT_AT_DEV_BASE), false, false,
                                    const_cast<uint8_t *>(data), len);
        return;
    }
    ZV_LOG("invalid dev %d", index);
}

bool zorv_dispatch_bind_sim(zv_dispatch *dispatch, uint8_t nSim) {
    // With one SIM only 0 is accepted, with two 0 and 1. Refusing others here is what lets
    // zorv_get_sim_by_dispatch return a physical port's number unchecked.
    if (dispatch == nullptr || nSim >= simCount())
        return false;
    uint8_t port = 0;
    if (zorv_dispatch_virt_get_port(dispatch, &port) == 0) {
        ZV_LOG("v_port %d bind %d", port, nSim);
        return zv_virt_at_set_simid != nullptr && zv_virt_at_set_simid(port, nSim) == 0;
    }
    for (unsigned i = 0; i < kPhysicalPorts; i++) {
        // A port whose lock times out is skipped, so the search can still find the channel on
        // another one.
        if (!lockPort(i))
            continue;
        const bool found = gDevInfo[i].dispatch == dispatch;
        if (found)
            gDevInfo[i].nSim = nSim;
        unlockPort(i);
        if (found)
            return true;
    }
    return false;
}

int zorv_get_sim_by_dispatch(zv_dispatch *dispatch) {
    if (dispatch == nullptr)
        return 0;
    uint8_t port = 0;
    if (dispatch->type == ZV_DISPATCH_TYPE_VIRTUAL && zorv_dispatch_virt_get_port(dispatch, &port) == 0) {
        const int sim = zv_virt_at_get_simid != nullptr ? zv_virt_at_get_simid(port) : 0;
        // A failure value or a SIM the model does not have becomes 0: an answer of 1 on a
        // single-SIM model gives 0.
        return sim >= 0 && sim < simCount() ? sim : 0;
    }
    for (unsigned i = 0; i < kPhysicalPorts; i++) {
        if (!lockPort(i))
            continue;
        const bool found = gDevInfo[i].dispatch == dispatch;
        // Copied while the lock is held, since the entry may change once it is released. A channel
        // found on no port acts on SIM 0.
        const int sim = gDevInfo[i].nSim;
        unlockPort(i);
        if (found)
            return sim;
    }
    return 0;
}

} // extern "C"
