/* Diag commands of the device: SIM-lock data (9), memory and register access
 * (11), NV items (13), current test (17), battery voltage (30), calibration
 * parameters (32, 45, 46), factory records with CRC (94, 95) and charging
 * (98). Changing requests and memory reads follow the debug-access rules
 * (drv_debug_access.h): refused ones answer as the command's failure. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'I', 'A', 'G')

#include <stdlib.h>

#include "calclib.h"
#include "diag_cmd.h"
#include "diag_internal.h"
#include "diag_neighbours.h"
#include "drv_debug_access.h"
#include "hal_adi_bus.h"
#include "hal_chip.h"
#include "hal_clock.h"
#include "hal_mmu.h"
#include "osi_api.h"
#include "osi_pm.h"
#include "srv_simlock.h"

namespace {

using diag::le16;
using diag::le32;
using diag::payload;
using diag::payloadSize;
using diag::putLe16;
using diag::putLe32;

bool answer(const diagMsgHead_t *cmd, const void *data, unsigned size) { return diagOutputPacket2(cmd, data, size); }

// Logs each refusal as well as returning false. Callers chain it with && in front of the call that
// writes, so a locked device stops there and the failure is reported like any other failed write.
bool changeAllowed()
{
    if (drvDebugWriteAllowed())
        return true;
    OSI_LOGW("diag change refused: locked");
    return false;
}

// ---- SIM-lock data (9) ----

bool _handlePs(const diagMsgHead_t *cmd, void *)
{
    // Success is told by the reply's length: 32 bytes of digest, or a single zero byte if the
    // digest could not be made.
    if (cmd->subtype == 6) {
        uint8_t hash[32];
        if (srvSimlockDdataSha(hash)) {
            answer(cmd, hash, sizeof(hash));
        } else {
            OSI_LOGE("diag: simlock digest failed");
            uint8_t zero = 0;
            answer(cmd, &zero, 1);
        }
    } else if (cmd->subtype == 7) {
        // The && binds tighter than the ?:, so the payload is handed on only after the access
        // check passes, and a refusal and a failed signing both answer 0.
        uint8_t ok = changeAllowed() && srvSimlockSignData(payload(cmd), payloadSize(cmd)) ? 1 : 0;
        answer(cmd, &ok, 1);
    } else {
        answer(cmd, nullptr, 0);
    }
    return true;
}

// ---- memory and register access (11) ----

constexpr uint16_t kSignalRead = 0xA003;
constexpr uint16_t kSignalWrite = 0xA004;
constexpr uint32_t kMcuMax = 2048;
// Requests and replies share this 16-byte block: signal at 0, packet size at 2, mode at 4, address
// at 8 and unit count at 12. A reply carries the result where the request had the address.
constexpr uint32_t kMcuSubHeader = 16;
constexpr uint32_t kResultOk = 0, kResultRange = 2, kResultSize = 3;
constexpr uint32_t kPmicStart = REG_ADI_PMIC_BASE, kPmicEnd = REG_ADI_PMIC_BASE + 0x1000;

// The end is exclusive. The sum is made in 64 bits because a 32-bit one could wrap: 0xFFFFFFFC + 8
// would become 4 and pass as lying below the end.
bool inPmic(uint32_t addr, uint32_t count) { return addr >= kPmicStart && uint64_t(addr) + count <= kPmicEnd; }

// Builds the reply from the request's own sub-header, so the caller must have checked that the
// payload holds at least 16 bytes. Only the size and result fields are replaced; signal, mode and
// unit count go back as they came. With 64 data bytes the size field becomes 80.
void prvMcuResp(const diagMsgHead_t *cmd, uint32_t result, const uint8_t *data, uint32_t count)
{
    uint8_t sub[kMcuSubHeader];
    memcpy(sub, payload(cmd), kMcuSubHeader);
    putLe16(sub + 2, kMcuSubHeader + count);
    putLe32(sub + 8, result);
    diagOutputPacket3(cmd, sub, sizeof(sub), data, count);
}

// Fills buf, which must hold kMcuMax bytes, and returns a result code. The size limit comes first
// since it is what keeps the copy inside buf. A locked device answers the same code as a forbidden
// range.
uint32_t mcuRead(uint32_t addr, uint32_t count, uint8_t *buf)
{
    if (count > kMcuMax)
        return kResultSize;
    if (!drvDebugInspectAllowed()) {
        OSI_LOGW("diag memory read refused: locked");
        return kResultRange;
    }
    if (count == 0 || !drvDebugMemReadAllowed(addr, count))
        return kResultRange;
    // Registers in the PMIC window are reached through the ADI bus one 32-bit word at a time, not
    // by a plain memory copy.
    if (inPmic(addr, count)) {
        for (uint32_t i = 0; i + 4 <= count; i += 4)
            putLe32(buf + i, halAdiBusRead(addr + i));
    } else {
        memcpy(buf, reinterpret_cast<const void *>(uintptr_t(addr)), count);
    }
    return kResultOk;
}

// Chooses the kind of access by address: bus writes for the PMIC window, a byte copy for internal
// SRAM, and whole volatile words elsewhere. The caller has already matched count against the bytes
// that really arrived, so data is not checked again here.
uint32_t mcuWrite(uint32_t addr, uint32_t count, const uint8_t *data)
{
    if (count == 0 || !drvDebugMemWriteAllowed(addr, count))
        return kResultRange;
    if (inPmic(addr, count)) {
        for (uint32_t i = 0; i + 4 <= count; i += 4)
            halAdiBusWrite(addr + i, le32(data + i));
    } else if (ISRAM(addr)) {
        memcpy(reinterpret_cast<void *>(uintptr_t(addr)), data, count);
    } else if (count % 4 == 0) {
        // Outside SRAM each word is stored with one volatile 32-bit access, which the compiler may
        // not merge or drop. A count of 6 cannot be split this way and is refused with
        // kResultRange.
        for (uint32_t i = 0; i < count; i += 4)
            *reinterpret_cast<volatile uint32_t *>(uintptr_t(addr + i)) = le32(data + i);
    } else {
        return kResultRange;
    }
    return kResultOk;
}

// Parses the sub-header, works out the byte count and passes it to mcuRead or mcuWrite. Malformed
// frames, unknown signals and a failed allocation get no answer at all; later errors are reported
// in the result field.
bool prvMcuReadWrite(const diagMsgHead_t *cmd, void *)
{
    if (payloadSize(cmd) < kMcuSubHeader)
        return true;
    const uint8_t *req = payload(cmd);
    uint32_t signal = le16(req), packet_size = le16(req + 2), mode = le32(req + 4);
    uint32_t addr = le32(req + 8), units = le32(req + 12);
    // The frame length must be the 8-byte head plus the stated packet size, so a plain read with
    // packet size 16 has length 24. For writes this also ties the later size check to the bytes
    // received.
    if (cmd->len != packet_size + 8 || (signal != kSignalRead && signal != kSignalWrite))
        return true;
    // The mode is a shift: 4 units with mode 2 are 16 bytes. Shifting by 32 or more is treated as
    // a count of 0, which both access functions refuse.
    uint64_t count64 = mode >= 32 ? 0 : uint64_t(units) << mode;
    // Saturates instead of truncating. 0x40000000 units with mode 2 make 0x100000000, which would
    // be cut to 0; as 0xFFFFFFFF it fails the size checks instead.
    uint32_t count = count64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(count64);
    if (signal == kSignalRead) {
        auto *buf = static_cast<uint8_t *>(malloc(kMcuMax));
        if (buf == nullptr)
            return true;
        uint32_t result = mcuRead(addr, count, buf);
        prvMcuResp(cmd, result, buf, result == kResultOk ? count : 0);
        free(buf);
    } else {
        // The sum is 64-bit because a saturated count plus 16 would wrap to 15 in 32 bits and
        // could match a small packet size.
        uint32_t result = packet_size != uint64_t(count) + kMcuSubHeader ? kResultSize
                                                                         : mcuWrite(addr, count, req + kMcuSubHeader);
        prvMcuResp(cmd, result, nullptr, 0);
    }
    return true;
}

// ---- NV items (13) ----

constexpr uint8_t kNvOk = 0, kNvBadSubtype = 1, kNvFail = 4;
constexpr unsigned kNvItemMax = 4096;
constexpr unsigned kPhaseCheckSize = sizeof(phaseCheckHead_t);
constexpr uint32_t kPhaseCheckMagic = 0x53503039;

// Goes through a local record, so chk may be a plain byte buffer of any alignment. On failure chk
// is left untouched and the caller chooses the filler.
bool readPhaseCheck(uint8_t *chk)
{
    phaseCheckHead_t rec;
    if (!nvmReadPhasecheck(&rec))
        return false;
    memcpy(chk, &rec, sizeof rec);
    return true;
}

// Reads a full kPhaseCheckSize bytes from chk, so the caller must have checked the length. It does
// not test the access rules either; that is also left to the caller.
bool writePhaseCheck(const uint8_t *chk)
{
    phaseCheckHead_t rec;
    memcpy(&rec, chk, sizeof rec);
    return nvmWritePhaseCheck(&rec);
}

/* Items 603 and 620 carry a head checksum and 631 a tail checksum, which
 * the modem checks when it loads them. */
