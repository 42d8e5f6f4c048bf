// Encoding and decoding of the AT settings messages.
//
// Plain fields are decoded into the message record first and applied to the
// settings only when the whole message decoded and every value fits its
// setting, so a damaged file changes none of them. Byte arrays and array
// elements (SIM, context and jamming records) are written straight into the
// settings as they are met, which is what the array callbacks are for.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'C', 'F')

#include <string.h>

#include "at_cfg.pb.h"
#include "at_cfg_pb.h"
#include "osi_trace.h"

namespace {

// ---- one value into one setting: a value wider than the setting is a
// damaged file, not something to cut down silently ----
bool fits(const bool &, uint32_t) { return true; }
// The first argument is never read: its type picks the overload, so the limit follows the setting
// member's declared width. Changing a member from uint8_t to uint16_t moves its limit from 255 to
// 65535 without touching the field list. A member type with no overload of its own may convert to
// a neighbouring one, so add the matching fits and put together.
bool fits(const uint8_t &, uint32_t v) { return v <= 0xFFu; }
bool fits(const uint16_t &, uint32_t v) { return v <= 0xFFFFu; }
bool fits(const uint32_t &, uint32_t) { return true; }
bool fitsSigned(const int8_t &, int32_t v) { return v >= -128 && v <= 127; }
bool fitsSigned(const uint8_t &, int32_t v) { return v >= 0 && v <= 255; }

// A bool setting takes any number and stores non-zero as true, which is why its fits overload
// refuses nothing.
void put(bool &d, uint32_t v) { d = v != 0; }
// The narrowing cast loses nothing as long as fits has passed for the same value; put itself
// checks nothing, so the CHECK macros have to run before the APPLY ones.
void put(uint8_t &d, uint32_t v) { d = static_cast<uint8_t>(v); }
void put(uint16_t &d, uint32_t v) { d = static_cast<uint16_t>(v); }
void put(uint32_t &d, uint32_t v) { d = v; }
void putSigned(int8_t &d, int32_t v) { d = static_cast<int8_t>(v); }
void putSigned(uint8_t &d, int32_t v) { d = static_cast<uint8_t>(v); }

// Field lists: (message field, setting member). One list drives encoding,
// the range check and applying.
#define SIM_PROFILE_FIELDS(X)                                                                                         \
    X(creg, creg) X(cgreg, cgreg) X(cereg, cereg) X(cscon, cscon) X(cgerep_mode, cgerep_mode)                         \
    X(cgerep_bfr, cgerep_bfr) X(clip, clip) X(clir, clir) X(colp, colp) X(cssu, cssu) X(cssi, cssi) X(ccwa, ccwa)      \
    X(cgauto, cgauto) X(cr, cr) X(s0, s0) X(ecsq, ecsq) X(csdh, csdh) X(cmgf, cmgf) X(cnmi_mode, cnmi_mode)            \
    X(cnmi_mt, cnmi_mt) X(cnmi_bm, cnmi_bm) X(cnmi_ds, cnmi_ds) X(cnmi_bfr, cnmi_bfr) X(volte, volte)                 \
    X(flight_mode, flight_mode) X(cfgNvFlag, cfgNvFlag) X(cpms_mem1, cpms_mem1) X(cpms_mem2, cpms_mem2)               \
    X(cpms_mem3, cpms_mem3) X(class0_sms_save, class0_sms_save)

// These fields are used without a has_ flag, so decoding checks and applies them whatever the file
// held. They therefore cannot move to PROFILE_FIELDS, or back, without the message definition
// changing too.
#define PROFILE_REQUIRED_FIELDS(X) X(ifc_rx, ifc_rx) X(ifc_tx, ifc_tx) X(icf_format, icf_format) X(icf_parity, icf_parity) X(ipr, ipr)

// The second column is pasted after src-> or dst->, so it may be a path such as chsetting.atv,
// while the first must be a plain message field that has a has_ companion. A setting left out of
// the list is neither stored nor restored, and the compiler does not report it.
#define PROFILE_FIELDS(X)                                                                                             \
    X(atv, chsetting.atv) X(ate, chsetting.ate) X(atq, chsetting.atq) X(atx, chsetting.atx) X(crc, chsetting.crc)      \
    X(s3, chsetting.s3) X(s4, chsetting.s4) X(s5, chsetting.s5) X(cmee, chsetting.cmee) X(andc, chsetting.andc)        \
    X(andd, chsetting.andd) X(cmer_ind, cmer_ind) X(csclk, csclk) X(cscs, cscs) X(vtd, vtd) X(ctzu, ctzu)              \
    X(ctzr, ctzr) X(csdf_mode, csdf_mode) X(csdf_auxmode, csdf_auxmode) X(gprsAuto, gprsAuto)                         \
    X(tempStorage, tempStorage) X(self_register, self_register) X(psm_mode, psm_mode) X(drx_mode, drx_mode)           \
    X(mcuNotifySleepMode, mcuNotifySleepMode) X(mcuNotifySleepDelayMs, mcuNotifySleepDelayMs) X(csta, csta)           \
    X(csvm, csvm) X(detectMBS, detectMBS) X(concatMsg, concatMsg) X(smc_count, smc_count) X(smr_count, smr_count)     \
    X(cus_urc_flag, cus_urc_flag) X(NWClockUpdate, NWClockUpdate) X(npsmr_setting, npsmr_setting)                     \
    X(csclk_bakup, csclk_bakup)

// The cops_* values are written and read back, but atCfgInit resets them straight after loading
// this file, so across a restart only the cpol_* values of this list take effect.
#define SIM_AUTOSAVE_FIELDS(X)                                                                                        \
    X(cops_format, cops_format) X(cops_mode, cops_mode) X(cpol_format, cpol_format) X(cpol_index, cpol_index)         \
    X(cops_act, cops_act)

// Only the scalar members are listed. The byte arrays and the password of a context go through
// callbacks, which the context coders below set up by hand.
#define CID_FIELDS(X)                                                                                                 \
    X(uCid, uCid) X(nDLCI, nDLCI) X(uState, uState) X(nPdpType, nPdpType) X(nDComp, nDComp) X(nHComp, nHComp)          \
    X(nApnSize, nApnSize) X(nPdpAddrSize, nPdpAddrSize) X(nUsernameSize, nUsernameSize)                               \
    X(nPasswordSize, nPasswordSize) X(uPCid, uPCid) X(apnacAer, apnacAer) X(apnacUnit, apnacUnit)                     \
    X(apnacRate, apnacRate) X(nAuthProt, nAuthProt)

#define AUTOSAVE_FIELDS(X)                                                                                            \
    X(timezone_dst, timezone_dst) X(bcchmode, bcchmode) X(callmode, callmode) X(smsmode, smsmode) X(ipinfo, ipinfo)    \
    X(pm2idletime, pm2idletime) X(poc_user_sim, poc_user_sim)

// The signedness here is that of the message field, not of the setting: stk_work_mode and bUseISIM
// are uint8_t. A stored -1 is thus valid for timezone but makes the decode fail for the other two.
#define AUTOSAVE_SIGNED_FIELDS(X) X(timezone, timezone) X(stk_work_mode, stk_work_mode) X(bUseISIM, bUseISIM)

#define JAMMING_FIELDS(X) X(bEnable, bEnable) X(reportPeriod, reportPeriod) X(detectPeriod, detectPeriod) X(minCh, minCh)
// Thresholds have their own list because they are negative numbers carried in unsigned fields,
// where the range check would refuse them: -105 travels as 4294967191, far above 0xFFFF.
#define JAMMING_SIGNED_FIELDS(X)                                                                                      \
    X(rssiThresholdLte, rssiThresholdLte) X(rsrpThreshold, rsrpThreshold) X(rsrqThreshold, rsrqThreshold)             \
    X(rssiThreshold, rssiThreshold) X(snrThreshold, snrThreshold)

// The macros rely on locals named m, src, dst and ok in the function that expands them. The has_
// flag is set even for a zero value, because an absent field leaves the setting alone on decode:
// with ate off and not written, loading over the defaults would turn it back on.
#define ENC_OPT(f, member) m.has_##f = true, m.f = static_cast<uint32_t>(src->member);
#define ENC_REQ(f, member) m.f = static_cast<uint32_t>(src->member);
#define ENC_SIGNED(f, member) m.has_##f = true, m.f = static_cast<int32_t>(src->member);
// An absent field passes, and ok stays false after the first misfit, so a whole list gives one
// verdict that must be tested before anything is applied.
#define CHECK_OPT(f, member) ok = ok && (!m.has_##f || fits(dst->member, m.f));
#define CHECK_REQ(f, member) ok = ok && fits(dst->member, m.f);
#define CHECK_SIGNED(f, member) ok = ok && (!m.has_##f || fitsSigned(dst->member, m.f));
// A field the file lacks keeps the value already in dst. That is how a file without some newer
// field still loads, with the default standing in for it.
#define APPLY_OPT(f, member)                                                                                          \
    if (m.has_##f)                                                                                                    \
        put(dst->member, m.f);
#define APPLY_REQ(f, member) put(dst->member, m.f);
#define APPLY_SIGNED(f, member)                                                                                       \
    if (m.has_##f)                                                                                                    \
        putSigned(dst->member, m.f);

// ---- byte arrays ----
void encBytes(pb_callback_t &cb, pbStringEncodeParam_t &param, const void *data, uint32_t size)
{
    // The callback keeps a pointer to param, not a copy, so the caller's param must outlive the
    // encode or decode call. The coders below meet this by declaring it as a local next to that
    // call.
    param = {data, size};
    cb.funcs.encode = pbEncStringCallback;
    cb.arg = &param;
}

void decBytes(pb_callback_t &cb, pbStringDecodeParam_t &param, void *data, uint32_t size)
{
    // Here size is the room in the destination, and data points into the settings themselves. A
    // later failure in the same message does not undo these bytes; loadFile and restoreFromPsm
    // guard against that by decoding into a scratch copy.
    param = {data, size};
    cb.funcs.decode = pbDecStringCallback;
    cb.arg = &param;
}

void encArray(pb_callback_t &cb, pbArrayEncodeParam_t &param, const void *data, uint32_t count,
              bool (*encode)(pb_ostream_t *, const pbArrayEncodeParam_t *, uint32_t))
{
    // The array is passed as an untyped base pointer. The element coder casts it back and adds
    // idx, so data and encode must agree on the element type; the compiler cannot check this.
    param = {data, count, encode};
    cb.funcs.encode = pbEncArrayCallback;
    cb.arg = &param;
}

void decArray(pb_callback_t &cb, pbArrayDecodeParam_t &param, void *data, uint32_t count,
              bool (*decode)(pb_istream_t *, pbArrayDecodeParam_t *, uint32_t))
{
    param = {data, count, 0, decode};
    cb.funcs.decode = pbDecArrayCallback;
    cb.arg = &param;
}

bool decodeBuffer(const pb_msgdesc_t *fields, void *msg, const void *buf, unsigned size)
{
    // A null buffer is accepted with size 0, since an empty protobuf message is well formed and
    // simply carries no fields.
    if (buf == nullptr && size != 0)
        return false;
    pb_istream_t stream = pb_istream_from_buffer(static_cast<const pb_byte_t *>(buf), size);
    if (!pb_decode(&stream, fields, msg)) {
        OSI_LOGE("atcfg: decode failed: %s", PB_GET_ERROR(&stream));
        return false;
    }
    return true;
}

int encodeTo(const pb_msgdesc_t *fields, const void *msg, void *buf, unsigned size)
{
    // With a null buf this only measures. storeFile and onShutdown call an encoder once for the
    // size and again for the bytes, and give up if the two differ, so the same settings must
    // encode to the same length both times.
    return pbEncodeToMem(fields, msg, buf, size);
}

// ---- the context password at rest ----
// A ChaCha20 block keyed by a firmware key, with the context's position as
// nonce: the stored bytes are not the password, and equal settings still
// encode to equal files (so an unchanged auto-save is not rewritten).
constexpr uint8_t kSealMarker[4] = {'Z', 'P', 'W', '1'};
// Changing any of these words makes passwords already stored open as different bytes, and still
// with a true result, because the marker does not depend on the key.
constexpr uint32_t kSealKey[8] = {0x6b3a9d21u, 0x0f5e27c4u, 0x93d1b8a6u, 0x4c72e05fu,
                                  0xa81f6d3bu, 0x25c9f470u, 0xd6048e19u, 0x7eb3512du};

// n must be from 1 to 31: with 0 the right shift would be by 32 bits, which is undefined. The
// callers use 16, 12, 8 and 7.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One ChaCha quarter round on four words of the state. Each step uses the words the step before
// has just changed, so the order of the additions, XORs and rotations is part of the result.
void quarter(uint32_t *x, int a, int b, int c, int d)
{
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

// The output depends on slot and the fixed key alone, so sealing and opening produce the same 64
// bytes. One block covers the 64-byte password exactly, which is why the block counter can stay 0;
// a longer password would need further blocks.
void keystream(uint32_t slot, uint8_t out[64])
{
    uint32_t in[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    memcpy(&in[4], kSealKey, sizeof(kSealKey));
    in[12] = 0;
    in[13] = slot;
    // The slot is the index in the flattened context array: SIM 1, context 2 gives 1 * 8 + 2 = 10.
    // Changing AT_CFG_CID_COUNT would shift the slots of the second SIM, and its stored passwords
    // would no longer open correctly.
    in[14] = 0x41544346u; // "ATCF": this use of the key only
    in[15] = 0;
    uint32_t x[16];
    memcpy(x, in, sizeof(x));
    // Ten passes of two rounds make the 20 rounds: the first line works on the columns of the 4x4
    // state, the second on its diagonals.
    for (int i = 0; i < 10; i++) {
        quarter(x, 0, 4, 8, 12), quarter(x, 1, 5, 9, 13), quarter(x, 2, 6, 10, 14), quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15), quarter(x, 1, 6, 11, 12), quarter(x, 2, 7, 8, 13), quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; i++) {
        // Adding the input back is what keeps the block from being run backwards, as the rounds
        // alone can be inverted.
        uint32_t w = x[i] + in[i];
        // Bytes go out lowest first by shifting, so a word 0x11223344 gives 44 33 22 11 whatever
        // the byte order of the processor.
        out[4 * i] = uint8_t(w), out[4 * i + 1] = uint8_t(w >> 8), out[4 * i + 2] = uint8_t(w >> 16),
                out[4 * i + 3] = uint8_t(w >> 24);
    }
}

// Carries the context's position to the callback, which gets no element index from the protobuf
// library. Both pointers in this pair of structs are borrowed from the settings record being
// coded.
struct PasswordEnc {
    const uint8_t *plain;
    uint32_t slot;
};
struct PasswordDec {
    uint8_t *plain;
    uint32_t slot;
};

// The library encodes a submessage once to measure it and once to write it, so this callback runs
// more than once per password. It must give the same bytes each time, which the position-based
// keystream ensures.
bool encPassword(pb_ostream_t *stream, const pb_field_t *field, void *const *arg)
{
    const auto *p = static_cast<const PasswordEnc *>(*arg);
    uint8_t sealed[AT_CFG_PASSWORD_SEALED_SIZE];
    atCfgPasswordSeal(p->plain, p->slot, sealed);
    // A callback field has to write its own tag; pb_encode_string then adds the length and the 68
    // bytes.
    return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, sealed, sizeof(sealed));
}

bool decPassword(pb_istream_t *stream, const pb_field_t *, void **arg)
{
    auto *p = static_cast<PasswordDec *>(*arg);
    // For a callback field the library hands over a stream limited to that field, so bytes_left is
    // the stored length. It is checked before the read because it comes from the file and stored
    // has room for 68 bytes.
    size_t len = stream->bytes_left;
    if (len > AT_CFG_PASSWORD_SEALED_SIZE)
        return false;
    uint8_t stored[AT_CFG_PASSWORD_SEALED_SIZE];
    if (!pb_read(stream, stored, len))
        return false;
    // A false result fails the context record and with it the whole auto-save message.
    return atCfgPasswordOpen(stored, len, p->slot, p->plain);
}

// ---- the SIM record of the profile ----
bool simProfileEncode(pb_ostream_t *stream, const atSimSetting_t *src)
{
    pbAtSimProfileCfg m = pbAtSimProfileCfg_init_zero;
    SIM_PROFILE_FIELDS(ENC_OPT)
    return pb_encode_submessage(stream, pbAtSimProfileCfg_fields, &m);
}

bool simProfileDecode(pb_istream_t *stream, atSimSetting_t *dst)
{
    // Scalars land in m first, so a SIM record with one bad value changes nothing of that SIM. An
    // earlier record may already be applied: if SIM 1 has creg 300, SIM 0 has its new values when
    // the decode fails.
    pbAtSimProfileCfg m = pbAtSimProfileCfg_init_zero;
    if (!pb_decode(stream, pbAtSimProfileCfg_fields, &m))
        return false;
    bool ok = true;
    SIM_PROFILE_FIELDS(CHECK_OPT)
    if (!ok)
        return false;
    SIM_PROFILE_FIELDS(APPLY_OPT)
    return true;
}

} // namespace

extern "C" {

// sealed needs room for 68 bytes and plain must hold 64. All 64 are processed whatever
// nPasswordSize says, so the stored field has the same length for a short password as for a long
// one.
void atCfgPasswordSeal(const uint8_t *plain, uint32_t slot, uint8_t *sealed)
{
    uint8_t ks[64];
    keystream(slot, ks);
    memcpy(sealed, kSealMarker, sizeof(kSealMarker));
    for (int i = 0; i < AT_CFG_PASSWORD_SIZE; i++)
        sealed[4 + i] = plain[i] ^ ks[i];
}

bool atCfgPasswordOpen(const uint8_t *stored, size_t len, uint32_t slot, uint8_t *plain)
{
    // Length and marker must both match. A 64-byte plain password that happens to begin with the
    // marker is still read as plain, and 68 bytes with another marker fall through to the refusal
    // below, as do 65 to 67 bytes.
    if (len == AT_CFG_PASSWORD_SEALED_SIZE && memcmp(stored, kSealMarker, sizeof(kSealMarker)) == 0) {
        uint8_t ks[64];
        keystream(slot, ks);
        for (int i = 0; i < AT_CFG_PASSWORD_SIZE; i++)
            plain[i] = stored[4 + i] ^ ks[i];
        return true;
    }
    // A file from before the protection: the password in the clear, filling
    // the start of the array like any shorter byte field.
    if (len <= AT_CFG_PASSWORD_SIZE) {
        // Only len bytes are written: a 6-byte password replaces bytes 0 to 5, and the rest of the
        // array keeps what it held.
        memcpy(plain, stored, len);
        return true;
    }
    return false;
}

bool atCfgSimProfileEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx)
{
    return simProfileEncode(stream, static_cast<const atSimSetting_t *>(param->data) + idx);
}

bool atCfgSimProfileDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx)
{
    // idx is used without a check here, so the caller must keep it below the count given to
    // decArray.
    return simProfileDecode(stream, static_cast<atSimSetting_t *>(param->data) + idx);
}

bool atCfgJammingSettingEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx)
{
    const auto *src = static_cast<const atJammingDetectSetting_t *>(param->data) + idx;
    pbAtJammingDetectCfg m = pbAtJammingDetectCfg_init_zero;
    // Only the unsigned members go through ENC_OPT. The thresholds are widened to int32_t first so
    // that the sign fills the upper bits: -40 becomes 0xFFFFFFD8.
    JAMMING_FIELDS(ENC_OPT)
    // Signed thresholds as their 32-bit two's-complement value.
#define ENC_TWOS(f, member) m.has_##f = true, m.f = static_cast<uint32_t>(static_cast<int32_t>(src->member));
    JAMMING_SIGNED_FIELDS(ENC_TWOS)
#undef ENC_TWOS
    return pb_encode_submessage(stream, pbAtJammingDetectCfg_fields, &m);
}

