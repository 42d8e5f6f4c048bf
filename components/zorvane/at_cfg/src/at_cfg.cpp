// The AT settings store: live, saved and default settings, the global,
// profile and auto-save files, and the live copy kept across PSM sleep.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'C', 'F')

#include "at_cfg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "osi_pm.h"
#include "osi_trace.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"
#include "zorv_at.h"

// Part of the AT command set, linked when that part is; PSM entry still
// stores the settings without it.
extern "C" int at_NotifyEnterPsm(void) __attribute__((weak));

namespace {

constexpr atSetting_t makeDefaults()
{
    atSetting_t s{};
    s.profile = 0;
    s.icf_format = 3; // 8N1
    s.icf_parity = 0;
    s.ipr = 115200;
    s.vtd = 1;
    s.csdf_mode = 1;
    s.csdf_auxmode = 1;
    s.gprsAuto = 3;
    s.tempStorage = 1;
    s.chsetting = {true, true, false, 4, false, 13, 10, 8, 1, 1, 2};
    for (atSimSetting_t &sim : s.sim) {
        sim.cgauto = 3;
        sim.cpms_mem1 = sim.cpms_mem2 = sim.cpms_mem3 = 1;
        sim.cnmi_mode = 2;
        sim.cnmi_mt = 1;
        sim.cind_message = 1;
        sim.cops_act = 7;
        sim.flight_mode = 1;
        sim.cfgNvFlag = 255;
    }
    s.g_staAtGprsCidInfo[0][0].uCid = 1;
    s.g_staAtGprsCidInfo[0][0].nAuthProt = 1;
    s.mcuNotifySleepDelayMs = 120;
    s.csta = 129;
    s.poc_user_sim = 255;
    s.concatMsg = 1;
    s.usr_ipr = 115200;
    for (atJammingDetectSetting_t &j : s.jammingDetectSetting)
        j = {0, 3, 3, -40, -105, -15, 80, 3, 5};
    s.pm2idletime = 20000;
    s.nLockedFrequencyBand[0] = s.nLockedFrequencyBand[1] = 255;
    s.loc.bGnssColdTimer = true;
    s.loc.start_mode = 1;
    s.loc.satellite_type = 1;
    s.loc.coexist_lte_gnss = 1;
    s.loc.lte_sleep = 3;
    s.loc.output_format = 63;
    s.loc.r_mode = 1;
    s.loc.time_interval = 1;
    s.usr_icf_format = 3;
    s.smc_count = 2;
    s.smr_count = 2;
    s.bUseISIM = 1;
    s.npsmr_setting = 1;
    return s;
}

// Largest settings file this store reads: the auto-save message with every
// context field at full length is about 6.5 KB. A bigger size is damage and
// must not size a heap buffer.
constexpr int kFileMax = 8192;

bool isPsmRestore()
{
    osiBootMode_t mode = osiGetBootMode();
    return mode == OSI_BOOTMODE_PSM_RESTORE || mode == OSI_BOOTMODE_OPENCPU_PSM_RESTORE;
}

void profileName(char *name, size_t size, unsigned profile) { snprintf(name, size, AT_CFG_PROFILE_FILE_FMT, profile); }

// The serial settings and time zone that AT&F and ATZ leave on the running
// system.
struct Kept {
    uint32_t ipr;
    uint8_t ifc_rx, ifc_tx, icf_format, icf_parity;
    int8_t timezone;
    uint8_t timezone_dst;
};

Kept keep(const atSetting_t &s) { return {s.ipr, s.ifc_rx, s.ifc_tx, s.icf_format, s.icf_parity, s.timezone, s.timezone_dst}; }

void restore(atSetting_t &s, const Kept &k)
{
    s.ipr = k.ipr;
    s.ifc_rx = k.ifc_rx;
    s.ifc_tx = k.ifc_tx;
    s.icf_format = k.icf_format;
    s.icf_parity = k.icf_parity;
    s.timezone = k.timezone;
    s.timezone_dst = k.timezone_dst;
}

using Decoder = bool (*)(atSetting_t *, const void *, unsigned);
using Encoder = int (*)(const atSetting_t *, void *, unsigned);

enum class Load {
    Absent,  // no file, or an empty one: nothing to load
    Loaded,  // decoded and applied whole
    Damaged, // there, but unreadable or undecodable: nothing applied
};

// A record is there in one of its permitted forms (plain or compressed),
// even when it cannot be read back.
bool recordExists(const char *name, bool compressed)
{
    if (vfs_sfile_size(name) > 0)
        return true;
    char lz4[64];
    return compressed && snprintf(lz4, sizeof(lz4), "%s%s", name, COMP_SFILE_SUFFIX) < int(sizeof(lz4)) &&
           vfs_sfile_size(lz4) > 0;
}

// Decodes `size` bytes over a scratch copy of `dst` and commits it only when
// the whole message decoded: a damaged file never leaves half of its values
// in the settings.
bool decodeWhole(Decoder decode, atSetting_t *dst, const void *buf, unsigned size)
{
    auto *scratch = static_cast<atSetting_t *>(malloc(sizeof(atSetting_t)));
    if (scratch == nullptr)
        return false;
    *scratch = *dst;
    bool ok = decode(scratch, buf, size);
    if (ok)
        *dst = *scratch;
    free(scratch);
    return ok;
}

// Reads a whole settings file (`size` from the file system) and decodes it
// over `dst`.
Load loadFile(const char *name, bool compressed, Decoder decode, atSetting_t *dst)
{
    int size = compressed ? compSfileRead(name, nullptr, 0, AT_CFG_COMP_OPTION) : (int)vfs_sfile_size(name);
    if (size <= 0) {
        if (size < 0 && recordExists(name, compressed)) {
            OSI_LOGE("atcfg: %s cannot be read", name);
            return Load::Damaged;
        }
        return Load::Absent;
    }
    if (size > kFileMax) {
        OSI_LOGE("atcfg: %s of %d bytes refused", name, size);
        return Load::Damaged;
    }
    auto *buf = static_cast<uint8_t *>(malloc((size_t)size));
    if (buf == nullptr)
        return Load::Damaged;
    int got = compressed ? compSfileRead(name, buf, size, AT_CFG_COMP_OPTION)
                         : (int)vfs_sfile_read(name, buf, (size_t)size);
    Load result = Load::Damaged;
    if (got != size)
        OSI_LOGE("atcfg: %s size mismatch %d/%d", name, got, size);
    else if (!decodeWhole(decode, dst, buf, (unsigned)size))
        OSI_LOGE("atcfg: %s of %d bytes does not decode", name, size);
    else
        result = Load::Loaded;
    free(buf);
    return result;
}

// Encodes `src` and writes the whole message. False on encoding, memory or
// write failure: a setting that did not reach the file is not reported as
// stored.
bool storeFile(const char *name, bool compressed, Encoder encode, const atSetting_t *src)
{
    int size = encode(src, nullptr, 0);
    if (size <= 0)
        return false;
    auto *buf = static_cast<uint8_t *>(malloc((size_t)size));
    if (buf == nullptr)
        return false;
    bool ok = false;
    if (encode(src, buf, (unsigned)size) == size) {
        int written = compressed ? compSfileWrite(name, buf, size, AT_CFG_COMP_OPTION)
                                 : (int)vfs_sfile_write(name, buf, (size_t)size);
        ok = written == size;
        if (!ok)
            OSI_LOGE("atcfg: write %s size %d written %d", name, size, written);
    }
    free(buf);
    return ok;
}

Load loadProfile(unsigned profile, atSetting_t *dst)
{
    char name[32];
    profileName(name, sizeof(name), profile);
    Load result = loadFile(name, true, atCfgProfileDecode, dst);
    if (result != Load::Loaded)
        OSI_LOGI("atcfg: profile %u not loaded", profile);
    return result;
}

// The engine reads these for every line and result of every channel.
void liveSettingProvider(struct zv_dispatch *, zorv_at_live_setting_t *out)
{
    const atChannelSetting_t &ch = gAtSetting.chsetting;
    out->s3 = ch.s3;
    out->s4 = ch.s4;
    out->s5 = ch.s5;
    out->ate = ch.ate;
    out->atv = ch.atv;
    out->atq = ch.atq;
    out->cmee = ch.cmee;
}

void onShutdown(void *, osiShutdownMode_t mode)
{
    if (mode != OSI_SHUTDOWN_PSM_SLEEP && mode != OSI_SHUTDOWN_OPENCPU_PSM_SLEEP)
        return;
    if (at_NotifyEnterPsm != nullptr)
        at_NotifyEnterPsm();
    int size = atCfgProfileEncode(&gAtSetting, nullptr, 0);
    if (size <= 0)
        return;
    auto *buf = static_cast<uint8_t *>(malloc((size_t)size));
    if (buf == nullptr)
        return;
    if (atCfgProfileEncode(&gAtSetting, buf, (unsigned)size) == size)
        osiPsmDataSave(OSI_PSMDATA_OWNER_AT, buf, (uint32_t)size);
    free(buf);
}

void restoreFromPsm()
{
    int size = osiPsmDataRestore(OSI_PSMDATA_OWNER_AT, nullptr, 0);
    if (size <= 0) {
        OSI_LOGE("atcfg: no PSM settings (%d)", size);
        return;
    }
    auto *buf = static_cast<uint8_t *>(malloc((size_t)size));
    if (buf == nullptr)
        return;
    if (osiPsmDataRestore(OSI_PSMDATA_OWNER_AT, buf, (uint32_t)size) != size ||
        !decodeWhole(atCfgProfileDecode, &gAtSetting, buf, (unsigned)size))
        OSI_LOGE("atcfg: PSM settings of %d bytes not restored", size);
    free(buf);
}

void normaliseChannel(atChannelSetting_t &ch)
{
    // Bytes copied in from outside may hold any value; a bool holds 0 or 1.
    uint8_t raw[sizeof(atChannelSetting_t)];
    memcpy(raw, &ch, sizeof(raw));
    const size_t bools[] = {offsetof(atChannelSetting_t, atv), offsetof(atChannelSetting_t, ate),
                            offsetof(atChannelSetting_t, atq), offsetof(atChannelSetting_t, crc)};
    for (size_t off : bools)
        raw[off] = raw[off] != 0;
    memcpy(&ch, raw, sizeof(raw));
}

} // namespace

