/* Serial-port registry: nine fixed slots matched by name. */
#include "drv_serial.h"

#include <string.h>

#include "osi_api.h"

namespace {

// Names must differ from each other, because the search returns the first match.
constexpr uint32_t kSlotNames[DRV_SERIAL_SLOT_COUNT] = {
    DRV_SERIAL_NAME('U', 'S', 'L', '0'), DRV_SERIAL_NAME('U', 'S', 'L', '5'), DRV_SERIAL_NAME('U', 'S', 'L', '6'),
    DRV_SERIAL_NAME('U', 'S', 'L', '7'), DRV_SERIAL_NAME('A', 'C', 'M', '0'), DRV_SERIAL_NAME('A', 'C', 'M', '1'),
    DRV_SERIAL_NAME('A', 'C', 'M', '2'), DRV_SERIAL_NAME('A', 'C', 'M', '3'), DRV_SERIAL_NAME('Z', 'U', 'A', 'C'),
};

} // namespace

// The slot table needs no start-up call: the first lookup names the slots
// and then switches to the plain search.
drvSerial_t gSerials[DRV_SERIAL_SLOT_COUNT];

namespace {

// Gives NULL for a name outside the table; slots are never added. It relies on the names being
// filled in, so callers go through gFind.
drvSerial_t *plainFind(uint32_t name)
{
    for (drvSerial_t &s : gSerials) {
        if (s.info.name == name)
            return &s;
    }
    return nullptr;
}

drvSerial_t *firstFind(uint32_t name);
// Points at firstFind until the first lookup, whichever entry point makes it.
drvSerial_t *(*gFind)(uint32_t name) = firstFind;

drvSerial_t *firstFind(uint32_t name)
{
    // The names are written before the pointer switches, so plainFind is not reached through gFind
    // while the names are still zero.
    for (unsigned i = 0; i < DRV_SERIAL_SLOT_COUNT; i++)
        gSerials[i].info.name = kSlotNames[i];
    gFind = plainFind;
    return plainFind(name);
}

bool acquired(const drvSerial_t *s) { return s != nullptr && s->occupied; }

// The implementation when the port is acquired, open and attached.
drvSerialImpl_t *usableImpl(const drvSerial_t *s) { return (acquired(s) && s->open) ? s->port : nullptr; }

void closeOpenPort(drvSerial_t *s)
{
    if (!s->open)
        return;
    // Cleared before the implementation's close runs, so a read or write made during the close
    // finds the port shut. With nothing attached, this alone cancels the pending replay.
    s->open = false;
    if (s->port != nullptr && s->port->ops.close != nullptr)
        s->port->ops.close(s->port);
}

} // namespace

