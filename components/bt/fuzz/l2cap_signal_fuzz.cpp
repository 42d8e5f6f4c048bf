/* Fuzz target over the L2CAP signalling decoder: a signalling payload as a
 * peer sends it, cut into commands, each parsed with its options; every
 * field read must lie inside the command. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_l2cap_codec.h"
#include "bt_osi.h"

namespace {
void *fMalloc(size_t n) { return malloc(n == 0 ? 1 : n); }
void fFree(void *p) { free(p); }
const bt_stack_osi_interface_t kOsi = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       fMalloc, fFree,   nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bt_stack_osi_interface_init(&kOsi);
    if (size > L2CAP_SIGNALLING_MTU * 4)
        size = L2CAP_SIGNALLING_MTU * 4;
    /* An exact-size copy, so that a read past the payload is caught. */
    std::vector<uint8_t> payload(data, data + size);
    const UINT8 *p = payload.data();
    UINT16 remaining = UINT16(size);
    unsigned commands = 0;
    while (remaining > 0 && commands++ < 64) {
        l2cap_pdu_t pdu = {};
        UINT16 used = host_l2cap_parse_command(p, remaining, &pdu);
        if (used == 0)
            break;
        if (used > remaining || pdu.p_data != p + 4 || UINT32(pdu.length) + 4 != used) {
            abort();
        }
        if (pdu.opcode == L2CAP_CONFIGURATION_REQUEST || pdu.opcode == L2CAP_CONFIGURATION_RESPONSE) {
            int r = host_l2cap_enc_get_options(pdu.p_data, &pdu);
            const l2cap_unknown_option_t *u = host_l2cap_unknown_option();
            if (r == BT_PROTOERROR && u->value != nullptr && u->value >= pdu.p_data &&
                u->value < pdu.p_data + pdu.length && u->value + u->length > pdu.p_data + pdu.length)
                abort(); /* an unknown option reported beyond the command */
            UINT8 out[32];
            host_l2cap_enc_insert_options(out, &pdu);
            osi_free(pdu.qos);
        }
        p += used;
        remaining = UINT16(remaining - used);
    }
    for (int i = 0; i < 300; i++) {
        UINT8 id = host_l2cap_enc_derive_identifier();
        if (id == 0 || id == 255)
            abort();
    }
    return 0;
}