bool atCfgJammingDetectDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx)
{
    auto *dst = static_cast<atJammingDetectSetting_t *>(param->data) + idx;
    pbAtJammingDetectCfg m = pbAtJammingDetectCfg_init_zero;
    if (!pb_decode(stream, pbAtJammingDetectCfg_fields, &m))
        return false;
    bool ok = true;
    JAMMING_FIELDS(CHECK_OPT)
    if (!ok)
        return false;
    // The thresholds below skip the range check, because a negative one would fail it. Keeping the
    // low 16 bits restores the number: 0xFFFFFF97 becomes 0xFF97, which is -105.
    JAMMING_FIELDS(APPLY_OPT)
    // The thresholds are cut back to their 16 bits by design.
#define APPLY_TWOS(f, member)                                                                                         \
    if (m.has_##f)                                                                                                    \
        dst->member = static_cast<int16_t>(static_cast<uint16_t>(m.f));
    JAMMING_SIGNED_FIELDS(APPLY_TWOS)
#undef APPLY_TWOS
    return true;
}

bool atCfgCidInfoEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx)
{
    const auto *src = static_cast<const AT_Gprs_CidInfo *>(param->data) + idx;
    pbAtCidInfoCfg m = pbAtCidInfoCfg_init_zero;
    CID_FIELDS(ENC_OPT)
    pbStringEncodeParam_t state, apn, addr, user, oper;
    // The arrays are passed at their full size rather than at nApnSize and the like; those lengths
    // are separate fields in CID_FIELDS, and a reader needs both.
    encBytes(m.uStateStr, state, src->uStateStr, sizeof(src->uStateStr));
    encBytes(m.pApn, apn, src->pApn, sizeof(src->pApn));
    encBytes(m.pPdpAddr, addr, src->pPdpAddr, sizeof(src->pPdpAddr));
    encBytes(m.uaUsername, user, src->uaUsername, sizeof(src->uaUsername));
    encBytes(m.szOperatorName, oper, src->szOperatorName, sizeof(src->szOperatorName));
    // pw has to stay in scope until pb_encode_submessage returns, since the message holds only its
    // address.
    PasswordEnc pw = {src->uaPassword, idx};
    m.uaPassword.funcs.encode = encPassword;
    m.uaPassword.arg = &pw;
    return pb_encode_submessage(stream, pbAtCidInfoCfg_fields, &m);
}