extern "C" {

drvSerial_t *drvSerialAcquire(uint32_t name, const drvSerialCfg_t *cfg)
{
    if (cfg == nullptr)
        return nullptr;
    drvSerial_t *s = gFind(name);
    if (s == nullptr)
        return nullptr;
    // A slot has one user at a time; a second acquire gets NULL until the first releases it.
    if (s->occupied) {
        OSI_LOGE("serial %4.4s already acquired", (const char *)&s->info.name);
        return nullptr;
    }
    // The settings are copied into the slot, where an attached implementation sees them through
    // its info pointer.
    s->info.cfg = *cfg;
    s->occupied = true;
    return s;
}

bool drvSerialOpen(drvSerial_t *s)
{
    if (!acquired(s))
        return false;
    // A repeated open succeeds without calling the implementation again.
    if (s->open)
        return true;
    if (s->port != nullptr && s->port->ops.open != nullptr) {
        int r = s->port->ops.open(s->port);
        // A failed open leaves the flag clear, so the user can try again. An implementation
        // without an open operation counts as opened.
        if (r < 0) {
            OSI_LOGE("serial %4.4s open failed %d", (const char *)&s->info.name, r);
            return false;
        }
    } else if (s->port == nullptr) {
        OSI_LOGI("serial %4.4s opened before its function binds", (const char *)&s->info.name);
    }
    s->open = true;
    return true;
}

void drvSerialClose(drvSerial_t *s)
{
    if (acquired(s))
        closeOpenPort(s);
}

void drvSerialRelease(drvSerial_t *s)
{
    if (!acquired(s))
        return;
    // Closing comes first, while the slot is still occupied and its settings are intact.
    closeOpenPort(s);
    s->occupied = false;
    // Only the settings are cleared. The name must stay for later lookups, and an attached
    // implementation stays for the next user.
    memset(&s->info.cfg, 0, sizeof(s->info.cfg));
}

int drvSerialWrite(drvSerial_t *s, const void *data, size_t size)
{
    drvSerialImpl_t *impl = usableImpl(s);
    if (impl == nullptr || impl->ops.write == nullptr)
        return -1;
    return impl->ops.write(impl, data, size);
}

int drvSerialRead(drvSerial_t *s, void *buf, size_t size)
{
    drvSerialImpl_t *impl = usableImpl(s);
    if (impl == nullptr || impl->ops.read == nullptr)
        return -1;
    return impl->ops.read(impl, buf, size);
}

int drvSerialReadAvail(drvSerial_t *s)
{
    drvSerialImpl_t *impl = usableImpl(s);
    return (impl == nullptr || impl->ops.read_avail == nullptr) ? 0 : impl->ops.read_avail(impl);
}

int drvSerialWriteAvail(drvSerial_t *s)
{
    drvSerialImpl_t *impl = usableImpl(s);
    return (impl == nullptr || impl->ops.write_avail == nullptr) ? 0 : impl->ops.write_avail(impl);
}

bool drvSerialWaitWriteAvail(drvSerial_t *s, unsigned timeout)
{
    drvSerialImpl_t *impl = usableImpl(s);
    return impl != nullptr && impl->ops.wait_write_avail != nullptr && impl->ops.wait_write_avail(impl, timeout);
}

bool drvSerialWaitWriteFinish(drvSerial_t *s, unsigned timeout)
{
    drvSerialImpl_t *impl = usableImpl(s);
    return impl != nullptr && impl->ops.wait_write_finish != nullptr && impl->ops.wait_write_finish(impl, timeout);
}

bool drvSerialRegisterImpl(uint32_t name, drvSerialImpl_t *impl)
{
    drvSerial_t *s = gFind(name);
    if (s == nullptr || impl == nullptr)
        return false;
    // Registering the same implementation again succeeds and doesn't replay the open.
    if (s->port == impl)
        return true;
    if (s->port != nullptr) {
        OSI_LOGE("serial %4.4s has implementation %p already", (const char *)&s->info.name, s->port);
        return false;
    }
    // The slot and the implementation point at each other, so both links change inside one
    // critical section.
    uint32_t critical = osiEnterCritical();
    s->port = impl;
    impl->info = &s->info;
    osiExitCritical(critical);
    // The replay runs outside the critical section. If it fails the result is false, but the
    // implementation stays attached.
    if (s->open && impl->ops.open != nullptr)
        return impl->ops.open(impl) >= 0;
    return true;
}

void drvSerialUnregisterImpl(drvSerialImpl_t *impl)
{
    // A NULL info means not attached, so a second withdrawal does nothing.
    if (impl == nullptr || impl->info == nullptr)
        return;
    drvSerial_t *s = gFind(impl->info->name);
    if (s == nullptr)
        return;
    // The implementation claims a slot that holds another one: the links are broken, and going on
    // would detach the wrong port.
    if (s->port != impl)
        osiPanic();
    // The slot's open flag stays set, so the next implementation registered under this name gets
    // the open replayed. The close runs while both links are still in place.
    if (s->open && impl->ops.close != nullptr)
        impl->ops.close(impl);
    uint32_t critical = osiEnterCritical();
    impl->info = nullptr;
    s->port = nullptr;
    osiExitCritical(critical);
}

} // extern "C"
