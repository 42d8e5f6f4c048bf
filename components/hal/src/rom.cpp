/* Access to the boot ROM's function table (see hal_rom.h). */
#include "hal_rom.h"

#include "hal_mmu.h"
#include "osi_api.h"

namespace {

unsigned gRomUsers;
const halRomApi_t *gRomTable;

const halRomApi_t *fetchTable()
{
#if defined(__arm__)
    /* The pointer lies in the null page: the compiler must not reason about
     * that address, so it goes through a register it cannot see into. */
    uintptr_t slot = HAL_ROM_TABLE_POINTER_ADDRESS;
    asm("" : "+r"(slot));
    return *reinterpret_cast<const halRomApi_t *const volatile *>(slot);
#else
    return halSimBootRomTable();
#endif
}

} // namespace

extern "C" const halRomApi_t *halRomAcquire(void)
{
    uint32_t critical = osiEnterCritical();
    if (gRomUsers++ == 0) {
        halMmuSetNullProtection(false);
        if (gRomTable == nullptr)
            gRomTable = fetchTable();
    }
    const halRomApi_t *table = gRomTable;
    osiExitCritical(critical);
    return table;
}

extern "C" void halRomRelease(void)
{
    uint32_t critical = osiEnterCritical();
    if (gRomUsers > 0 && --gRomUsers == 0)
        halMmuSetNullProtection(true);
    osiExitCritical(critical);
}
