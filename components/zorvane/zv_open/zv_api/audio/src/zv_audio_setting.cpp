/* The audio family's settings: volume maps, paths, the settings record and
 * its file, the tone gain, external amplifiers, gain calibration through
 * the modem's codec calibration and the headset state. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'U', 'S')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio_device.h"
#include "cfw_rpc_api.h"
#include "drv_pmic_intr.h"
#include "osi_api.h"
#include "vfs.h"
#include "zv_audio.h"
#include "zv_uac.h"
#include "zv_common.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The record is written to its file as a raw memory image, so a changed size or offset would
// misread records that are already stored.
static_assert(sizeof(zv_audio_nv_t) == 64, "the settings record is 64 bytes");
static_assert(offsetof(zv_audio_nv_t, notify_type) == 56, "notify_type at 56");
static_assert(offsetof(zv_audio_nv_t, iic_channel) == 60, "iic_channel at 60");

namespace {

// Used when the tone gain file is absent or shorter than the value.
constexpr uint32_t kDefaultToneGain = 8192;
constexpr unsigned kGainParamSize = 300;
constexpr unsigned kGainResultSize = 900;
// The layout of the codec's reply: the rows start after kGainHead characters, each row takes
// kGainRow characters, and kGainTable covers 16 rows.
constexpr unsigned kGainHead = 9;
constexpr unsigned kGainRow = 16;
constexpr unsigned kGainTable = 256;

zv_audio_nv_t gNv = {0, 0, {}, {}, 0, 1, {}};
osiMutex_t *g_NVLock = nullptr;
uint32_t gToneGain = kDefaultToneGain;

// The start flags remember which amplifier was switched on, since switching off goes by them and
// not by the path.
struct {
    bool spk_pa_start, rcv_pa_start;
    cb_on_speakerpa spk_pa_cb;
    cb_on_receiverpa rcv_pa_cb;
} ext_pa_info;

// A null lock means zv_aud_gain_init has not run yet.
struct {
    osiMutex_t *lock;
    bool calib_mode;
} gain_table;

AudOutputType_e gOutput = ZV_OUTPUT_RECEIVER;

/* Level 0..11 to the device's 0..100, and the device's ranges back. */
const uint8_t kLevelToVolume[12] = {0, 5, 15, 20, 25, 35, 40, 45, 55, 60, 65, 75};
// The lowest device volume that counts as each level. Each entry of kLevelToVolume lies in its own
// level's range, so a level that was set reads back unchanged: level 5 sets 35, which lies between
// 30 and 36. Keep this when changing either table.
const uint8_t kLevelFloor[12] = {0, 1, 10, 17, 24, 30, 37, 44, 50, 57, 64, 70};

// Copies the record under the lock and writes the copy after releasing it, so that readers do not
// wait for the file system. A short write counts as failure.
bool storeRecord()
{
    zv_audio_nv_t copy;
    osiMutexLock(g_NVLock);
    copy = gNv;
    osiMutexUnlock(g_NVLock);
    return vfs_sfile_write(ZV_AUDIO_NV_FILE, &copy, sizeof(copy)) == ssize_t(sizeof(copy));
}

void deviceExtPa(uint32_t outdev, bool on) { zv_ext_pa_ctrl(outdev, on ? 1 : 0); }
uint32_t devicePaType()
{
    int t = zv_aud_get_pa_type();
    return t < 0 ? 0 : uint32_t(t);
}
void deviceSampleRate(uint32_t rate)
{
    zv_audio_notify_handler(ZV_AUDIO_NOTIFY_SAMPRATE, &rate);
    /* The USB audio function reopens a call's paths at the new rate. */
    zorv_uac_notify_samprate();
}