int writeNvItem(unsigned nvid, const uint8_t *data, unsigned size)
{
    if (nvid == 603 || nvid == 620)
        return nvmWriteHeadCrcItem(nvid, data, size);
    if (nvid == 631)
        return nvmWriteTailCrcItem(nvid, data, size);
    return nvmWriteItem(nvid, data, size);
}

// Items are named by a 16-bit id at the start of the payload. Subtypes 0, 1, 2 and 5 do work; the
// others up to 7 are acknowledged with kNvOk and no data, and higher ones are answered as a bad
// subtype.
bool _handleNvm(const diagMsgHead_t *cmd, void *)
{
    if (cmd->subtype > 7) {
        diag::answerWithSubtype(cmd, kNvBadSubtype, nullptr, 0);
        return true;
    }
    unsigned size = payloadSize(cmd);
    // 0xFFFF only fills in for a missing id. The cases that use the id check the size again before
    // acting on it.
    unsigned nvid = size >= 2 ? le16(payload(cmd)) : 0xFFFF;
    switch (cmd->subtype) {
    case 0: {
        auto *buf = static_cast<uint8_t *>(malloc(kNvItemMax + 2));
        // The item is read two bytes into the buffer to leave room for its id. A failed allocation
        // or a short payload becomes -1, so one test covers these, a failed read and an empty
        // item.
        int n = buf != nullptr && size >= 2 ? nvmReadItem(nvid, buf + 2, kNvItemMax) : -1;
        if (n <= 0) {
            diag::answerWithSubtype(cmd, kNvFail, nullptr, 0);
        } else {
            putLe16(buf, nvid);
            diag::answerWithSubtype(cmd, kNvOk, buf, unsigned(n) + 2);
        }
        free(buf);
        break;
    }
    case 1: {
        // The size test must come first: size is unsigned, and size - 2 would wrap to a huge
        // length for a shorter payload. A write counts as done only if the returned length equals
        // the length sent.
        bool ok = size >= 2 && changeAllowed() && writeNvItem(nvid, payload(cmd) + 2, size - 2) == int(size - 2);
        if (!ok)
            OSI_LOGE("diag nv write %u failed", nvid);
        diag::answerWithSubtype(cmd, ok ? kNvOk : kNvFail, nullptr, 0);
        break;
    }
    case 2: {
        uint8_t out[4 + kPhaseCheckSize] = {};
        if (size < 4) {
            diag::answerWithSubtype(cmd, kNvFail, nullptr, 0);
            break;
        }
        uint8_t *chk = out + 4;
        // An unreadable record is not an error here: the host gets a blank one holding just the
        // magic, with status kNvOk.
        if (!readPhaseCheck(chk)) {
            memset(chk, 0, kPhaseCheckSize);
            putLe32(chk, kPhaseCheckMagic);
        }
        // The request's first four bytes are echoed, and the 16-bit value at offset 2 says how
        // many record bytes follow them. It is capped at the record size so that the reply stays
        // inside out.
        memcpy(out, payload(cmd), 4);
        unsigned n = le16(payload(cmd) + 2);
        n = n > kPhaseCheckSize ? kPhaseCheckSize : n;
        diag::answerWithSubtype(cmd, kNvOk, out, 4 + n);
        break;
    }
    case 5: {
        // With no buffer the call serves as a size query. Unlike the read in subtype 0, a result
        // of 0 is accepted and reported as a size.
        int n = size >= 2 ? nvmReadItem(nvid, nullptr, 0) : -1;
        if (n < 0) {
            OSI_LOGW("diag nv %u has no size", nvid);
            diag::answerWithSubtype(cmd, kNvFail, nullptr, 0);
        } else {
            uint8_t out[4];
            putLe16(out, nvid);
            putLe16(out + 2, unsigned(n));
            diag::answerWithSubtype(cmd, kNvOk, out, 4);
        }
        break;
    }
    default:
        diag::answerWithSubtype(cmd, kNvOk, nullptr, 0);
        break;
    }
    return true;
}

