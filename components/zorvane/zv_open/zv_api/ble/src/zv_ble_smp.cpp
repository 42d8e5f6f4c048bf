/* The LE family's security manager: pairing configuration, starting a
 * pairing, answering the user request, the bonded LE devices, and the three
 * security-manager callbacks that both GATT roles register. The passkey
 * reaches the application only in event 141; it is never logged. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'B', 'L', 'E')

#include <stdlib.h>
#include <string.h>

#include "bt_device_db.h"
#include "osi_api.h"
#include "zv_ble.h"
#include "zv_open_internal.h"

zv_ble_ctx_s zorv_ble_ctx = {ZV_SMP_PAIR_FAIL, 0};

namespace {

constexpr uint8_t kPairSuccess = 255;

/* Set while a pairing the application started runs: it waits for that
 * pairing's outcome, a failure before any user request included. */
volatile bool gAppStartedPairing = false;

void postPairComplete(uint32_t failed)
{
    zv_event_t ev = {ZORV_BLE_SMP_PAIR_COMPLETE_IND, failed, 0, 0};
    if (!zv_bt_ble_send_event(&ev))
        ZV_LOG("send event fail");
}

void onEncryptChange(ble_conn_t *, UINT8 err)
{
    if (err == 0)
        postPairComplete(0);
}

void onPairComplete(ble_conn_t *c, UINT8 code)
{
    /* A pairing the peer started without a user request reports only its
     * success here (an encryption change says the rest). */
    if (zorv_ble_ctx.user_comfirm_flag == 0 && !gAppStartedPairing && code != kPairSuccess)
        return;
    zorv_ble_ctx.user_comfirm_flag = 0;
    gAppStartedPairing = false;
    if (code != kPairSuccess) {
        postPairComplete(1);
        return;
    }
    /* A bond that could not be stored (the store failed, or it would have
     * replaced a stronger one) is no success for the application. */
    if (DB_SaveBleSmpPairedInfo(c) != 0) {
        ZV_LOG("bond not stored");
        postPairComplete(1);
        return;
    }
    postPairComplete(0);
}

void onUserRequest(ble_conn_t *, UINT8 mode, UINT32 value)
{
    zorv_ble_ctx.pair_mode = mode;
    zorv_ble_ctx.user_comfirm_flag = 1;
    auto *info = static_cast<zv_ble_smp_user_info_s *>(calloc(1, sizeof(zv_ble_smp_user_info_s)));
    if (info == nullptr) {
        ZV_LOG("malloc err");
        return;
    }
    info->cid = 0;
    info->pair_mode = mode;
    info->pin = value;
    zv_event_t ev = {ZORV_BLE_SMP_USER_CONFIRM_IND, 0, uint32_t(uintptr_t(info)), 0};
    if (!zv_bt_ble_send_event(&ev)) {
        ZV_LOG("send event fail");
        free(info);
    }
}

int32_t onlyZero(int r) { return r == 0 ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_abs_err_to_zv_error(r); }

} // namespace

