/* The per-model records, read-only, as their owner (the open API's model
 * tables) lays them out: natural alignment, little-endian. Only the fields
 * the start-up and the modem loader read are used; a model without its
 * records leaves them absent (null addresses). */
#ifndef ZV_MODEL_FEATURE_H
#define ZV_MODEL_FEATURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
struct zvModelFeatureView {
    bool volte_enabled;
    uint8_t sim_count;
    uint8_t dsim_feature;
    uint32_t app_ram_offset;
    uint32_t app_total_ram_size;
    uint8_t ap_ifc_dma_count;
    struct {
        bool enable;
        uint32_t reserve;
    } usbsusp;
    struct {
        const char *manufacturer;
        const char *product;
        const char *serialstr;
    } usbdesc;
    uint8_t gnss_device_type;
    bool auto_headsetdet_enabled;
    bool vbat_rf_switch;
    int32_t vbat_rf_gpio;
    bool charge_enable;
    uint8_t vibr_domain_flg;
    int32_t run_ext_flash;
    uint8_t uart_prio;
    uint8_t usb_prio;
    uint8_t app_event_id_min;
    uint32_t at_engine_stack;
};
static_assert(offsetof(zvModelFeatureView, run_ext_flash) == 48, "feature record: run_ext_flash at 48 (ILP32)");
static_assert(sizeof(zvModelFeatureView) == 60, "feature record is 60 bytes (ILP32)");

struct zvModelPartinfoView {
    uint32_t ap_addr, ap_size;
    uint32_t appimg_addr, appimg_size;
    uint32_t fs_addr, fs_size;
    uint32_t fs_modem_addr, fs_modem_size;
    uint32_t ext_flash_addr, ext_flash_size;
};
static_assert(sizeof(zvModelPartinfoView) == 40, "partition record is ten words");

extern "C" const zvModelFeatureView zv_model_feature_ctx __attribute__((weak));
extern "C" const zvModelPartinfoView zv_model_partinfo_ctx __attribute__((weak));

#endif

#endif