bool atCfgCidInfoDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx)
{
    auto *dst = static_cast<AT_Gprs_CidInfo *>(param->data) + idx;
    pbAtCidInfoCfg m = pbAtCidInfoCfg_init_zero;
    pbStringDecodeParam_t state, apn, addr, user, oper;
    decBytes(m.uStateStr, state, dst->uStateStr, sizeof(dst->uStateStr));
    decBytes(m.pApn, apn, dst->pApn, sizeof(dst->pApn));
    decBytes(m.pPdpAddr, addr, dst->pPdpAddr, sizeof(dst->pPdpAddr));
    decBytes(m.uaUsername, user, dst->uaUsername, sizeof(dst->uaUsername));
    decBytes(m.szOperatorName, oper, dst->szOperatorName, sizeof(dst->szOperatorName));
    // idx must be the position used when encoding. A record read back at another position would
    // get a different keystream and so a wrong password.
    PasswordDec pw = {dst->uaPassword, idx};
    m.uaPassword.funcs.decode = decPassword;
    m.uaPassword.arg = &pw;
    // By the time this returns, the byte arrays and the password are already in dst; the checks
    // that follow hold back only the scalar fields.
    if (!pb_decode(stream, pbAtCidInfoCfg_fields, &m))
        return false;
    bool ok = true;
    CID_FIELDS(CHECK_OPT)
    if (!ok)
        return false;
    CID_FIELDS(APPLY_OPT)
    return true;
}