// Any character that is not a hex digit counts as 0.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}
// Uses just the low four bits, so callers can pass a shifted value without masking it: 0x7F gives
// 'F'.
char hexChar(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

/* Reads the codec's table of one mode and path into `result` (text). */
int readGainTable(uint8_t mode, uint8_t path, uint8_t *param, uint8_t *result, bool *hasText)
{
    uint8_t code = 0, hasMsg = 0;
    param[0] = 0;
    // The 3 makes this a read, where writeGainTable passes 2. No parameter bytes are sent with it,
    // hence the length 0.
    CSW_SetAudioCodecCalibParam(&code, &hasMsg, result, mode, path, 3, param, 0);
    if (code != 0) {
        ZV_LOG("get param failed");
        return ZV_AUDIO_ACTION_FAIL;
    }
    *hasText = hasMsg != 0;
    return 0;
}

// `param` must hold the whole table of kGainTable characters. The codec's code is returned as it
// is, 0 for success, so that zv_set_icvolume_gain can decide on a second try.
uint8_t writeGainTable(uint8_t mode, uint8_t path, uint8_t *param, uint8_t *result)
{
    uint8_t code = 0, hasMsg = 0;
    CSW_SetAudioCodecCalibParam(&code, &hasMsg, result, mode, path, 2, param, uint16_t(kGainTable));
    return code;
}

} // namespace