// ---- current test (17), battery (30), charging (98) ----

osiPmSource_t *gCalibPostSource = nullptr;

// What subtype 2 does depends on the boot mode: after calibration it releases the wake lock that
// keeps the system from sleeping, in calibration mode it passes the request on, and otherwise it
// is just logged. This handler sends no answer itself, not even before the power-off of subtype
// 14.
bool _handleCurrentTest(const diagMsgHead_t *cmd, void *)
{
    if (cmd->subtype == 2) {
        osiBootMode_t mode = osiGetBootMode();
        if (mode == OSI_BOOTMODE_CALIB_POST && gCalibPostSource != nullptr) {
            osiPmWakeUnlock(gCalibPostSource);
        } else if (mode == OSI_BOOTMODE_CALIB) {
            OSI_LOGI("diag current test in calibration mode");
            drvNvmSendCalibCmd(cmd);
        } else {
            OSI_LOGI("diag current test ignored in boot mode 0x%x", unsigned(mode));
        }
    } else if (cmd->subtype == 14) {
        osiShutdown(OSI_SHUTDOWN_POWER_OFF);
    }
    return true;
}

bool _handleBattVoltage(const diagMsgHead_t *cmd, void *)
{
    constexpr uint32_t kBatteryChannel = 5;
    constexpr uint32_t kBatteryScale = 3;
    if (cmd->subtype == 0) {
        int32_t mv = drvAdcGetChannelVolt(kBatteryChannel, kBatteryScale);
        uint8_t out[4];
        // Bit 24 is set on top of the millivolts: 3800 mV is 0x0ED8 and is sent as 0x01000ED8, low
        // byte first.
        putLe32(out, uint32_t(mv) | 0x01000000u);
        answer(cmd, out, 4);
    } else if (cmd->subtype == 1) {
        // Outside calibration mode, or with fewer than 4 payload bytes, this subtype is dropped
        // without an answer.
        if (osiGetBootMode() == OSI_BOOTMODE_CALIB && payloadSize(cmd) >= 4) {
            const uint8_t *p = payload(cmd);
            uint8_t out[4];
            putLe32(out, uint32_t(drvAuxAdcGetChannelVolt(le16(p), p[2], p[3])));
            answer(cmd, out, 4);
        }
    } else {
        diagBadCommand(cmd);
    }
    return true;
}