bool atCfgSimAutoSaveEncode(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx)
{
    const auto *src = static_cast<const atSimSetting_t *>(param->data) + idx;
    pbAtSimAutoSaveCfg m = pbAtSimAutoSaveCfg_init_zero;
    SIM_AUTOSAVE_FIELDS(ENC_OPT)
    pbStringEncodeParam_t cops, cpol;
    // The operator codes have no range check: they are raw 6-byte arrays, copied by the callbacks
    // rather than through SIM_AUTOSAVE_FIELDS.
    encBytes(m.cops_oper, cops, src->cops_oper, sizeof(src->cops_oper));
    encBytes(m.cpol_oper, cpol, src->cpol_oper, sizeof(src->cpol_oper));
    return pb_encode_submessage(stream, pbAtSimAutoSaveCfg_fields, &m);
}

bool atCfgSimAutoSaveDecode(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx)
{
    auto *dst = static_cast<atSimSetting_t *>(param->data) + idx;
    pbAtSimAutoSaveCfg m = pbAtSimAutoSaveCfg_init_zero;
    pbStringDecodeParam_t cops, cpol;
    decBytes(m.cops_oper, cops, dst->cops_oper, sizeof(dst->cops_oper));
    decBytes(m.cpol_oper, cpol, dst->cpol_oper, sizeof(dst->cpol_oper));
    if (!pb_decode(stream, pbAtSimAutoSaveCfg_fields, &m))
        return false;
    bool ok = true;
    SIM_AUTOSAVE_FIELDS(CHECK_OPT)
    if (!ok)
        return false;
    SIM_AUTOSAVE_FIELDS(APPLY_OPT)
    return true;
}

