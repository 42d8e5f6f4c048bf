/* The hooks through which the lower layers reach the upper ones.
 *
 * The kernel, the HAL, the modem services, the TCP/IP stack and the
 * Bluetooth host never include an upper layer's header: each owns a small
 * interface that start-up fills here, from the top, before anything that
 * uses it runs (tools/layering keeps the includes so). */
#include "app_start.h"

#include <string.h>

#include "at_cfg.h"
#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "cfw_ap_services.h"
#include "drv_md_ipc.h"
#include "drv_secure.h"
#include "drv_spiflash.h"
#include "hal_cp_load.h"
#include "hal_shmem.h"
#include "nat_netif.h"
#include "net_thread.h"
#include "netdev.h"
#include "nvm.h"
#include "osi_api.h"
#include "srv_simlock_cfw.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"
#include "zorv_usbnet.h"
#include "zv_bt_power.h"
#include "zv_datacall.h"
#include "zv_model_feature.h"
#include "zv_rtos.h"

namespace {

// ---- kernel: the PSM data's file ----

int psmDataRead(const char *name, void *buf, int size)
{
    return compSfileRead(name, buf, size, COMP_SFILE_LZ4_MAY_EXIST);
}

int psmDataWrite(const char *name, const void *buf, int size)
{
    return compSfileWrite(name, buf, size, COMP_SFILE_LZ4_MAY_EXIST | COMP_SFILE_WRITE_LZ4);
}

const osiPsmDataStore_t kPsmDataStore = {psmDataRead, psmDataWrite};

// ---- HAL: the region list, the modem's images and what the load needs ----

int fileSize(const char *path) { return int(vfs_file_size(path)); }

int fileRead(const char *path, void *buf, uint32_t size) { return int(vfs_file_read(path, buf, size)); }

const halFileReader_t kFileReader = {fileSize, fileRead};

int readImsDelta(const char *path, void *buf, int size)
{
    return compSfileRead(path, buf, size, COMP_SFILE_PLAIN_MAY_EXIST | COMP_SFILE_LZ4_MAY_EXIST | COMP_SFILE_WRITE_LZ4);
}

bool modelHasVolte() { return &zv_model_feature_ctx != nullptr && zv_model_feature_ctx.volte_enabled; }

bool modelHasVbatRfSwitch() { return &zv_model_feature_ctx != nullptr && zv_model_feature_ctx.vbat_rf_switch; }

const halCpLoadHooks_t kCpLoadHooks = {
    nvmReadItem,          nvmGetIdFromFileName, drvSecureBootEnable, drvSecureEmbedSigCheck, ipc_get_deltanv_addr,
    ipc_get_ims_nv_addr,  ipc_set_deltanv_bin,  readImsDelta,        modelHasVolte,          modelHasVbatRfSwitch,
};

// ---- the modem's calls: the AT settings and the SIM lock ----

template <size_t N>
uint8_t copyBounded(uint8_t (&dst)[N], const uint8_t *src, unsigned size)
{
    const uint8_t n = uint8_t(size <= N ? size : N);
    memcpy(dst, src, n);
    return n;
}

bool defaultPdn(uint8_t sim, CFW_GPRS_DFTPDN_INFO *out)
{
    const AT_Gprs_CidInfo &c = gAtSetting.g_staAtGprsCidInfo[sim][0];
    if (c.uCid != CFW_DFTPDN_SET_MARKER)
        return false;
    out->nPdpType = c.nPdpType;
    out->nAuthProt = c.nAuthProt;
    out->nApnSize = copyBounded(out->pApn, c.pApn, c.nApnSize);
    out->nApnUserSize = copyBounded(out->pApnUser, c.uaUsername, c.nUsernameSize);
    out->nApnPwdSize = copyBounded(out->pApnPwd, c.uaPassword, c.nPasswordSize);
    return true;
}

uint8_t detectMbs() { return gAtSetting.detectMBS; }

uint8_t lockBcch() { return gAtSetting.bcchmode; }

bool useIsim() { return gAtSetting.bUseISIM != 0; }

const cfwApSettingsHooks_t kCfwSettings = {defaultPdn, detectMbs, lockBcch, useIsim, srvSimlockGetCfwStatus};

// ---- the TCP/IP stack: the USB network device and the NAT LAN addresses ----

void usbnetEvent(uint32_t msg, uint8_t sim, uint8_t cid) { zorv_usbnet_sendevent(msg, sim, cid, 0, 0); }

const net_usb_hooks_t kNetUsb = {netdevIsConnected, usbnetEvent, netdevNetDown, netdevDisconnect,
                                 netdevCheckEthConEvt};

bool usbnetAssign(uint8_t sim, uint32_t *ip, uint32_t *gw)
{
    zv_nat_assign_cfg_s assign = {};
    if (zv_datacall_get_nat_assign(sim, ZV_NAT_ASSIGN_TYPE_USBNET, &assign) != 0 || assign.mode == 0 ||
        assign.ip_addr == 0)
        return false;
    *ip = assign.ip_addr;
    *gw = assign.gw_addr;
    return true;
}

bool natSubnet(uint8_t sim, uint8_t cid, uint32_t *addr, uint32_t *mask, uint8_t *net_len)
{
    zv_nat_ip4_subnet_s subnet = {};
    if (zv_nat_get_subnet(sim, cid, &subnet, net_len) != 0 || subnet.subnet_addr == 0)
        return false;
    *addr = subnet.subnet_addr;
    *mask = subnet.subnet_mask;
    return true;
}

const nat_lan_hooks_t kNatLan = {usbnetAssign, natSubnet};

} // namespace

extern "C" void appLayerHooksInstall(void)
{
    zv_rtos_kernel_hooks_install();
    osiSetBlueScreenFlashCheck(drvSpiFlashBlueScreenCheck);
    osiSetPsmDataStore(&kPsmDataStore);
    halSetFileReader(&kFileReader);
    halCpLoadSetHooks(&kCpLoadHooks);
    cfwApSetSettingsHooks(&kCfwSettings);
    net_set_usb_hooks(&kNetUsb);
    nat_lan_set_hooks(&kNatLan);
    bt_app_set_event_sender(zv_rtos_event_send);
    bt_set_power_value_reader(zorv_get_bt_power_value);
}