extern "C" {

const ble_stack_smp_callbacks_t zv_ble_smp_callbacks = {onEncryptChange, onPairComplete, onUserRequest};

int32_t zv_ble_smp_set_cfg(const zv_ble_smp_cfg_s *cfg)
{
    if (cfg == nullptr)
        return ZV_BT_INVALID_PARM_ERR;
    if (int32_t r = zorv_ble_usual_check())
        return r;
    return onlyZero(ble_app_smp_configpara_set(cfg->io_cap, cfg->auth_req, cfg->passkey, cfg->timeout));
}

int32_t zv_ble_smp_get_cfg(zv_ble_smp_cfg_s *cfg)
{
    if (cfg == nullptr)
        return ZV_BT_INVALID_PARM_ERR;
    if (int32_t r = zorv_ble_usual_check())
        return r;
    smp_config_t c = {};
    const int r = ble_app_smp_configpara_get(&c);
    if (r != 0)
        return zv_bt_sys_abs_err_to_zv_error(r);
    cfg->io_cap = c.ioCap;
    cfg->auth_req = c.authReq;
    cfg->passkey = c.passkey;
    cfg->timeout = c.pairing_timeout;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_smp_start_paring(uint16_t conn_id)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (int32_t r = zorv_ble_link_check(conn_id))
        return r;
    /* Set first: the outcome may come before the call returns. */
    gAppStartedPairing = true;
    const int r = ble_smp_start_pair(zv_gatt_conn);
    if (r != 0)
        gAppStartedPairing = false;
    return onlyZero(r);
}

int32_t zv_ble_smp_user_confirm(uint16_t conn_id, const zv_ble_smp_user_confirm_s *confirm)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (confirm == nullptr)
        return ZV_BT_INVALID_PARM_ERR;
    if (int32_t r = zorv_ble_link_check(conn_id))
        return r;
    if (confirm->pair_op > ZV_SMP_PAIR_CONFIRM_WHIH_PIN || confirm->pin > 999999)
        return ZV_BT_INVALID_PARM_ERR;
    const uint8_t mode = zorv_ble_ctx.pair_mode;
    if (mode == ZV_SMP_PAIR_FAIL)
        return ZV_BT_SYS_FAIL_ERR;
    if (mode == ZV_SMP_LEGACY_OOB || mode == ZV_SMP_SECURE_OOB)
        return ZV_BT_NOT_START_ERR;
    const uint8_t op = confirm->pair_op;
    if (op == ZV_SMP_PAIR_CANCELED)
        return onlyZero(ble_app_smp_user_confirm(zv_gatt_conn, 0, 0));
    const bool justWorksOrCompare = mode == ZV_SMP_LEGACY_JUST_WORK || mode == ZV_SMP_SECURE_JUST_WORK ||
                                    mode == ZV_SMP_SECURE_NUMBER_COMPARISON;
    const bool entersPasskey = mode == ZV_SMP_LEGACY_PASSKEY_INPUT || mode == ZV_SMP_SECURE_PASSKEY_INPUT;
    const bool showsPasskey = mode == ZV_SMP_LEGACY_PASSKEY_OUTPUT || mode == ZV_SMP_SECURE_PASSKEY_OUTPUT;
    if (op == ZV_SMP_PAIR_CONFIRM_WHIHOUT_PIN && justWorksOrCompare)
        return onlyZero(ble_app_smp_user_confirm(zv_gatt_conn, mode, 0));
    if (op == ZV_SMP_PAIR_CONFIRM_WHIH_PIN && entersPasskey)
        return onlyZero(ble_app_smp_user_confirm(zv_gatt_conn, mode, confirm->pin));
    if (showsPasskey)
        return ZV_BT_SUCCESS; /* the peer enters what this side shows */
    return ZV_BT_INVALID_PARM_ERR;
}

int32_t zv_ble_smp_get_paired_dev_info(uint8_t paired_num, uint8_t *real_paired_num, zv_ble_smp_dev_info_s *dev_list)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (paired_num > BT_DB_MAX_LE_BONDS || dev_list == nullptr || real_paired_num == nullptr)
        return ZV_BT_INVALID_PARM_ERR;
    uint8_t found = 0;
    for (uint8_t i = 0; i < paired_num; i++) {
        uint8_t type = 0;
        if (zorv_DB_GetBlePairedDevInfo(i, dev_list[found].addr.addr, &type, dev_list[found].irk) == 0)
            found++;
    }
    *real_paired_num = found;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_smp_remove_paired_dev(const zv_bt_addr_s *addr)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (addr == nullptr)
        return ZV_BT_INVALID_PARM_ERR;
    return onlyZero(DB_RemoveBlePairedInfo(addr->addr));
}

int32_t zv_ble_smp_clean_paired_dev(void)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    return onlyZero(DB_ClearBleSmpPairedInfo());
}

} // extern "C"
