/* The controller's parameter block, built from the stored controller
 * parameters (NV item 442) and the local public address. */
#include <string.h>

#include "bt_device_db.h"
#include "bt_h4_link.h"

// Fills the caller's block field by field at fixed byte offsets, mixing ranges copied raw from the
// NV item with values rewritten in little-endian order. The block is cleared first, so bytes that
// no step writes, such as 265 to 267, stay 0. The address, chip revision and optional powers come
// from the caller; a null `power` or a zero entry in it keeps the stored value.
extern "C" void bt_build_pskey_block(const void *nvItem, const UINT8 *addr, UINT32 chip_revision,
                                     const UINT32 power[3], UINT8 *block)
{
    const auto *nv = static_cast<const bt_pskey_nv_info_t *>(nvItem);
    memset(block, 0, BT_PSKEY_BLOCK_SIZE);
    const auto *raw = reinterpret_cast<const UINT8 *>(nv);
    /* Bytes 0..75: the sleep flags, clocks, class, gains, powers, features. */
    memcpy(block, raw, 76);
    memcpy(block + 76, addr, 6);
    block[82] = 1; /* SCO over the transport, always */
    block[83] = nv->g_sys_uart0_communication_supported;
    block[84] = nv->edr_tx_edr_delay;
    block[85] = nv->edr_rx_edr_delay;
    bt_put_le16(block + 86, nv->g_wbs_nv_117);
    memcpy(block + 88, raw + 88, 48);
    /* The channel powers; entry 7 takes the application's value when set. */
    UINT32 br[8], edr[8];
    // The powers go to locals because entry 7 may be replaced while the stored item is const. With
    // power[0] = 5, br[7] becomes 5 and lands in bytes 164 to 167.
    memcpy(br, nv->gain_br_channel_power, sizeof(br));
    memcpy(edr, nv->gain_edr_channel_power, sizeof(edr));
    if (power != nullptr && power[0] != 0)
        br[7] = power[0];
    if (power != nullptr && power[1] != 0)
        edr[7] = power[1];
    for (unsigned i = 0; i < 8; i++) {
        bt_put_le32(block + 136 + 4 * i, br[i]);
        bt_put_le32(block + 168 + 4 * i, edr[i]);
    }
    bt_put_le32(block + 200, nv->g_aLEPowerControlFlag);
    for (unsigned i = 0; i < 8; i++) {
        UINT16 v = nv->g_aLEChannelpwrvalue[i];
        if (i == 7 && power != nullptr && power[2] != 0)
            v = UINT16(power[2]);
        // Entry 7 lands at 204 + 14 = 218, so the loop ends right before the word at 220.
        bt_put_le16(block + 204 + 2 * i, v);
    }
    bt_put_le32(block + 220, nv->host_reserved[0]);
    bt_put_le32(block + 224, nv->host_reserved[1]);
    bt_put_le32(block + 228, nv->config0);
    bt_put_le32(block + 232, nv->config1);
    bt_put_le32(block + 236, nv->config2);
    bt_put_le32(block + 240, nv->config3);
    bt_put_le32(block + 244, 0x00020000u);
    bt_put_le32(block + 248, 0);
    bt_put_le32(block + 252, 0);
    bt_put_le32(block + 256, nv->reserved1[2]);
    bt_put_le32(block + 260, nv->reserved1[3]);
    block[264] = chip_revision != 1 ? 1 : 0;
    bt_put_le16(block + 268, nv->reserved2[0]);
    bt_put_le16(block + 270, nv->reserved2[1]);
    bt_put_le16(block + 272, nv->reserved2[2]);
}
