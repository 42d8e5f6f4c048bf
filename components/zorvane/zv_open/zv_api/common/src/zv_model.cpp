// The per-model records of the module this build is for: one SIM. They are
// weak so that the records of another model (a model file of its own, or a
// test standing in for one) replace them at link time.
#include "zv_common.h"

extern "C" {

extern const zv_model_feature_ctx_s zv_model_feature_ctx __attribute__((weak)) = {
    false,               // volte_enabled
    1,                   // sim_count
    DSIM_SIGNEL,         // dsim_feature
    0x980000,            // app_ram_offset
    0x640000,            // app_total_ram_size
    7,                   // ap_ifc_dma_count
    {true, 0},           // usbsusp
    {"Android", "Android", ""},
    1,                   // gnss_device_type
    false,               // auto_headsetdet_enabled
    false,               // vbat_rf_switch
    0,                   // vbat_rf_gpio
    true,                // charge_enable
    0,                   // vibr_domain_flg
    0,                   // run_ext_flash
    29,                  // uart_prio
    29,                  // usb_prio
    10,                  // app_event_id_min
    0x8000,              // at_engine_stack
    0,                   // mipi_continuous_display
};

extern const zv_model_partinfo_ctx_s zv_model_partinfo_ctx __attribute__((weak)) = {
    0x60010000, 0x250000, // the firmware
    0x60260000, 0xE0000,  // the application image
    0x60340000, 0x180000, // the file system ("FSYS" of the internal flash)
    0x60560000, 0x280000, // the modem's files
    0, 0,                 // no external flash
};

extern const zv_model_diff_ctx_s zv_model_diff_ctx __attribute__((weak)) = {3, 1, 2, 0x35, 3};

bool zv_sim_is_valid(uint8_t nSim) { return nSim < zv_model_feature_ctx.sim_count; }

} // extern "C"
