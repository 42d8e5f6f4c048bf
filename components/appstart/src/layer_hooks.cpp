/* The hooks through which the lower layers reach the upper ones.
 *
 * The kernel, the HAL, the modem services, the TCP/IP stack and the
 * Bluetooth host never include an upper layer's header: each owns a small
 * interface that the upper side fills (tools/layering keeps the includes
 * so). Some fill their own as they start (the VFS gives the HAL and the
 * kernel their files, the SPI flash driver the blue screen its check, the
 * open API's task registry and Bluetooth family theirs); start-up fills the
 * rest here, before anything that uses them runs. */
#include "app_start.h"

#include "at_cfg.h"
#include "drv_md_ipc.h"
#include "drv_secure.h"
#include "hal_cp_load.h"
#include "nvm.h"
#include "osi_api.h"
#include "srv_simlock.h"
#include "vfs_comp_sfile.h"
#include "zorv_usbnet.h"
#include "zv_datacall.h"
#include "zv_model_feature.h"
#include "zv_rtos.h"

namespace {

// ---- HAL: what the modem image load needs ----

int readImsDelta(const char *path, void *buf, int size)
{
    return compSfileRead(path, buf, size, COMP_SFILE_PLAIN_MAY_EXIST | COMP_SFILE_LZ4_MAY_EXIST | COMP_SFILE_WRITE_LZ4);
}

bool modelHasVolte() { return &zv_model_feature_ctx != nullptr && zv_model_feature_ctx.volte_enabled; }

bool modelHasVbatRfSwitch() { return &zv_model_feature_ctx != nullptr && zv_model_feature_ctx.vbat_rf_switch; }

/* Named members: several share a signature, so an entry out of place would
 * still compile (a feature flag answering for secure boot). */
const halCpLoadHooks_t kCpLoadHooks = {
    .nv_read = nvmReadItem,
    .nv_id_of_file = nvmGetIdFromFileName,
    .secure_boot_enabled = drvSecureBootEnable,
    .signature_ok = drvSecureEmbedSigCheck,
    .delta_nv_address = ipc_get_deltanv_addr,
    .ims_nv_address = ipc_get_ims_nv_addr,
    .set_delta_nv = ipc_set_deltanv_bin,
    .read_ims_delta = readImsDelta,
    .volte_enabled = modelHasVolte,
    .vbat_rf_switch = modelHasVbatRfSwitch,
};

} // namespace

extern "C" void appLayerHooksInstall(void)
{
    zv_rtos_kernel_hooks_install();
    halCpLoadSetHooks(&kCpLoadHooks);
    zorv_usbnet_install_net_hooks();
    zv_datacall_install_nat_hooks();
    atCfgInstallModemHooks();
    srvSimlockInstallModemHook();
}