// ---- whole messages ----

int atCfgGlobalEncode(const atSetting_t *src, void *buf, unsigned size)
{
    // storeFile treats any result of 0 or less as a failure, so -1 here ends in a save reported as
    // failed and no file written.
    if (src == nullptr)
        return -1;
    pbAtGlobalCfg m = pbAtGlobalCfg_init_zero;
    m.profile = src->profile;
    return encodeTo(pbAtGlobalCfg_fields, &m, buf, size);
}

bool atCfgGlobalDecode(atSetting_t *dst, const void *buf, unsigned size)
{
    if (dst == nullptr)
        return false;
    pbAtGlobalCfg m = pbAtGlobalCfg_init_zero;
    // The value is looked at only after a successful decode. Here it needs only to fit a byte: a
    // stored 7 is accepted, and atCfgInit then falls back to profile 0 because only 0 and 1 exist.
    if (!decodeBuffer(pbAtGlobalCfg_fields, &m, buf, size) || !fits(dst->profile, m.profile))
        return false;
    put(dst->profile, m.profile);
    return true;
}

// The same message serves the AT&W profile file and the copy kept across PSM sleep, so a field
// added to its lists appears in both.
int atCfgProfileEncode(const atSetting_t *src, void *buf, unsigned size)
{
    if (src == nullptr)
        return -1;
    pbAtProfileCfg m = pbAtProfileCfg_init_zero;
    pbArrayEncodeParam_t sims;
    encArray(m.sim, sims, src->sim, AT_CFG_SIM_COUNT, atCfgSimProfileEncode);
    PROFILE_REQUIRED_FIELDS(ENC_REQ)
    PROFILE_FIELDS(ENC_OPT)
    pbStringEncodeParam_t vsim, cireg;
    // virtual_sim_card is also in the auto-save message. atCfgInit loads the profile first and the
    // auto-save file second, so the auto-saved value wins at a normal start; after PSM sleep the
    // profile-format copy is applied last and wins instead.
    encBytes(m.virtual_sim_card, vsim, src->virtual_sim_card, sizeof(src->virtual_sim_card));
    encBytes(m.cireg, cireg, src->cireg, sizeof(src->cireg));
    return encodeTo(pbAtProfileCfg_fields, &m, buf, size);
}

