/* The factory's phase-check record ("/factory/phasecheck.bin") and the two
 * serial numbers it holds. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'V', 'M', ' ')
#include <stddef.h>
#include <string.h>

#include "nvm.h"
#include "nvm_internal.h"
#include "osi_api.h"
#include "vfs.h"

// Handles the record as one 256-byte block, read whole and written whole with nothing kept between
// calls. Reading a serial loads the record and measures one field; writing one loads it, replaces
// that field and stores all 256 bytes again, which is how the other fields survive. A file that is
// missing or gives fewer bytes fails the read, so a serial can't be written until a record exists.
static_assert(sizeof(phaseCheckHead_t) == 256, "the phase-check record is 256 bytes");
static_assert(offsetof(phaseCheckHead_t, SN2) == 28 && offsetof(phaseCheckHead_t, StationName) == 56 &&
                  offsetof(phaseCheckHead_t, SignFlag) == 219 && offsetof(phaseCheckHead_t, iItem) == 254,
              "the phase-check record's layout is the factory tools'");

namespace nvm {
namespace {

uint8_t *serialField(phaseCheckHead_t &chk, int index)
{
    if (index == 0)
        return chk.SN;
    if (index == 1)
        return chk.SN2;
    return nullptr;
}

} // namespace
} // namespace nvm

using namespace nvm;

extern "C" {

bool nvmReadPhasecheck(phaseCheckHead_t *chk)
{
    return chk != nullptr && vfs_sfile_read(NVM_PHASECHECK_FILE, chk, sizeof(*chk)) == ssize_t(sizeof(*chk));
}

bool nvmWritePhaseCheck(const phaseCheckHead_t *chk)
{
    return chk != nullptr && vfs_sfile_write(NVM_PHASECHECK_FILE, chk, sizeof(*chk)) == ssize_t(sizeof(*chk));
}

int nvmReadSN(int index, void *buf, unsigned size)
{
    if (size > NVM_SN_MAX || (buf == nullptr && size != 0))
        return -1;
    phaseCheckHead_t chk;
    if (!nvmReadPhasecheck(&chk))
        return -1;
    const uint8_t *field = serialField(chk, index);
    if (field == nullptr)
        return -1;
    // A serial ends at the first 0 or 0xFF, or fills all NVM_SN_MAX bytes with no end mark. The
    // return value is this full length even when `size` cuts the copy short, and size 0 with a
    // null buffer asks for the length alone.
    unsigned len = 0;
    while (len < NVM_SN_MAX && field[len] != 0 && field[len] != 0xFF)
        len++;
    if (size != 0)
        memcpy(buf, field, len < size ? len : size);
    return int(len);
}

int nvmWriteSN(int index, const void *buf, unsigned size)
{
    if (size > NVM_SN_MAX || buf == nullptr)
        return -1;
    phaseCheckHead_t chk;
    if (!nvmReadPhasecheck(&chk))
        return -1;
    uint8_t *field = serialField(chk, index);
    if (field == nullptr)
        return -1;
    if (!productionMode()) {
        OSI_LOGW("nvm: serial %d not written outside production mode", index);
        return -1;
    }
    /* A shorter serial must not end in the older one's last characters. */
    memset(field, 0, NVM_SN_MAX);
    // No terminator is added: a serial of NVM_SN_MAX bytes fills the field.
    memcpy(field, buf, size);
    return nvmWritePhaseCheck(&chk) ? int(size) : -1;
}

} // extern "C"
