// The GNSS family over the receiver handler (zorv_gnss.h): every setter
// changes the settings record under its lock and saves it whole; the switch
// goes through the on/off task; NMEA text is read from the serial port as
// it came.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include "zv_gnss.h"

#include <stdio.h>
#include <string.h>

#include "zv_common.h"
#include "zv_gpio.h"
#include "zv_open_internal.h"

namespace {

// Checks the arguments of the GNSS functions and then works on shared state: the settings record,
// the receiver's power and serial line, and the apflash flags. The settings functions take the
// configuration lock, compare, and save the whole record only when something changed; the getters
// copy under the same lock. Switching, reading NMEA text and reading the state take no lock here.
// The apflash setters use a separate lock through apflashUpdate.
constexpr uint32_t kNmeaChunk = 2048;

// True when the lock was taken. Each path after that must reach unlockCfg, so the callers return
// only after unlocking.
bool lockCfg() { return zorv_gnss_param_lock(zorv_gnss_cfg_mutex) == 0; }
void unlockCfg() { zorv_gnss_param_unlock(zorv_gnss_cfg_mutex); }

/* Saves the record; the new values stay in RAM when the write fails. */
int save()
{
    if (zorv_gps_handle_set() < 0) {
        ZV_LOG("write nv failed");
        // The same code as for a bad argument, so a caller cannot tell a failed write from a
        // refused value.
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    }
    return 0;
}

// Never reads past room, and returns room when there is no zero. An unterminated 100-byte URL thus
// gives 100 and fails the check for more than 99.
size_t textLength(const char *s, size_t room)
{
    size_t n = 0;
    while (n < room && s[n] != '\0')
        n++;
    return n;
}

void controlLinePins()
{
    static const uint8_t kType2Pins[] = {200, 201, 202};
    static const uint8_t kPins[] = {37, 38, 39};
    // Device type 2 has its control lines on other pins and under another function number than the
    // rest.
    if (zv_model_feature_ctx.gnss_device_type == 2) {
        for (uint8_t pin : kType2Pins)
            zv_pin_set_func(pin, 5); /* not in this model's table: refused */
    } else {
        for (uint8_t pin : kPins)
            zv_pin_set_func(pin, 0);
    }
}

void resetReceiver()
{
    char cmd[48];
    // The mask is written in hexadecimal: a mask of 10 gives "$CFGSYS,Ha" before the checksum is
    // added.
    snprintf(cmd, sizeof cmd, "$CFGSYS,H%x", unsigned(zorv_gnss_sys_mask()));
    // Extends cmd in place and returns the new length, which is what gets sent; the buffer leaves
    // room for it.
    const size_t len = zorv_gnss_append_checksum(cmd, sizeof cmd);
    ZV_LOG("cmd len=%d, str=%s", int(len), cmd);
    zorv_gnss_uart_write(cmd, uint32_t(len));
    static const char kFast[] = "$cfgprt,1,0,115200,129,3\r\n";
    static const char kSlow[] = "$cfgprt,1,0,9600,129,3\r\n";
    // The flag chooses the speed put into the port command: 115200 when it is set, otherwise 9600.
    if (gnss_operation_param.gnss_firmware_update_success)
        zorv_gnss_uart_write(kFast, sizeof kFast);
    else
        zorv_gnss_uart_write(kSlow, sizeof kSlow);
}

} // namespace

extern "C" int zv_gnss_switch(zv_GnssSW gnss_sw)
{
    // As unsigned, a negative value becomes very large, so one comparison refuses both ends.
    if (unsigned(gnss_sw) > GNSS_RESET) {
        ZV_LOG("GNSS switch value is invalid!");
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    }
    ZV_LOG("GNSS switch value is:%d", int(gnss_sw));
    // Done for all three values and before the state is looked at, so also when the call then
    // finds nothing to switch.
    controlLinePins();
    switch (gnss_sw) {
    case GNSS_ENABLE:
        // Switching on twice is an error, while switching off a closed receiver counts as success.
        if (zorv_gnss_state_get() != GNSS_CLOSE)
            return int(ZV_GNSS_ALREADY_OPEN);
        // A 0 from this function means that the request was passed on; zv_gnss_state_info_get
        // tells the receiver's state.
        zorv_gnss_power_onff(1);
        break;
    case GNSS_DISABLE:
        if (zorv_gnss_state_get() == GNSS_CLOSE)
            return 0;
        zorv_gnss_power_onff(0);
        break;
    case GNSS_RESET:
        resetReceiver();
        break;
    }
    return 0;
}