extern "C" {

// Installs the device hooks, creates the lock and loads the stored values. A missing or short
// settings file gives -1, but the lock exists by then and the built-in defaults stay in force, so
// the getters and setters still work.
int zv_aud_nvm_init(void)
{
    static const audevHooks_t kHooks = {devicePaType, deviceExtPa, deviceSampleRate, nullptr, zorv_aud_data_arrive};
    audevSetHooks(&kHooks);
    g_NVLock = osiMutexCreate();
    if (g_NVLock == nullptr) {
        ZV_LOG("nv init fail");
        return -1;
    }
    uint32_t gain = 0;
    gToneGain = vfs_sfile_read(ZV_AUDIO_TONE_FILE, &gain, sizeof(gain)) == ssize_t(sizeof(gain)) ? gain
                                                                                                 : kDefaultToneGain;
    // Read into a local first, so that a short read cannot damage the defaults in gNv.
    zv_audio_nv_t nv;
    ssize_t got = vfs_sfile_read(ZV_AUDIO_NV_FILE, &nv, sizeof(nv));
    if (got != ssize_t(sizeof(nv)))
        return -1;
    gNv = nv;
    return 0;
}

uint32_t zv_aud_get_tone_gain(void) { return gToneGain; }

// `param` points to an int32_t for ZV_AUDIO_NV_NOTIFY_TYPE and to a uint8_t for the other types; a
// smaller variable would be read past its end. The new value takes effect in memory first, so it
// is in use even when storing it fails and -1 is returned.
int zv_aud_set_nvm(ZV_AUDIO_NV_E nv_type, void *param)
{
    if (int(nv_type) < 0 || nv_type > ZV_AUDIO_NV_IIC_CHANNEL || param == nullptr) {
        ZV_LOG("invalid param");
        return -1;
    }
    if (g_NVLock == nullptr) {
        ZV_LOG("nv not init");
        return -1;
    }
    osiMutexLock(g_NVLock);
    bool changed = true;
    switch (nv_type) {
    case ZV_AUDIO_NV_INTERNAL_PA: {
        uint8_t v = *static_cast<uint8_t *>(param);
        changed = v != gNv.interal_pa_type;
        if (changed)
            ZV_LOG("pa_type %d -> %d", gNv.interal_pa_type, v), gNv.interal_pa_type = v;
        break;
    }
    case ZV_AUDIO_NV_RING_TYPE: {
        uint8_t v = *static_cast<uint8_t *>(param);
        changed = v != gNv.ring_type;
        if (changed)
            ZV_LOG("ring_type %d -> %d", gNv.ring_type, v), gNv.ring_type = v;
        break;
    }
    case ZV_AUDIO_NV_NOTIFY_TYPE: {
        int32_t v = *static_cast<int32_t *>(param);
        changed = v != gNv.notify_type;
        if (changed)
            ZV_LOG("notify_type %d -> %d", int(gNv.notify_type), int(v)), gNv.notify_type = v;
        break;
    }
    default: {
        uint8_t v = *static_cast<uint8_t *>(param);
        changed = v != gNv.iic_channel;
        if (changed)
            ZV_LOG("iic_channel %d -> %d", gNv.iic_channel, v), gNv.iic_channel = v;
        break;
    }
    }
    osiMutexUnlock(g_NVLock);
    // An unchanged value causes no file write.
    if (!changed)
        return 0;
    return storeRecord() ? 0 : -1;
}

// Writes an int32_t for ZV_AUDIO_NV_NOTIFY_TYPE and a single byte for the other types, so the
// caller's variable must match. On failure it is left untouched.
int zv_aud_get_nvm(ZV_AUDIO_NV_E nv_type, void *param)
{
    if (int(nv_type) < 0 || nv_type > ZV_AUDIO_NV_IIC_CHANNEL || param == nullptr) {
        ZV_LOG("invalid param");
        return -1;
    }
    if (g_NVLock == nullptr) {
        ZV_LOG("nv not init");
        return -1;
    }
    osiMutexLock(g_NVLock);
    switch (nv_type) {
    case ZV_AUDIO_NV_INTERNAL_PA:
        *static_cast<uint8_t *>(param) = gNv.interal_pa_type;
        break;
    case ZV_AUDIO_NV_RING_TYPE:
        *static_cast<uint8_t *>(param) = gNv.ring_type;
        break;
    case ZV_AUDIO_NV_NOTIFY_TYPE:
        *static_cast<int32_t *>(param) = gNv.notify_type;
        break;
    default:
        *static_cast<uint8_t *>(param) = gNv.iic_channel;
        break;
    }
    osiMutexUnlock(g_NVLock);
    return 0;
}

int zv_aud_get_pa_type(void)
{
    uint8_t t = 0;
    // Before zv_aud_nvm_init has created the lock this fails, and the device hook then sees no
    // amplifier type.
    if (zv_aud_get_nvm(ZV_AUDIO_NV_INTERNAL_PA, &t) != 0)
        return ZV_AUD_SPKPA_TYPE_NONE;
    return t;
}

int zv_aud_set_ringtone_type(uint8_t type)
{
    if (type > ZV_AUD_RING_CUSTOMER_DEF || type == ZV_AUD_RING_NOKIA)
        return ZV_AUDIO_INVALID_PARAM;
    return zv_aud_set_nvm(ZV_AUDIO_NV_RING_TYPE, &type) == 0 ? ZV_AUDIO_SUCCESS : ZV_AUDIO_UNKNOWN_ERROR;
}

// A failed read also gives 0, so the caller cannot tell it from ring type 0.
uint8_t zv_aud_get_ringtone_type(void)
{
    uint8_t t = 0;
    return zv_aud_get_nvm(ZV_AUDIO_NV_RING_TYPE, &t) == 0 ? t : 0;
}

void zv_audio_notify_handler(ZV_AUDIO_NOTIFY_E, void *)
{
    if (g_NVLock == nullptr)
        return;
    osiMutexLock(g_NVLock);
    osiMutexUnlock(g_NVLock);
}

// Levels above 11 are treated as 11, so 20 gives 75. The result is 255 for a null pointer.
int zv_volume_to_dravik_vol(uint32_t volume, uint32_t *res)
{
    if (res == nullptr) {
        ZV_LOG("param invalid");
        return 255;
    }
    *res = kLevelToVolume[volume > AUDIOHAL_SPK_VOL_11 ? AUDIOHAL_SPK_VOL_11 : volume];
    return 0;
}

int tesmar_volume_to_zv_vol(uint32_t volume, uint32_t *res)
{
    if (res == nullptr) {
        ZV_LOG("param invalid");
        return 255;
    }
    uint32_t level = 0;
    // The floors rise, so the last one reached wins: 48 passes 44 but not 50 and gives level 7.
    // Anything from 70 up is level 11.
    for (uint32_t i = 0; i < 12; i++) {
        if (volume >= kLevelFloor[i])
            level = i;
    }
    *res = level;
    return 0;
}

// Takes a level from 0 to 11 and refuses higher ones instead of clamping. Level 5, for example,
// reaches the device as 35.
int zv_aud_set_volume(AudPlayType_e type, uint32_t volume)
{
    if ((type != ZV_AUDIO_PLAY_TYPE_LOCAL && type != ZV_AUDIO_PLAY_TYPE_VOICE) || volume > AUDIOHAL_SPK_VOL_11) {
        ZV_LOG("invalid param");
        return ZV_AUDIO_INVALID_PARAM;
    }
    uint32_t vol = 0;
    zv_volume_to_dravik_vol(volume, &vol);
    bool ok = type == ZV_AUDIO_PLAY_TYPE_LOCAL ? audevSetPlayVolume(vol) : audevSetVoiceVolume(vol);
    return ok ? ZV_AUDIO_SUCCESS : ZV_AUDIO_UNKNOWN_ERROR;
}

// Derived from the device's present volume and not from the last level set. Types other than local
// and voice give 0.
uint32_t zv_aud_get_volume(AudPlayType_e type)
{
    uint32_t level = 0;
    if (type == ZV_AUDIO_PLAY_TYPE_LOCAL)
        tesmar_volume_to_zv_vol(audevGetPlayVolume(), &level);
    else if (type == ZV_AUDIO_PLAY_TYPE_VOICE)
        tesmar_volume_to_zv_vol(audevGetVoiceVolume(), &level);
    return level;
}

int zv_set_volume(uint32_t vol)
{
    if (vol > AUDIOHAL_SPK_VOL_11) {
        ZV_LOG("invalid volume");
        return ZV_AUDIO_INVALID_PARAM;
    }
    return zv_aud_set_volume(ZV_AUDIO_PLAY_TYPE_LOCAL, vol);
}

uint32_t zv_get_volume(void) { return zv_aud_get_volume(ZV_AUDIO_PLAY_TYPE_LOCAL); }

int zv_aud_set_output_type(AudOutputType_e output_type)
{
    gOutput = output_type;
    return audevSetOutput(audevOutput_t(output_type)) ? ZV_AUDIO_SUCCESS : ZV_AUDIO_SET_PATH_FAIL;
}

int zv_aud_set_input_type(AudInputType_e input_type)
{
    return audevSetInput(audevInput_t(input_type)) ? ZV_AUDIO_SUCCESS : ZV_AUDIO_SET_PATH_FAIL;
}

// Switches the output first and then the input. If the input fails, the output stays switched, so
// after an error the path can be half changed.
static int presetPath(AudOutputType_e out, AudInputType_e in, const char *outFail, const char *inFail)
{
    if (zv_aud_set_output_type(out) != 0) {
        ZV_LOG("%s", outFail);
        return ZV_AUDIO_UNKNOWN_ERROR;
    }
    if (zv_aud_set_input_type(in) != 0) {
        ZV_LOG("%s", inFail);
        return ZV_AUDIO_UNKNOWN_ERROR;
    }
    return 0;
}

int zv_set_audio_path_speaker(void)
{
    return presetPath(ZV_OUTPUT_SPEAKER, ZV_INPUT_MAINMIC, "set speaker fail", "set main mic fail");
}

// The headset's microphone input depends on the model, so it comes from the model's configuration.
int zv_set_audio_path_earphone(void)
{
    return presetPath(ZV_OUTPUT_HEADPHONE, AudInputType_e(zv_model_diff_ctx.hp_input_type), "set headphone fail",
                      "set HPL fail");
}

int zv_set_audio_path_receiver(void)
{
    return presetPath(ZV_OUTPUT_RECEIVER, ZV_INPUT_MAINMIC, "set receiver fail", "set main mic fail");
}

void zv_bind_speakerpa_cb(cb_on_speakerpa cb) { ext_pa_info.spk_pa_cb = cb; }
void zv_bind_receiverpa_cb(cb_on_receiverpa cb) { ext_pa_info.rcv_pa_cb = cb; }

// Calls the application's amplifier callbacks. Values of `on` other than 0 and 1 are ignored, as
// are paths without a bound callback.
void zv_ext_pa_ctrl(uint32_t path, uint32_t on)
{
    if (on == 1) {
        if (path == ZV_OUTPUT_RECEIVER && ext_pa_info.rcv_pa_cb != nullptr) {
            ext_pa_info.rcv_pa_cb(1);
            ext_pa_info.rcv_pa_start = true;
        } else if (path == ZV_OUTPUT_SPEAKER && ext_pa_info.spk_pa_cb != nullptr) {
            ext_pa_info.spk_pa_cb(1);
            ext_pa_info.spk_pa_start = true;
        }
    } else if (on == 0) {
        // Switching off ignores `path` and goes by the start flags, the receiver first. One call
        // stops one amplifier: if both run, the speaker's needs a second call.
        if (ext_pa_info.rcv_pa_start && ext_pa_info.rcv_pa_cb != nullptr) {
            ext_pa_info.rcv_pa_cb(0);
            ext_pa_info.rcv_pa_start = false;
            return;
        }
        if (ext_pa_info.spk_pa_start && ext_pa_info.spk_pa_cb != nullptr) {
            ext_pa_info.spk_pa_cb(0);
            ext_pa_info.spk_pa_start = false;
        }
    }
}

// May be called again: the lock is created once, but real-time mode is switched back on each time.
void zv_aud_gain_init(void)
{
    if (gain_table.lock == nullptr)
        gain_table.lock = osiMutexCreate();
    gain_table.calib_mode = true;
}

int zv_aud_set_calib_real_time(bool real_time)
{
    if (gain_table.lock == nullptr)
        return ZV_AUDIO_NOT_INIT;
    osiMutexLock(gain_table.lock);
    if (gain_table.calib_mode != real_time) {
        ZV_LOG("calib mode to %d", int(real_time));
        gain_table.calib_mode = real_time;
        // The codec's flag has the opposite sense, so real-time mode passes 0. It is sent on a
        // change of mode only.
        aud_SetCalibVerifyFlag(real_time ? 0 : 1);
    }
    osiMutexUnlock(gain_table.lock);
    return 0;
}

// Reads as true until zv_aud_gain_init has run.
bool zv_aud_get_calib_real_time(void) { return gain_table.lock == nullptr || gain_table.calib_mode; }

// Maps an output to the path number of the calibration tables. The callers cast the result to
// uint8_t, so -1 becomes 255 and fails their path limit of 5.
int zv_get_calibtool_aud_path(AudOutputType_e out_type)
{
    switch (out_type) {
    case ZV_OUTPUT_RECEIVER:
        return 0;
    case ZV_OUTPUT_HEADPHONE:
        return 2;
    case ZV_OUTPUT_SPEAKER:
        return 1;
    default:
        return -1;
    }
}

int zv_get_icvolume_gain(uint8_t mode, uint8_t path, uint16_t *dacGain, int16_t *algGain, uint8_t vol)
{
    if (path > 5 || dacGain == nullptr || algGain == nullptr) {
        ZV_LOG("invalid param");
        return ZV_AUDIO_INVALID_PARAM;
    }
    auto *param = static_cast<uint8_t *>(calloc(1, kGainParamSize));
    auto *result = static_cast<uint8_t *>(calloc(1, kGainResultSize + 1));
    if (param == nullptr || result == nullptr) {
        ZV_LOG("no mem");
        free(param);
        free(result);
        return ZV_AUDIO_NO_MEMORY;
    }
    bool hasText = false;
    int rc = readGainTable(mode, path, param, result, &hasText);
    // The row of this volume: volume 5 starts at 9 + 5 * 16 = 89.
    unsigned at = kGainHead + unsigned(vol) * kGainRow;
    // Twelve characters of the row are used, so all of them must lie inside the reply. Otherwise,
    // or without text, the outputs keep the caller's values.
    if (rc == 0 && hasText && at + 12 <= kGainResultSize) {
        const char *row = reinterpret_cast<const char *>(result) + at;
        *dacGain = uint16_t(hexDigit(row[4]) << 4 | hexDigit(row[5]));
        // The analogue gain is stored low byte first: the characters "D3FF" give 0xD3 and 0xFF, so
        // 0xFFD3, which is -45.
        unsigned lo = unsigned(hexDigit(row[8]) << 4 | hexDigit(row[9]));
        unsigned hi = unsigned(hexDigit(row[10]) << 4 | hexDigit(row[11]));
        *algGain = int16_t(uint16_t(hi << 8 | lo));
    }
    free(param);
    free(result);
    return rc;
}

// The codec takes whole tables, so this reads the table, changes one row and writes all of it
// back. The other volumes keep their gains.
int zv_set_icvolume_gain(uint8_t mode, uint8_t path, uint16_t dacGain, int16_t algGain, uint8_t vol)
{
    if ((mode != 0 && mode != 1 && mode != 5) || path > 5)
        return ZV_AUDIO_INVALID_PARAM;
    unsigned at = unsigned(vol) * kGainRow;
    // The row must fit the table: volume 15 ends at 252, while 16 would start at 256 and is
    // refused.
    if (at + 12 > kGainTable)
        return ZV_AUDIO_INVALID_PARAM;
    auto *param = static_cast<uint8_t *>(calloc(1, kGainParamSize));
    auto *result = static_cast<uint8_t *>(calloc(1, kGainResultSize + 1));
    if (param == nullptr || result == nullptr) {
        free(param);
        free(result);
        return ZV_AUDIO_NO_MEMORY;
    }
    bool hasText = false;
    int rc = readGainTable(mode, path, param, result, &hasText);
    if (rc == 0) {
        // The leading characters are left out of the copy, so rows in `param` start at `at`
        // without kGainHead.
        memcpy(param, result + kGainHead, kGainTable);
        char *row = reinterpret_cast<char *>(param) + at;
        // Two hex digits, so just the low byte of the gain is kept: 127 becomes "7F".
        row[4] = hexChar(dacGain >> 4), row[5] = hexChar(dacGain);
        row[6] = '0', row[7] = '0';
        uint16_t alg = uint16_t(algGain);
        // Low byte first, matching zv_get_icvolume_gain: -45 is 0xFFD3 and becomes "D3FF".
        row[8] = hexChar(alg >> 4), row[9] = hexChar(alg);
        row[10] = hexChar(alg >> 12), row[11] = hexChar(alg >> 8);
        uint8_t code = writeGainTable(mode, path, param, result);
        // A write refused in real-time mode is tried once more with that mode off. The mode is
        // switched back on whether or not the second try worked.
        if (code != 0 && gain_table.calib_mode) {
            ZV_LOG("mode %d path %d", mode, path);
            zv_aud_set_calib_real_time(false);
            code = writeGainTable(mode, path, param, result);
            zv_aud_set_calib_real_time(true);
        }
        if (code != 0) {
            ZV_LOG("set gain fail");
            rc = ZV_AUDIO_UNKNOWN_ERROR;
        }
    }
    free(param);
    free(result);
    return rc;
}

// The unsigned cast turns a negative output into a large number, so one comparison covers both
// ends of the range.
static bool gainArgsOk(AudPlayType_e play_mode, AudOutputType_e out_type, uint8_t level)
{
    return (play_mode == ZV_AUDIO_PLAY_TYPE_LOCAL || play_mode == ZV_AUDIO_PLAY_TYPE_VOICE) &&
           unsigned(out_type) <= ZV_OUTPUT_SPEAKER && level <= AUDIOHAL_SPK_VOL_11;
}

int zv_aud_set_icvolume_level_gain(AudPlayType_e play_mode, AudOutputType_e out_type, uint8_t level,
                                   uint32_t dac_gain, uint32_t alg_gain)
{
    if (!gainArgsOk(play_mode, out_type, level) || dac_gain > 99 || alg_gain > 15)
        return ZV_AUDIO_INVALID_PARAM;
    // Spreads 0..99 over the four ranges of codec values in use: 0..63 stay, 64..75 become
    // 116..127, 76..87 become 180..191 and 88..99 become 244..255. zv_aud_get_icvolume_level_gain
    // undoes this, so change both together.
    uint16_t dac = uint16_t(dac_gain <= 63 ? dac_gain : dac_gain <= 75 ? dac_gain + 52
                                                      : dac_gain <= 87 ? dac_gain + 104
                                                                       : dac_gain + 156);
    // Steps of 3 from -45 up to 0: 5 gives -30 and 15 gives 0.
    int16_t alg = int16_t(int(alg_gain) * 3 - 45);
    uint8_t path = uint8_t(zv_get_calibtool_aud_path(out_type));
    // The tables to write. Local playback uses mode 1 and voice uses modes 5 and 0; the headphone
    // needs path 3 besides its own. Voice on the headphone is the largest case and fills all four
    // entries.
    struct Step {
        uint8_t mode, path;
    } steps[4];
    int n = 0;
    if (play_mode == ZV_AUDIO_PLAY_TYPE_LOCAL) {
        if (out_type == ZV_OUTPUT_HEADPHONE)
            steps[n++] = {1, 3};
        steps[n++] = {1, path};
    } else {
        if (out_type == ZV_OUTPUT_HEADPHONE)
            steps[n++] = {5, 3}, steps[n++] = {0, 3};
        steps[n++] = {5, path}, steps[n++] = {0, path};
    }
    // Stops at the first failure; tables written before it keep the new gain.
    for (int i = 0; i < n; i++) {
        int rc = zv_set_icvolume_gain(steps[i].mode, steps[i].path, dac, alg, level);
        if (rc != 0) {
            ZV_LOG("set failed");
            return rc;
        }
    }
    return 0;
}

int zv_aud_get_icvolume_level_gain(AudPlayType_e play_mode, AudOutputType_e out_type, uint8_t level,
                                   uint32_t *dac_gain, uint32_t *alg_gain)
{
    if (!gainArgsOk(play_mode, out_type, level) || dac_gain == nullptr || alg_gain == nullptr)
        return ZV_AUDIO_INVALID_PARAM;
    uint16_t dac = 0;
    int16_t alg = 0;
    // One table is enough to read, mode 1 for local and 0 for voice, because the setter writes the
    // same gains to the others.
    int rc = zv_get_icvolume_gain(play_mode == ZV_AUDIO_PLAY_TYPE_LOCAL ? 1 : 0,
                                  uint8_t(zv_get_calibtool_aud_path(out_type)), &dac, &alg, level);
    if (rc != 0) {
        ZV_LOG("set failed");
        return rc;
    }
    // The inverse of the setter's mapping: 120 gives 68. Values between the ranges, such as 100,
    // have no counterpart and are reported as an error.
    if (dac <= 63)
        *dac_gain = dac;
    else if (dac >= 116 && dac <= 127)
        *dac_gain = dac - 52u;
    else if (dac >= 180 && dac <= 191)
        *dac_gain = dac - 104u;
    else if (dac >= 244 && dac <= 255)
        *dac_gain = dac - 156u;
    else {
        ZV_LOG("dac error, value is %d", int(dac));
        return ZV_AUDIO_UNKNOWN_ERROR;
    }
    *alg_gain = uint32_t((alg + 45) / 3);
    return 0;
}

// Support is tested before the pointer, so a model without automatic detection answers
// ZV_AUDIO_OPER_NOT_SUPPORTED even for null.
int zv_headset_plug_status_get(ZV_HEADSET_PLUGSTATUS_E *plug_status)
{
    if (!zv_model_feature_ctx.auto_headsetdet_enabled)
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    if (plug_status == nullptr)
        return ZV_AUDIO_INVALID_PARAM;
    *plug_status = drvPmicAudHeadsetInsertConfirm() ? ZV_HEADSET_PLUGSTATUS_IN : ZV_HEADSET_PLUGSTATUS_OUT;
    return 0;
}

} // extern "C"
