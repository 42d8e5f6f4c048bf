#include "sim_chip.h"

namespace sim {

namespace {
thread_local int tLockDepth = 0;
thread_local int tHostAllocDepth = 0;
thread_local bool tFirmwareThread = false;
} // namespace

void ChipLock::lock()
{
    mutex_.lock();
    ++tLockDepth;
}

void ChipLock::unlock()
{
    --tLockDepth;
    mutex_.unlock();
}

int ChipLock::depth() { return tLockDepth; }

ChipLock &chipLock()
{
    static ChipLock lock;
    return lock;
}

HostAllocScope::HostAllocScope() { ++tHostAllocDepth; }
HostAllocScope::~HostAllocScope() { --tHostAllocDepth; }

bool firmwareAllocActive() { return tFirmwareThread && tHostAllocDepth == 0; }
void setFirmwareThread(bool firmware) { tFirmwareThread = firmware; }

} // namespace sim