extern "C" int zv_gnss_agps_cfg(zv_AGPSGnssSW gnssagpsflag)
{
    if (unsigned(gnssagpsflag) > AGPS_GNSS_ENABLE) {
        ZV_LOG("GNSS agps_switch value is invalid!");
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    }
    if (!lockCfg())
        return int(ZV_GNSS_EXECUTE_ERR);
    int rc = 0;
    const bool flag = gnssagpsflag == AGPS_GNSS_ENABLE;
    // An unchanged flag causes no write to storage.
    if (zorv_gps_config_param.agps.agpsflag != flag) {
        zorv_gps_config_param.agps.agpsflag = flag;
        rc = save();
    }
    unlockCfg();
    return rc;
}

// Applies profile, URL, IDs, password and APN settings in one go. A profile of 0 and empty texts
// keep the stored values, but ip_version and the APN are always taken over, so an empty APN clears
// the stored one. The caller's agpsflag is ignored; zv_gnss_agps_cfg sets it.
extern "C" int zv_gnss_agps_param_cfg_ex(zorv_agps_cfg_ex *cfg)
{
    if (cfg == nullptr)
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    if (!lockCfg())
        return int(ZV_GNSS_EXECUTE_ERR);
    zorv_agps &a = zorv_gps_config_param.agps;
    zorv_agps_apn_cfg &apn = zorv_gps_config_param.agps_apn_cfg;
    bool changed = false;
    // Preset to the refusal code, so each break below needs only its log line.
    int rc = int(ZV_GNSS_INVALID_PARAM_ERR);
    // Runs once; it lets every refusal break out to the single unlock at the end.
    do {
        if (cfg->profile_inx > 7) {
            ZV_LOG("GNSS profile err");
            break;
        }
        if (cfg->profile_inx != 0 && cfg->profile_inx != a.profile_inx) {
            a.profile_inx = cfg->profile_inx;
            changed = true;
        }
        /* The caller's fields may lack their terminating zero: bounded. */
        const size_t urlLen = textLength(cfg->agps_url, sizeof cfg->agps_url);
        // At most 99 characters, so that the 100-byte field keeps a terminating zero.
        if (urlLen > 99) {
            ZV_LOG("GNSS URL err");
            break;
        }
        // Equal only if the stored text also ends there: with "host/a" stored and "host" given,
        // the first four bytes match but the next is "/", so it counts as a change.
        if (urlLen != 0 && (memcmp(a.agps_url, cfg->agps_url, urlLen) != 0 || a.agps_url[urlLen] != '\0')) {
            memset(a.agps_url, 0, sizeof a.agps_url);
            memcpy(a.agps_url, cfg->agps_url, urlLen);
            changed = true;
        }
        struct Field {
            const char *given;
            size_t room;
            char *stored;
            const char *err;
        };
        // The three 30-byte texts share one set of checks; each row carries its own log text.
        const Field fields[] = {
            {cfg->agpsvendorID, sizeof cfg->agpsvendorID, a.agpsvendorID, "GNSS vendorID err"},
            {cfg->agpsmodelID, sizeof cfg->agpsmodelID, a.agpsmodelID, "GNSS modelID err"},
            {cfg->agpspassWord, sizeof cfg->agpspassWord, a.agpspassWord, "GNSS password err"},
        };
        bool ok = true;
        for (const Field &f : fields) {
            const size_t len = textLength(f.given, f.room);
            if (len == 0)
                continue;
            if (len > 29) {
                ZV_LOG("%s", f.err);
                ok = false;
                break;
            }
            if (memcmp(f.stored, f.given, len) != 0 || f.stored[len] != '\0') {
                // stored is a pointer here, so sizeof would not give the field's size. Clearing
                // the field first removes the tail of a longer old text and leaves the terminating
                // zero.
                memset(f.stored, 0, 30);
                memcpy(f.stored, f.given, len);
                changed = true;
            }
        }
        if (!ok)
            break;
        // Values 0 to 3 are accepted.
        if (cfg->agps_apn_cfg.ip_version >= 4) {
            ZV_LOG("GNSS ip_version err");
            break;
        }
        if (cfg->agps_apn_cfg.ip_version != apn.ip_version) {
            apn.ip_version = cfg->agps_apn_cfg.ip_version;
            changed = true;
        }
        const size_t apnLen = textLength(cfg->agps_apn_cfg.agps_apn, sizeof cfg->agps_apn_cfg.agps_apn);
        // Lengths are compared first, so "net" and "net2" differ and an empty APN differs from a
        // stored one.
        const bool apnSame = apnLen == textLength(apn.agps_apn, sizeof apn.agps_apn) &&
                             memcmp(apn.agps_apn, cfg->agps_apn_cfg.agps_apn, apnLen) == 0;
        if (!apnSame) {
            if (apnLen > 98) {
                ZV_LOG("GNSS apn err");
                break;
            }
            memset(apn.agps_apn, 0, sizeof apn.agps_apn);
            memcpy(apn.agps_apn, cfg->agps_apn_cfg.agps_apn, apnLen);
            changed = true;
        }
        // One save covers all the fields, and only after every check has passed.
        rc = changed ? save() : 0;
    } while (false);
    unlockCfg();
    return rc;
}

