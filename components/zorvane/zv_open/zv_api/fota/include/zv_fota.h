/* The firmware-update family of the open API. An application that has
 * stored a package (through the file family) asks here to check it and make
 * the update ready: the package is named by application path, the update
 * service checks its signature (with secure boot on), contents and the
 * temporary space, the space its file changes need is measured per drive,
 * and a record naming the package is stored for the boot side. The update is
 * installed at the next reset. */
#ifndef ZV_FOTA_H
#define ZV_FOTA_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_FOTA_SUCCESS = 0,
    ZV_FOTA_EXECUTE_ERR = 0x8C0001F6,
    ZV_FOTA_IMAGE_VERIFY_READY_ERR = 0x8C0001FE,
    ZV_FOTA_IMAGE_VERIFY_ERR = 0x8C000223,
    ZV_FOTA_FLAG_SET_ERR = 0x8C000224,
    ZV_FOTA_BUSY_ERR = 0x8C000225,
    ZV_FOTA_POINT_NULL_ERR = 0x8C000226,
    ZV_FOTA_PARAM_INVALID = 0x8C000227,
    ZV_FOTA_PACKPATH_INVALID = 0x8C000228,
    ZV_FOTA_ADAPTION_RESET_ERR = 0x8C000229,
    ZV_FOTA_ADAPTION_SAVE_ERR = 0x8C00022A,
    ZV_FOTA_ADAPTION_DELETE_ERR = 0x8C00022B,
    ZV_FOTA_ADAPTION_LOAD_ERR = 0x8C00022C,
    ZV_FOTA_ADAPTION_LENGTH_ERR = 0x8C00022D,
    ZV_FOTA_SIGNATURE_CHECK_ERR = 0x8C00022E,
} zv_errcode_fota_e;

typedef enum {
    ZV_FOTA_FINISHED = 0,
    ZV_FOTA_NOT_EXIST = 1,
    ZV_FOTA_READY = 2,
    ZV_FOTA_STATUS_INVALID = 3,
    ZV_FOTA_PACK_CHECK_ERR = 4,
} zv_fota_result_e;

#define ZV_FOTA_PACKNAME_FILE "/config/zorv_fota_packname.nv"
#define ZV_FOTA_CHECK_MARKER 0x41544F01u

typedef struct {
    char PackFileName[172];
    int32_t updata_urc_num;
    uint8_t FotaCheck[4];
    uint32_t PackFileSize;
    uint32_t PackFileCrc;
    int32_t data_reserve1;
    int32_t data_reserve2;
} zv_fota_nv_cfg_param_t;
OSI_STATIC_ASSERT(sizeof(zv_fota_nv_cfg_param_t) == 196, "package-name record is 196 bytes");

typedef struct {
    uint8_t set_flag;
    uint8_t updata_urc_num;
} zv_fota_urc_num_t;
extern zv_fota_urc_num_t fota_updata_urc_num;

typedef struct {
    int64_t cur_max_size;
    int64_t cur_free_size;
} zv_pack_file;

uint32_t zv_fota_image_verify(const char *PackFileName);
uint32_t zv_fota_file_reset(bool del_image);
uint32_t zv_fota_get_result(zv_fota_result_e *p_fota_result);
uint32_t zv_fs_convert_fota_pack_name(const char *fs_path, char *fota_path, uint32_t *fota_path_length);

OSI_EXTERN_C_END

#endif