bool atCfgProfileDecode(atSetting_t *dst, const void *buf, unsigned size)
{
    if (dst == nullptr)
        return false;
    pbAtProfileCfg m = pbAtProfileCfg_init_zero;
    pbArrayDecodeParam_t sims;
    // Callbacks are set after the zero initialiser, which would clear them, and before the decode,
    // which calls them as it meets the fields.
    decArray(m.sim, sims, dst->sim, AT_CFG_SIM_COUNT, atCfgSimProfileDecode);
    pbStringDecodeParam_t vsim, cireg;
    decBytes(m.virtual_sim_card, vsim, dst->virtual_sim_card, sizeof(dst->virtual_sim_card));
    decBytes(m.cireg, cireg, dst->cireg, sizeof(dst->cireg));
    if (!decodeBuffer(pbAtProfileCfg_fields, &m, buf, size))
        return false;
    bool ok = true;
    // Both lists are checked before either is applied: a good ifc_rx next to an s3 of 300 leaves
    // both settings as they were.
    PROFILE_REQUIRED_FIELDS(CHECK_REQ)
    PROFILE_FIELDS(CHECK_OPT)
    if (!ok) {
        OSI_LOGE("atcfg: profile value out of range");
        return false;
    }
    PROFILE_REQUIRED_FIELDS(APPLY_REQ)
    PROFILE_FIELDS(APPLY_OPT)
    return true;
}