constinit atSetting_t gAtSetting = makeDefaults();
constinit atSetting_t gAtSettingSave = makeDefaults();
constinit const atSetting_t gAtDefaultSetting = makeDefaults();

extern "C" {

void atCfgInit(void)
{
    gAtSetting = gAtDefaultSetting;
    gAtSettingSave = gAtDefaultSetting;

    vfs_sfile_init(AT_CFG_GLOBAL_FILE);
    if (loadFile(AT_CFG_GLOBAL_FILE, false, atCfgGlobalDecode, &gAtSetting) != Load::Loaded)
        OSI_LOGI("atcfg: no global settings");
    if (gAtSetting.profile >= AT_CFG_PROFILE_COUNT)
        gAtSetting.profile = 0;

    loadProfile(gAtSetting.profile, &gAtSetting);
    if (!isPsmRestore())
        gAtSetting.NWClockUpdate = 0;
    if (loadFile(AT_CFG_AUTOSAVE_FILE, true, atCfgAutoSaveDecode, &gAtSetting) != Load::Loaded)
        OSI_LOGI("atcfg: no auto-save settings");

    // Registration state never carries over a restart.
    for (atSimSetting_t &sim : gAtSetting.sim) {
        sim.cops_format = 0;
        sim.cops_mode = 0;
        memset(sim.cops_oper, 0, sizeof(sim.cops_oper));
        sim.cops_act = 7;
        sim.flight_mode = 1;
    }
    gAtSetting.csclk = 0;
    gAtSettingSave = gAtSetting;

    if (isPsmRestore())
        restoreFromPsm();
    osiRegisterShutdownCallback(onShutdown, nullptr);
    zorv_at_set_setting_provider(liveSettingProvider);
}

bool atCfgSave(uint8_t profile, const atChannelSetting_t *chsetting)
{
    if (profile >= AT_CFG_PROFILE_COUNT)
        return false;
    if (chsetting != nullptr) {
        gAtSetting.chsetting = *chsetting;
        gAtSettingSave.chsetting = *chsetting;
    }
    char name[32];
    profileName(name, sizeof(name), profile);
    if (!storeFile(name, true, atCfgProfileEncode, &gAtSettingSave)) {
        OSI_LOGE("atcfg: profile %d not saved", profile);
        return false;
    }
    return true;
}

bool atCfgAutoSave(void) { return storeFile(AT_CFG_AUTOSAVE_FILE, true, atCfgAutoSaveEncode, &gAtSetting); }

bool atCfgGlobalSave(void) { return storeFile(AT_CFG_GLOBAL_FILE, false, atCfgGlobalEncode, &gAtSetting); }

bool atCfgResetFactory(atChannelSetting_t *chsetting)
{
    Kept saved = keep(gAtSettingSave);
    Kept live = keep(gAtSetting);
    gAtSettingSave = gAtDefaultSetting;
    restore(gAtSettingSave, saved);
    gAtSetting = gAtSettingSave;
    restore(gAtSetting, live);
    atChannelSetting_t ch = gAtSetting.chsetting;
    zorv_at_set_all_chsetting(ZORV_CHSETTING_CHSETTING, &ch, sizeof(ch));
    if (chsetting != nullptr)
        *chsetting = gAtSetting.chsetting;
    return true;
}

bool atCfgResetProfile(uint8_t profile, atChannelSetting_t *chsetting)
{
    if (profile >= AT_CFG_PROFILE_COUNT)
        return false;
    Kept live = keep(gAtSetting);
    // A profile that is there but cannot be loaded is reported, and the
    // settings stay as they were; no profile at all loads nothing.
    if (loadProfile(profile, &gAtSetting) == Load::Damaged)
        return false;
    gAtSettingSave = gAtSetting;
    restore(gAtSetting, live);
    if (chsetting != nullptr)
        *chsetting = gAtSetting.chsetting;
    return true;
}

atChannelSetting_t *zorv_at_get_chsetting(void) { return &gAtSetting.chsetting; }

void zorv_at_set_all_chsetting(zorv_at_chsetting_e type, const void *data, int len)
{
    if (data == nullptr || len <= 0) {
        OSI_LOGE("%p %d param null", (void *)OSI_CALLER_ADDRESS(), __LINE__);
        return;
    }
    atChannelSetting_t &ch = gAtSetting.chsetting;
    void *field;
    size_t size = 1;
    switch (type) {
    case ZORV_CHSETTING_CRC: field = &ch.crc; break;
    case ZORV_CHSETTING_CHSETTING: field = &ch, size = sizeof(ch); break;
    case ZORV_CHSETTING_CMEE: field = &ch.cmee; break;
    case ZORV_CHSETTING_ATE: field = &ch.ate; break;
    case ZORV_CHSETTING_ATV: field = &ch.atv; break;
    case ZORV_CHSETTING_ATQ: field = &ch.atq; break;
    case ZORV_CHSETTING_ATX: field = &ch.atx; break;
    case ZORV_CHSETTING_S3: field = &ch.s3; break;
    case ZORV_CHSETTING_S4: field = &ch.s4; break;
    case ZORV_CHSETTING_S5: field = &ch.s5; break;
    case ZORV_CHSETTING_ANDD: field = &ch.andd; break;
    case ZORV_CHSETTING_ANDC: field = &ch.andc; break;
    default: return;
    }
    // Never more than the field: a longer copy would run into its neighbours.
    if ((size_t)len > size)
        OSI_LOGE("%p %d chsetting %d: %d bytes for a field of %d", (void *)OSI_CALLER_ADDRESS(), __LINE__, type, len,
                 (int)size);
    memcpy(field, data, (size_t)len < size ? (size_t)len : size);
    normaliseChannel(ch);
}

} // extern "C"