// The payload is a 16-bit code that must be 16, a 16-bit length that must be 4, then a 32-bit
// value. A different code gets no answer, while a wrong length is answered with 1.
bool _handleCharge(const diagMsgHead_t *cmd, void *)
{
    if (cmd->subtype != 0) {
        diagBadCommand(cmd);
        return true;
    }
    if (payloadSize(cmd) < 4 || le16(payload(cmd)) != 16)
        return true;
    bool len_ok = le16(payload(cmd) + 2) == 4;
    // Only the value 1 enables charging. Other values change nothing, and the answer is still 0.
    if (len_ok && payloadSize(cmd) >= 8 && le32(payload(cmd) + 4) == 1)
        drvChargeEnable();
    uint8_t out[4];
    putLe32(out, len_ok ? 0 : 1);
    answer(cmd, out, 4);
    return true;
}

// ---- calibration parameters (32) and LTE calibration (45, 46) ----

constexpr unsigned kImeiSize = 8;
constexpr unsigned kNvImei1 = 5, kNvImei2 = 377, kNvBtAddr = 401;

// Sends a read confirmation: type, status and length as three 16-bit fields, then the data. The
// head is copied because the request is const and the confirmation must go out with subtype 1.
void _readCnf(const diagMsgHead_t *cmd, uint16_t parameter_type, uint16_t status, const void *data, uint16_t length)
{
    uint8_t cnf[6];
    putLe16(cnf, parameter_type);
    putLe16(cnf + 2, status);
    putLe16(cnf + 4, length);
    diagMsgHead_t head = *cmd;
    head.subtype = 1;
    diagOutputPacket3(&head, cnf, sizeof(cnf), data, length);
}