extern "C" int zv_gnss_agps_param_cfg(uint8_t profile, const char *url, const char *vendorID, const char *modelID,
                                      const char *password)
{
    zorv_agps_cfg_ex cfg;
    // Starting from the stored settings is what lets null texts and the APN part keep their
    // values. The getter takes and releases the lock itself, before zv_gnss_agps_param_cfg_ex
    // takes it again.
    int rc = zv_gnss_agps_get_cfg(&cfg);
    if (rc != 0)
        return rc;
    // Profile 0 does not clear the stored profile; the call below reads it as "keep".
    cfg.profile_inx = profile;
    struct Text {
        const char *given;
        char *field;
        size_t room;
    };
    const Text texts[] = {{url, cfg.agps_url, sizeof cfg.agps_url},
                          {vendorID, cfg.agpsvendorID, sizeof cfg.agpsvendorID},
                          {modelID, cfg.agpsmodelID, sizeof cfg.agpsmodelID},
                          {password, cfg.agpspassWord, sizeof cfg.agpspassWord}};
    for (const Text &t : texts) {
        if (t.given == nullptr)
            continue;
        /* A text that does not fit is handed on unterminated: refused by the
         * length checks. */
        memset(t.field, 0, t.room);
        // A 29-character ID leaves one zero from the clearing; a 30-character one fills the field
        // and is refused. An empty text leaves the field empty, which also keeps the stored value.
        memcpy(t.field, t.given, textLength(t.given, t.room));
    }
    return zv_gnss_agps_param_cfg_ex(&cfg);
}

extern "C" int zv_gnss_agps_get_cfg(zorv_agps_cfg_ex *cfg)
{
    if (cfg == nullptr) {
        ZV_LOG("param null");
        return int(ZV_GNSS_PARAM_NULL_ERR);
    }
    if (!lockCfg())
        return int(ZV_GNSS_EXECUTE_ERR);
    // Copied under the lock so that the caller never gets a mix of old and new settings.
    const zorv_agps &a = zorv_gps_config_param.agps;
    memset(cfg, 0, sizeof *cfg);
    cfg->agpsflag = a.agpsflag;
    cfg->profile_inx = a.profile_inx;
    memcpy(cfg->agps_url, a.agps_url, sizeof cfg->agps_url);
    memcpy(cfg->agpsvendorID, a.agpsvendorID, sizeof cfg->agpsvendorID);
    memcpy(cfg->agpsmodelID, a.agpsmodelID, sizeof cfg->agpsmodelID);
    memcpy(cfg->agpspassWord, a.agpspassWord, sizeof cfg->agpspassWord);
    cfg->agps_apn_cfg = zorv_gps_config_param.agps_apn_cfg;
    unlockCfg();
    return 0;
}

extern "C" int zv_gnss_sys_type_cfg(uint32_t sys_type)
{
    // Must come before the table lookup, which uses the value as an index.
    if (sys_type >= 8) {
        ZV_LOG("GNSS sys_type value is invalid!");
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    }
    // The table marks a combination this receiver does not support with 0xFFFF.
    if (zorv_gnss_cfg_table[sys_type] == 0xFFFF) {
        ZV_LOG("GNSS sys_type is unsupport!");
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    }
    if (!lockCfg())
        return int(ZV_GNSS_EXECUTE_ERR);
    int rc = 0;
    if (zorv_gps_config_param.nmea_handle_cfg.gnss_nmea_sys_type != sys_type) {
        zorv_gps_config_param.nmea_handle_cfg.gnss_nmea_sys_type = sys_type;
        rc = save();
    }
    unlockCfg();
    return rc;
}

