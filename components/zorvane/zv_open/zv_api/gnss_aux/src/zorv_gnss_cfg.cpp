// The receiver's settings record and its file, the run-time flags with their
// locks, the report codes and the small helpers the start-up steps share.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include <stdio.h>
#include <string.h>

#include "zorv_gnss.h"
#include "zorv_vfs_file.h"
#include "zv_common.h"
#include "zv_file.h"
#include "zv_open_internal.h"

#ifndef ZV_GNSS_AGPS_HOST
#define ZV_GNSS_AGPS_HOST "agps.invalid"
#endif
#ifndef ZV_GNSS_AGPS_VENDOR_ID
#define ZV_GNSS_AGPS_VENDOR_ID ""
#endif
#ifndef ZV_GNSS_AGPS_KEY
#define ZV_GNSS_AGPS_KEY ""
#endif

extern "C" {
zorv_gps_handle zorv_gps_config_param;
uint8_t zorv_bds_format_cfg;
zorv_gnss_flag gnss_operation_param;
// The lock member stays null until gpsautocheck creates the mutex; zorv_gnss_param_lock answers -1
// for a null mutex.
zorv_gnss_apflash_info_t gnss_apflash_flag = {true, false, 0, APFLASH_DATA_NOT_RECV, nullptr};
osiMutex_t *zorv_gnss_cfg_mutex;
osiMutex_t *zorv_gnss_onff_mutex;
bool zorv_gnss_nwrtc_update_flag;
const zv_gnss_data_t *zorv_gnss_position_source;
/* Indexed by gnss_nmea_sys_type; 0xFFFF: not supported by the receiver. */
const uint16_t zorv_gnss_cfg_table[8] = {0x0001, 0xFFFF, 0xFFFF, 0x1101, 0x0101, 0x1011, 0x1001, 0x0010};
}

namespace {

constexpr uint32_t kLockTimeoutMs = 10000;
int32_t gReportCodes[ZV_GNSS_REPORT_TYPE_MAX];
/* Whether this task holds zorv_gnss_onff_mutex through zorv_gnss_mutex_lock. */
osiThread_t *gOnffHolder;

// N is deduced from the array, so a pointer does not compile here. strncpy writes no terminator
// when the text fills its limit, hence the explicit last byte: ten characters into char[8] keep
// seven.
template <size_t N> void copyText(char (&dst)[N], const char *src)
{
    strncpy(dst, src, N - 1);
    dst[N - 1] = '\0';
}

} // namespace

extern "C" void zorv_gps_config_default(zorv_gps_handle *h)
{
    // Clearing first leaves the fields not named below at zero, gpsautoflag and agpsflag among
    // them, so the defaults neither switch the receiver on by themselves nor start assistance
    // data.
    memset(h, 0, sizeof *h);
    nmeasrc_sentences_cfg &n = h->nmea_handle_cfg;
    n.nmeasrc_enable = true;
    n.gnss_nmea_sentence_type = ZGPS_PROTO_NMEA_SRC_GGA;
    n.gnss_nmea_sys_type = 5;
    n.gps_gp_nmea_type = 31;
    n.gps_gl_nmea_type = 1;
    n.gps_ga_nmea_type = 1;
    n.gps_beidou_nmea_type = 0;
    n.gnss_nmea_type = 15;
    h->outport = {true, PORT_USBNMEA, 5};
    h->agps.profile_inx = 1;
    copyText(h->agps.agps_url, "http://" ZV_GNSS_AGPS_HOST "/rxn-api/locationApi/rtcm");
    copyText(h->agps.agpsvendorID, ZV_GNSS_AGPS_VENDOR_ID);
    copyText(h->agps.agpsmodelID, "Zorvane");
    copyText(h->agps.agpspassWord, ZV_GNSS_AGPS_KEY);
}

extern "C" void zorv_gps_config_param_read(void)
{
    // Read into a local first: a missing or short file then does not leave the global half filled,
    // and the defaults replace it whole.
    zorv_gps_handle h;
    if (zorv_vfs_sfile_read(ZORV_GNSS_CFG_FILE, &h, sizeof h) == int(sizeof h)) {
        zorv_gps_config_param = h;
    } else {
        ZV_LOG("gnss cfg use default");
        zorv_gps_config_default(&zorv_gps_config_param);
    }
    uint8_t bds = 0;
    zorv_bds_format_cfg = zorv_vfs_sfile_read(ZORV_GNSS_BDS_FORMAT_FILE, &bds, 1) == 1 ? bds : 0;
}

extern "C" int zorv_gps_handle_set(void)
{
    const int rc = zorv_vfs_cfg_nv_write(ZORV_GNSS_CFG_FILE, &zorv_gps_config_param, sizeof zorv_gps_config_param);
    if (rc < 0)
        ZV_LOG("write gnss cfg failed %d", rc);
    return rc;
}

extern "C" int zorv_gps_handle_get(zorv_gps_handle *handle)
{
    if (handle == nullptr)
        return -1;
    return zorv_vfs_sfile_read(ZORV_GNSS_CFG_FILE, handle, sizeof *handle) == int(sizeof *handle) ? 0 : -1;
}