int readItem(unsigned nvid, void *buf, unsigned size) { return nvmReadItem(nvid, buf, size); }

/* Identities are written only where changes are allowed. */
int writeItem(unsigned nvid, const void *buf, unsigned size)
{
    // -1 can never equal a requested size, so callers that compare the result with the size see a
    // refusal as a failed write.
    if (!changeAllowed())
        return -1;
    return nvmWriteItem(nvid, buf, size);
}

// Dispatches on the 16-bit parameter type at payload offset 4, which is why 6 bytes are the
// minimum. Identity items, the chip id and a block of zeros are answered here, types 40 and 45 are
// dropped silently, and the rest is forwarded to the calibration code.
bool DiagHandleCalibration(const diagMsgHead_t *cmd, void *)
{
    if (payloadSize(cmd) < 6) {
        diagBadCommand(cmd);
        return true;
    }
    uint16_t ptype = uint16_t(le16(payload(cmd) + 4));
    switch (ptype) {
    case 30:
    case 35: {
        unsigned item = ptype == 30 ? kNvImei1 : kNvImei2;
        // Subtype 1 reads and any other subtype writes. The read confirmation always carries 8
        // data bytes, so the status field must be used to tell a stored value from a failed read.
        if (cmd->subtype == 1) {
            uint8_t imei[kImeiSize] = {};
            int n = readItem(item, imei, kImeiSize);
            _readCnf(cmd, 30, n == int(kImeiSize) ? 1 : 0, imei, kImeiSize);
        } else {
            // The new value starts at payload offset 10, so at least 18 bytes are needed. The
            // write confirmation gives the length but carries no data.
            bool ok = payloadSize(cmd) >= 10 + kImeiSize && writeItem(item, payload(cmd) + 10, kImeiSize) == int(kImeiSize);
            uint8_t cnf[6];
            putLe16(cnf, 30);
            putLe16(cnf + 2, ok ? 1 : 0);
            putLe16(cnf + 4, kImeiSize);
            diag::answerWithSubtype(cmd, 0, cnf, sizeof(cnf));
        }
        break;
    }
    case 31: {
        uint8_t id[4];
        putLe32(id, halGetChipId());
        _readCnf(cmd, ptype, 1, id, 4);
        break;
    }
    case 33: {
        uint8_t zeros[12] = {};
        _readCnf(cmd, ptype, 1, zeros, sizeof(zeros));
        break;
    }
    case 40:
    case 45:
        break;
    default:
        drvNvmSendCalibCmd(cmd);
        break;
    }
    return true;
}

