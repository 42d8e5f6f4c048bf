// System NV settings: variables with built-in defaults, persisted as one
// protobuf message in a whole-record safe file.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'Y', 'N', 'V')

#include "osi_sysnv.h"

#include <pb_decode.h>

#include "calclib_pb.h"
#include "osi_trace.h"
#include "sysnv.pb.h"
#include "vfs.h"

bool gSysnvTraceEnabled = true;
bool gSysnvDeepSleepEnabled = true;
bool gSysnvPsmSleepEnabled = false;
int gSysnvUsbWorkMode = 5;
int gSysnvTraceDevice = 2;
int gSysnvDiagDevice = 2;
bool gSysnvSimHotPlug = false;
bool gSysnvSimVoltTrigMode = false;
int gSysnvUsbDetMode = 0;
int gSysnvNATCfg = 0;
unsigned gSysnvFstraceMask = 0;
bool gSysnvPoffChargeEnable = false;
bool gSysnvPm2GpioInd = false;
bool gSysnvPm3GpioInd = false;
int gSysnvSelfRegisterEnabled = 0;
bool gSysnvUsbMode = false;
bool gSysnvCalibTraceEnabled = false;
bool gSysnvLogOutput = false;

namespace {

// The file is read into a buffer on the caller's stack. Every encoding this
// firmware writes fits PB_SysNvm_size; room is left for fields a later
// version may add, and anything larger is refused rather than letting a
// damaged file size the stack.
constexpr int kFileMax = 256;
static_assert(PB_SysNvm_size <= kFileMax, "the encoded settings fit the load buffer");

// One row per persisted setting: its field in the message and its variable.
struct Row {
    bool PB_SysNvm::*has;
    uint32_t PB_SysNvm::*value;
    bool *flag;   // boolean setting, or
    int *number;  // integer setting, or
    unsigned *mask; // unsigned setting
    bool load;    // applied by osiSysnvLoad
};

#define SYSNV_BOOL(f, l) {&PB_SysNvm::has_##f, &PB_SysNvm::f, &f, nullptr, nullptr, l}
#define SYSNV_INT(f) {&PB_SysNvm::has_##f, &PB_SysNvm::f, nullptr, &f, nullptr, true}

const Row kRows[] = {
    SYSNV_BOOL(gSysnvTraceEnabled, true),
    SYSNV_BOOL(gSysnvDeepSleepEnabled, true),
    SYSNV_BOOL(gSysnvPsmSleepEnabled, true),
    SYSNV_INT(gSysnvUsbWorkMode),
    SYSNV_INT(gSysnvTraceDevice),
    SYSNV_INT(gSysnvDiagDevice),
    SYSNV_BOOL(gSysnvSimHotPlug, true),
    SYSNV_BOOL(gSysnvSimVoltTrigMode, true),
    SYSNV_INT(gSysnvUsbDetMode),
    SYSNV_INT(gSysnvNATCfg),
    {&PB_SysNvm::has_gSysnvFstraceMask, &PB_SysNvm::gSysnvFstraceMask, nullptr, nullptr, &gSysnvFstraceMask, true},
    SYSNV_BOOL(gSysnvPoffChargeEnable, true),
    SYSNV_BOOL(gSysnvPm2GpioInd, true),
    SYSNV_BOOL(gSysnvPm3GpioInd, true),
    SYSNV_INT(gSysnvSelfRegisterEnabled),
    SYSNV_BOOL(gSysnvUsbMode, true),
    // Calibration trace is a switch for one calibration session: the file
    // keeps it for the diag tools, but a restart always starts without it.
    SYSNV_BOOL(gSysnvCalibTraceEnabled, false),
    SYSNV_BOOL(gSysnvLogOutput, true),
};

#undef SYSNV_BOOL
#undef SYSNV_INT

void fillMessage(PB_SysNvm *pbs)
{
    *pbs = PB_SysNvm_init_zero;
    for (const Row &row : kRows) {
        pbs->*row.has = true;
        if (row.flag != nullptr)
            pbs->*row.value = *row.flag ? 1 : 0;
        else if (row.number != nullptr)
            pbs->*row.value = (uint32_t)*row.number;
        else
            pbs->*row.value = *row.mask;
    }
}

void applyMessage(const PB_SysNvm &pbs)
{
    for (const Row &row : kRows) {
        if (!row.load || !(pbs.*row.has))
            continue;
        uint32_t v = pbs.*row.value;
        if (row.flag != nullptr)
            *row.flag = v != 0;
        else if (row.number != nullptr)
            *row.number = (int)v;
        else
            *row.mask = v;
    }
}

bool decode(const void *data, size_t size, PB_SysNvm *pbs)
{
    *pbs = PB_SysNvm_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(static_cast<const pb_byte_t *>(data), size);
    return pb_decode(&stream, PB_SysNvm_fields, pbs);
}

} // namespace

bool osiSysnvLoad(void)
{
    // Lets the file system restore a consistent copy after a cut write.
    vfs_sfile_init(OSI_SYSNV_FILE_NAME);
    ssize_t size = vfs_sfile_size(OSI_SYSNV_FILE_NAME);
    if (size <= 0)
        return false;
    if (size > kFileMax) {
        OSI_LOGE("sysnv: file of %d bytes refused", (int)size);
        return false;
    }
    uint8_t buf[kFileMax];
    if (vfs_sfile_read(OSI_SYSNV_FILE_NAME, buf, (size_t)size) != size) {
        OSI_LOGE("sysnv: short read");
        return false;
    }
    PB_SysNvm pbs;
    if (!decode(buf, (size_t)size, &pbs)) {
        OSI_LOGE("sysnv: decode failed, defaults kept");
        return false;
    }
    applyMessage(pbs);
    return true;
}

int osiSysnvSize(void)
{
    PB_SysNvm pbs;
    fillMessage(&pbs);
    return pbEncodeToMem(PB_SysNvm_fields, &pbs, nullptr, 0);
}

bool osiSysnvSave(void)
{
    PB_SysNvm pbs;
    fillMessage(&pbs);
    int size = pbEncodeToMem(PB_SysNvm_fields, &pbs, nullptr, 0);
    if (size <= 0 || size > kFileMax)
        return false;
    uint8_t buf[kFileMax];
    if (pbEncodeToMem(PB_SysNvm_fields, &pbs, buf, (size_t)size) != size)
        return false;
    return vfs_sfile_write(OSI_SYSNV_FILE_NAME, buf, (size_t)size) == size;
}

void osiSysnvClear(void) { vfs_unlink(OSI_SYSNV_FILE_NAME); }

int osiSysnvLoadToMem(void *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    return (int)vfs_sfile_read(OSI_SYSNV_FILE_NAME, buf, (size_t)size);
}

int osiSysnvSaveFromMem(const void *buf, int size)
{
    if (buf == nullptr || size <= 0 || size > kFileMax)
        return -1;
    // A restore must not leave a file the next start cannot read.
    PB_SysNvm pbs;
    if (!decode(buf, (size_t)size, &pbs)) {
        OSI_LOGE("sysnv: restore image does not decode, refused");
        return -1;
    }
    return (int)vfs_sfile_write(OSI_SYSNV_FILE_NAME, buf, (size_t)size);
}