int atCfgAutoSaveEncode(const atSetting_t *src, void *buf, unsigned size)
{
    if (src == nullptr)
        return -1;
    pbAtAutoSaveCfg m = pbAtAutoSaveCfg_init_zero;
    pbArrayEncodeParam_t sims, cids, jamming;
    encArray(m.sim, sims, src->sim, AT_CFG_SIM_COUNT, atCfgSimAutoSaveEncode);
    // The two-dimensional table is passed as one run of 2 * 8 = 16 records, so the index that
    // reaches the coder covers SIM and context together. The decoder must flatten it in the same
    // way.
    encArray(m.g_staAtGprsCidInfo, cids, &src->g_staAtGprsCidInfo[0][0], AT_CFG_SIM_COUNT * AT_CFG_CID_COUNT,
             atCfgCidInfoEncode);
    encArray(m.jammingDetectSetting, jamming, src->jammingDetectSetting, AT_CFG_SIM_COUNT,
             atCfgJammingSettingEncode);
    AUTOSAVE_FIELDS(ENC_OPT)
    AUTOSAVE_SIGNED_FIELDS(ENC_SIGNED)
    pbStringEncodeParam_t vsim, cls, band;
    encBytes(m.virtual_sim_card, vsim, src->virtual_sim_card, sizeof(src->virtual_sim_card));
    encBytes(m.CgClassType, cls, src->CgClassType, sizeof(src->CgClassType));
    encBytes(m.nLockedFrequencyBand, band, src->nLockedFrequencyBand, sizeof(src->nLockedFrequencyBand));
    return encodeTo(pbAtAutoSaveCfg_fields, &m, buf, size);
}