bool DiagHandleLteCalibration(const diagMsgHead_t *cmd, void *)
{
    // Type 45 is acknowledged with an empty packet before it is forwarded; type 46 is only
    // forwarded.
    if (cmd->type == 45)
        answer(cmd, nullptr, 0);
    drvNvmSendCalibCmd(cmd);
    return true;
}

// ---- factory records with CRC (94, 95) ----

constexpr unsigned kDirectSize = 106;
constexpr unsigned kBtAddrSize = 6;
constexpr uint16_t kStatusOk = 0, kStatusCrc = 1, kStatusWrite = 3, kStatusRead = 4;

void answerStatus(const diagMsgHead_t *cmd, uint8_t subtype, uint16_t status)
{
    uint8_t out[2];
    putLe16(out, status);
    diag::answerWithSubtype(cmd, subtype, out, 2);
}

// Appends a CRC over the data alone, without the head, in the same layout that
// _diagNvDirectProcess expects of requests. The reply has subtype 1, which marks success.
void answerWithCrc(const diagMsgHead_t *cmd, const uint8_t *data, unsigned size)
{
    uint8_t crc[2];
    putLe16(crc, crc16NvCalc(data, size));
    diagMsgHead_t head = *cmd;
    head.subtype = 1;
    diagOutputPacket3(&head, data, size, crc, 2);
}

// The low three subtype bits select the parts: bit 0 puts the first identity at offset 0, bit 1
// the second at 8, and bit 2 the Bluetooth address at 16. Parts not selected stay zero. Subtype
// 0x85, for instance, fills the first identity and the address. Only a failed address read makes
// the whole call fail.
bool readDirect(uint8_t subtype, uint8_t *rec)
{
    memset(rec, 0, kDirectSize);
    if ((subtype & 1) != 0)
        readItem(kNvImei1, rec, kImeiSize);
    if ((subtype & 2) != 0)
        readItem(kNvImei2, rec + 8, kImeiSize);
    if ((subtype & 4) != 0) {
        uint8_t bt[64];
        if (readItem(kNvBtAddr, bt, sizeof(bt)) < int(kBtAddrSize))
            return false;
        memcpy(rec + 16, bt, kBtAddrSize);
    }
    return true;
}

// Uses the same bits and offsets as readDirect. It stops at the first failure, and items written
// before that stay written.
bool writeDirect(uint8_t subtype, const uint8_t *data)
{
    if ((subtype & 1) != 0 && writeItem(kNvImei1, data, kImeiSize) != int(kImeiSize))
        return false;
    if ((subtype & 2) != 0 && writeItem(kNvImei2, data + 8, kImeiSize) != int(kImeiSize))
        return false;
    if ((subtype & 4) != 0) {
        uint8_t bt[64];
        // The address is just the first 6 bytes of a longer item, so the item is read, patched and
        // written back at its old length to keep the remaining bytes.
        int n = readItem(kNvBtAddr, bt, sizeof(bt));
        if (n < int(kBtAddrSize))
            return false;
        memcpy(bt, data + 16, kBtAddrSize);
        if (writeItem(kNvBtAddr, bt, unsigned(n)) != n)
            return false;
    }
    return true;
}

