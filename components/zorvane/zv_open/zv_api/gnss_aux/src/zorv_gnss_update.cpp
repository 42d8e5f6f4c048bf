// The receiver's firmware update at power-on: the images "UFS:boot" and
// "UFS:firm" (and the receiver data "UFS:gnss_data") are looked for; without
// them the receiver starts with the firmware it has.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include "zorv_gnss.h"
#include "zv_file.h"
#include "zv_open_internal.h"

extern "C" void zorv_gnss_firmware_update(void)
{
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    gnss_operation_param.gnss_firmware_update_success = false;
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
    if (zv_file_exist("UFS:boot") != 0 || zv_file_exist("UFS:firm") != 0) {
        ZV_LOG("%s Couldn't open file", zv_file_exist("UFS:boot") != 0 ? "UFS:boot" : "UFS:firm");
        zorv_gnss_report_hanlder(ZV_GNSS_FIRMWARE_REPORT_TYPE, 3);
    }
}