bool atCfgAutoSaveDecode(atSetting_t *dst, const void *buf, unsigned size)
{
    if (dst == nullptr)
        return false;
    pbAtAutoSaveCfg m = pbAtAutoSaveCfg_init_zero;
    pbArrayDecodeParam_t sims, cids, jamming;
    decArray(m.sim, sims, dst->sim, AT_CFG_SIM_COUNT, atCfgSimAutoSaveDecode);
    // Context records are decoded in place, one after another. If the sixth is damaged, the first
    // five are already in dst, so callers that need all or nothing must pass a scratch copy.
    decArray(m.g_staAtGprsCidInfo, cids, &dst->g_staAtGprsCidInfo[0][0], AT_CFG_SIM_COUNT * AT_CFG_CID_COUNT,
             atCfgCidInfoDecode);
    decArray(m.jammingDetectSetting, jamming, dst->jammingDetectSetting, AT_CFG_SIM_COUNT,
             atCfgJammingDetectDecode);
    pbStringDecodeParam_t vsim, cls, band;
    decBytes(m.virtual_sim_card, vsim, dst->virtual_sim_card, sizeof(dst->virtual_sim_card));
    decBytes(m.CgClassType, cls, dst->CgClassType, sizeof(dst->CgClassType));
    decBytes(m.nLockedFrequencyBand, band, dst->nLockedFrequencyBand, sizeof(dst->nLockedFrequencyBand));
    if (!decodeBuffer(pbAtAutoSaveCfg_fields, &m, buf, size))
        return false;
    bool ok = true;
    // Unsigned and signed fields share one verdict, so a timezone of 200, above the int8_t limit
    // of 127, also holds back pm2idletime and the others.
    AUTOSAVE_FIELDS(CHECK_OPT)
    AUTOSAVE_SIGNED_FIELDS(CHECK_SIGNED)
    if (!ok) {
        OSI_LOGE("atcfg: auto-save value out of range");
        return false;
    }
    AUTOSAVE_FIELDS(APPLY_OPT)
    AUTOSAVE_SIGNED_FIELDS(APPLY_SIGNED)
    return true;
}

} // extern "C"