// Serves both record types: 94 is the identity record and 95 the phase check record. Subtype bit
// 0x80 means read. The CRC is checked before anything else is done, for reads too.
bool _diagNvDirectProcess(const diagMsgHead_t *cmd, void *)
{
    const uint8_t *all = diag::bytes(cmd);
    // 10 bytes are the 8-byte head and the 2-byte CRC. Below that, len - 10 in the next check
    // would not be a valid data length.
    if (cmd->len < 10) {
        answerStatus(cmd, cmd->subtype, kStatusWrite);
        return true;
    }
    if (crc16NvCalc(all + 8, cmd->len - 10) != le16(all + cmd->len - 2)) {
        answerStatus(cmd, cmd->subtype, kStatusCrc);
        return true;
    }
    if ((cmd->subtype & 0x80) != 0) {
        if (cmd->type == 94) {
            uint8_t rec[kDirectSize];
            if (!readDirect(cmd->subtype, rec))
                answerStatus(cmd, cmd->subtype, kStatusRead);
            else
                answerWithCrc(cmd, rec, kDirectSize);
        } else {
            uint8_t chk[kPhaseCheckSize];
            if (!readPhaseCheck(chk))
                memset(chk, 0xFF, sizeof(chk));
            answerWithCrc(cmd, chk, kPhaseCheckSize);
        }
        return true;
    }
    bool ok = false;
    // A write must have the exact record length, here 8 + 106 + 2 = 116 bytes. Any other length
    // leaves ok false and is answered as a write failure, as a locked device is.
    if (cmd->type == 94 && cmd->len == 8 + kDirectSize + 2)
        ok = writeDirect(cmd->subtype, all + 8);
    else if (cmd->type == 95 && cmd->len == 8 + kPhaseCheckSize + 2)
        ok = changeAllowed() && writePhaseCheck(all + 8);
    // Success changes the subtype to 1, while a failure returns the subtype of the request.
    answerStatus(cmd, ok ? 1 : cmd->subtype, ok ? kStatusOk : kStatusWrite);
    return true;
}

} // namespace

extern "C" void diagPsInit(void) { diagRegisterCmdHandle(9, _handlePs, nullptr); }
extern "C" void diagDebugReadWriteInit(void) { diagRegisterCmdHandle(11, prvMcuReadWrite, nullptr); }

extern "C" void diagNvmInit(void)
{
    diagRegisterCmdHandle(13, _handleNvm, nullptr);
    // Both record types share one handler, which tells them apart by the type in the head.
    diagRegisterCmdHandle(94, _diagNvDirectProcess, nullptr);
    diagRegisterCmdHandle(95, _diagNvDirectProcess, nullptr);
}

extern "C" void diagCurrentTestInit(void) { diagRegisterCmdHandle(17, _handleCurrentTest, nullptr); }

extern "C" void diagChargeInit(void)
{
    diagRegisterCmdHandle(30, _handleBattVoltage, nullptr);
    diagRegisterCmdHandle(98, _handleCharge, nullptr);
}

extern "C" void Layer1_RegCaliDiagHandle(void)
{
    diagRegisterCmdHandle(32, DiagHandleCalibration, nullptr);
    diagRegisterCmdHandle(45, DiagHandleLteCalibration, nullptr);
    diagRegisterCmdHandle(46, DiagHandleLteCalibration, nullptr);
}

// Holds the system awake until current test subtype 2 releases the lock. The source is created
// once and reused if this is called again; if it cannot be created, no lock is taken.
extern "C" void diagCalibPostInit(void)
{
    static const osiPmSourceOps_t kOps = {};
    if (gCalibPostSource == nullptr)
        gCalibPostSource = osiPmSourceCreate(OSI_MAKE_TAG('P', 'O', 'S', 'T'), &kOps, nullptr);
    if (gCalibPostSource != nullptr)
        osiPmWakeLock(gCalibPostSource);
}

namespace diag {

// Registers the handlers of both command groups. diagCalibPostInit is not part of this list, so
// the post-calibration wake lock needs its own call.
void registerCommandFamilies()
{
    Layer1_RegCaliDiagHandle();
    diagCurrentTestInit();
    diagSwverInit();
    diagLogInit();
    diagNvmInit();
    diagSysInit();
    diagPsInit();
    diagChargeInit();
    diagCamPrevTestInit();
    diagDebugReadWriteInit();
}

} // namespace diag
