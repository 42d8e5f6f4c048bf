/* Fuzz target over the ATT and SMP decoders: a PDU as an LE peer sends it,
 * first straight to the ATT dispatch in an exact-size copy (so that a read
 * past the PDU is caught), then through the live layers: L2CAP's ATT and
 * SMP fixed channels on an LE link, in fragments, with a small GATT
 * database (a service, a characteristic with a CCC, a variable-length
 * value) and the GATT client waiting for an answer. Every allocation the
 * layers made for an input is given back when they stop. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "ble_stack_interface.h"

namespace {
constexpr UINT16 kHandle = 1;

UINT8 gService[2] = {0x0F, 0x18};
UINT8 gDecl[5] = {0x3E, 0, 0, 0x19, 0x2A};
UINT8 gValue[40];
UINT8 gCcc[2];
UINT8 gVar[64];
ble_gatt_element_t gDb[5] = {
    {2, BLE_PERM_READ, 0x2800, 0x09 | (2u << 22), gService, nullptr, nullptr},
    {5, BLE_PERM_READ, 0x2803, 0x03, gDecl, nullptr, nullptr},
    {40, BLE_PERM_READ | BLE_PERM_WRITE, 0x2A19, 0x17, gValue, nullptr, nullptr},
    {2, BLE_PERM_READ | BLE_PERM_WRITE, 0x2902, 0x17, gCcc, nullptr, nullptr},
    {64, BLE_PERM_READ | BLE_PERM_WRITE, 0x2A1A, 0x15 | 0x20, gVar, nullptr, nullptr},
};

void deliver(module_message_t *m)
{
    if (m->dest_id == BT_MODULE_L2CAP)
        bt_l2cap_module_msg_dispatch(m);
}
void pump() { btfuzz::pump(deliver); }

void peerPdu(UINT16 cid, const uint8_t *payload, size_t n, size_t fragment)
{
    btfuzz::peerPdu(kHandle, cid, payload, n, fragment, pump);
}

void event(std::vector<uint8_t> e)
{
    e[1] = uint8_t(e.size() - 2);
    ble_stack_hci_recv(e.data(), UINT16(e.size()));
    pump();
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    ble_stack_init(nullptr);
    ble_stack_le_enable();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    if (size > 600)
        size = 600;
    btfuzz::restartTransport();
    const long before = btfuzz::gLive;
    auto *ctx = const_cast<hci_context_t *>(hci_get_context());
    ctx->le_acl_buffer_count = 4;
    ctx->acl_le_credits = 4;
    ctx->le_acl_data_size = 27;
    ble_stack_open();
    host_l2cap_layer_ctrl(BT_LAYER_START);
    ble_att_layer_ctrl(BT_LAYER_START);
    ble_smp_layer_ctrl(BT_LAYER_START);
    ble_stack_add_service(gDb, 5);
    /* An LE link on handle 1, this side peripheral. */
    event({0x3E, 0, 0x01, 0x00, kHandle, 0, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 0x18, 0, 0, 0, 0x48, 0, 0});
    UINT16 handle = kHandle;
    ble_conn_t *c = ble_stack_find_conn(&handle, nullptr);
    if (c == nullptr)
        abort();
    /* An exact-size copy through the dispatch, with the client waiting. */
    {
        std::vector<uint8_t> pdu(data, data + size);
        ble_gatt_rw_t read = {0, 3, 0, nullptr};
        ble_gatt_read_char(c, &read);
        ble_stack_att_recv(c, pdu.data(), UINT16(pdu.size()));
        if (c->gatt.buff_len > BLE_GATT_BUFF_SIZE || c->gatt.ccb_cnt > 1)
            abort();
        pump();
    }
    const size_t fragment = size > 0 ? 1 + data[0] % 30 : 1;
    /* The harness itself: a read the server must answer on the air. */
    const unsigned long sentBefore = btfuzz::gAclSent;
    const uint8_t read[] = {0x0A, 0x03, 0x00};
    peerPdu(L2CAP_ATT_CID, read, sizeof(read), 1000);
    if (btfuzz::gAclSent == sentBefore)
        abort();
    peerPdu(L2CAP_ATT_CID, data, size, fragment);
    peerPdu(L2CAP_SMP_CID, data, size, 1000);
    peerPdu(L2CAP_LE_SIG_CID, data, size, 1000);
    if (gDecl[1] != 3 || gDecl[2] != 0)
        abort(); /* a peer changed a declaration */
    event({0x05, 0, 0x00, kHandle, 0, 0x13});
    ble_stack_clear_service();
    ble_smp_layer_ctrl(BT_LAYER_STOP);
    ble_att_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    ble_stack_close();
    ble_stack_open();
    pump();
    btfuzz::restartTransport();
    btfuzz::requireAllBack("att_pdu_fuzz", before);
    return 0;
}