// Returns 0 only when the caller now owns the mutex. A null mutex or a wait beyond 10 s gives -1,
// and the caller must then not unlock; the accessors below keep the result in a local for that.
extern "C" int zorv_gnss_param_lock(osiMutex_t *mutex)
{
    if (mutex == nullptr) {
        ZV_LOG("invalid param");
        return -1;
    }
    if (!osiMutexTryLock(mutex, kLockTimeoutMs)) {
        ZV_LOG("lock mutex failed %d", -1);
        return -1;
    }
    return 0;
}

extern "C" int zorv_gnss_param_unlock(osiMutex_t *mutex)
{
    if (mutex == nullptr) {
        ZV_LOG("invalid param");
        return -1;
    }
    osiMutexUnlock(mutex);
    return 0;
}

// Gives no result, so a caller goes on whether or not the lock was taken. gOnffHolder records the
// task that did get it, which lets zorv_gnss_mutex_unlock ignore a caller that did not.
extern "C" void zorv_gnss_mutex_lock(void)
{
    if (zorv_gnss_onff_mutex == nullptr)
        return;
    if (!osiMutexTryLock(zorv_gnss_onff_mutex, kLockTimeoutMs)) {
        ZV_LOG("lock mutex failed %d", -1);
        return;
    }
    gOnffHolder = osiThreadCurrent();
}

extern "C" void zorv_gnss_mutex_unlock(void)
{
    if (zorv_gnss_onff_mutex == nullptr || gOnffHolder != osiThreadCurrent())
        return;
    // Cleared while the mutex is still held: after the unlock another task may already have stored
    // its own handle here.
    gOnffHolder = nullptr;
    osiMutexUnlock(zorv_gnss_onff_mutex);
}

extern "C" uint8_t zorv_gnss_state_get(void)
{
    // The state is read even when the lock fails, so start-up steps polling for GNSS_CLOSE still
    // get an answer.
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    const uint8_t state = gnss_operation_param.gnss_state;
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
    return state;
}

extern "C" void zorv_gnss_state_set(uint8_t state)
{
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    gnss_operation_param.gnss_state = state;
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
}

extern "C" void zorv_gnss_report_code_set(zv_gnss_report_type_e type, int32_t code)
{
    if (unsigned(type) >= ZV_GNSS_REPORT_TYPE_MAX)
        return;
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    gReportCodes[type] = code;
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
}

extern "C" int32_t zorv_gnss_report_code_get(zv_gnss_report_type_e type)
{
    if (unsigned(type) >= ZV_GNSS_REPORT_TYPE_MAX)
        return -1;
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    const int32_t code = gReportCodes[type];
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
    return code;
}

extern "C" int zorv_get_gnss_data_info(zv_gnss_data_t *data)
{
    const zv_gnss_data_t *source = zorv_gnss_position_source;
    if (data == nullptr || source == nullptr)
        return -1;
    memcpy(data, source, sizeof *data);
    return 0;
}

// Whole file or nothing: a missing, empty, oversized or partly read file gives 0. No terminator is
// added, so a caller wanting text must keep a zeroed byte spare.
extern "C" uint32_t zorv_gnss_file_read(const char *file_name, uint8_t *buffer, uint32_t buffer_size)
{
    if (zv_file_exist(file_name) != 0) {
        ZV_LOG("file:%s not exist", file_name);
        return 0;
    }
    ZFILE fd = zv_fopen(file_name, "rb");
    if (fd <= 0) {
        ZV_LOG("open file err");
        return 0;
    }
    const int size = zv_fsize(fd);
    if (size <= 0 || uint32_t(size) > buffer_size) {
        ZV_LOG("fsize err");
        zv_fclose(fd);
        return 0;
    }
    const int n = zv_fread(buffer, 1, size_t(size), fd);
    zv_fclose(fd);
    if (n != size) {
        ZV_LOG("read file err");
        return 0;
    }
    return uint32_t(n);
}

extern "C" uint16_t zorv_gnss_sys_mask(void)
{
    const uint32_t index = zorv_gps_config_param.nmea_handle_cfg.gnss_nmea_sys_type;
    // With the default type 5 the mask is 0x1011; type 1 holds 0xFFFF and gives 0, as does an
    // index of 8 or more. The bound is tested first to keep the read inside the table.
    if (index >= 8 || zorv_gnss_cfg_table[index] == 0xFFFF)
        return 0;
    return zorv_gnss_cfg_table[index];
}

extern "C" size_t zorv_gnss_append_checksum(char *sentence, size_t room)
{
    uint8_t sum = 0;
    // The '$' itself is left out of the XOR; without one the sum covers the sentence from its
    // start. "$Ab" gives 0x41 ^ 0x62 = 0x23 and becomes "$Ab*23" plus CR LF.
    const char *p = strchr(sentence, '$');
    for (p = p != nullptr ? p + 1 : sentence; *p != '\0'; p++)
        sum ^= uint8_t(*p);
    const size_t len = strlen(sentence);
    if (len < room)
        snprintf(sentence + len, room - len, "*%x\r\n", unsigned(sum));
    // Counted again because snprintf cuts the suffix when room is short; the result is the length
    // really present.
    return strlen(sentence);
}