extern "C" int zv_gnss_get_cfg(zv_gnss_cfg_s *cfg)
{
    if (cfg == nullptr) {
        ZV_LOG("param null");
        return int(ZV_GNSS_PARAM_NULL_ERR);
    }
    if (!lockCfg())
        return int(ZV_GNSS_EXECUTE_ERR);
    cfg->nmea_cfg = zorv_gps_config_param.nmea_handle_cfg;
    unlockCfg();
    return 0;
}

extern "C" int zv_gnss_callback_register(zv_uart_callback gnss_cb)
{
    if (gnss_cb == nullptr)
        return int(ZV_GNSS_CB_NULL_ERR);
    // The port is fixed, whereas zv_gnss_nmea_get reads whichever port its caller names.
    zv_uart_register_cb(ZV_UART_PORT_3, gnss_cb);
    return 0;
}

extern "C" int zv_gnss_nmea_get(zv_uart_port_number_e uart_port, uint8_t *pbuff, uint32_t len)
{
    if (len == 0 || pbuff == nullptr) {
        ZV_LOG("GNSS nmea length is invalid!");
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    }
    memset(pbuff, 0, len);
    uint32_t pos = 0;
    while (pos < len) {
        // With len 5000 and full reads the requests are 2048, 2048 and 904 bytes.
        const uint32_t want = len - pos < kNmeaChunk ? len - pos : kNmeaChunk;
        const int n = zv_uart_read(uart_port, pbuff + pos, want);
        // The text has no terminating zero of its own, so n bounds the output. A negative n is
        // turned into 0, since printf would take a negative precision as no limit.
        ZV_LOG("GNSS nmea data is %.*s", int(n > 0 ? n : 0), reinterpret_cast<char *>(pbuff + pos));
        // No more data, or a read error: both end the loop and the function still returns 0. The
        // caller finds the end of the text by the zeros left from the clearing.
        if (n <= 0)
            break;
        pos += uint32_t(n);
    }
    return 0;
}

extern "C" uint8_t zv_gnss_state_info_get(void) { return gnss_operation_param.gnss_state; }

namespace {

// Common frame of the three apflash setters: refuses a status above 1, then runs apply under the
// flags' own lock. The lambdas passed in must capture nothing, because they are converted to plain
// function pointers.
int apflashUpdate(uint8_t status, void (*apply)(uint8_t))
{
    if (status > 1) {
        ZV_LOG("status err");
        return int(ZV_GNSS_INVALID_PARAM_ERR);
    }
    if (zorv_gnss_param_lock(gnss_apflash_flag.lock) != 0)
        return int(ZV_GNSS_EXECUTE_ERR);
    apply(status);
    zorv_gnss_param_unlock(gnss_apflash_flag.lock);
    return 0;
}

} // namespace

extern "C" int zv_gnss_apflash_enable(uint8_t status)
{
    if (status <= 1)
        ZV_LOG("apflash onff %d", int(status));
    return apflashUpdate(status, [](uint8_t s) { gnss_apflash_flag.gnss_apflash_switch = s != 0; });
}

extern "C" int zv_gnss_apflash_retry_enable(uint8_t status)
{
    return apflashUpdate(status, [](uint8_t s) {
        if (s != 0) {
            gnss_apflash_flag.gnss_apflash_firstcapture = true;
            // Counts the calls with status 1 since the last 0: 1, 1 brings it up by two, and a 0
            // then clears both the count and the flag.
            gnss_apflash_flag.gnss_apflash_retrytime++;
        } else {
            gnss_apflash_flag.gnss_apflash_firstcapture = false;
            gnss_apflash_flag.gnss_apflash_retrytime = 0;
        }
    });
}

extern "C" int zv_gnss_apflash_set_recv_status(uint8_t status)
{
    return apflashUpdate(status, [](uint8_t s) { gnss_apflash_flag.gnss_apflash_state = s; });
}
