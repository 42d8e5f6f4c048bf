/* L2CAP signalling: command records, the identifier counter, configuration
 * options, and the parser that turns one inbound signalling command into a
 * record. Every length in a command comes from the peer and is checked
 * against the bytes that arrived. */
#ifndef BT_L2CAP_CODEC_H
#define BT_L2CAP_CODEC_H

#include "bt_types.h"

OSI_EXTERN_C_BEGIN

#define L2CAP_SIGNALLING_CID 0x0001
#define L2CAP_LE_SIGNALLING_CID 0x0005
#define L2CAP_SIGNALLING_MTU 76
#define L2CAP_LE_FLAGS 253

#define L2CAP_COMMAND_REJECT 0x01
#define L2CAP_CONNECTION_REQUEST 0x02
#define L2CAP_CONNECTION_RESPONSE 0x03
#define L2CAP_CONFIGURATION_REQUEST 0x04
#define L2CAP_CONFIGURATION_RESPONSE 0x05
#define L2CAP_DISCONNECTION_REQUEST 0x06
#define L2CAP_DISCONNECTION_RESPONSE 0x07
#define L2CAP_ECHO_REQUEST 0x08
#define L2CAP_ECHO_RESPONSE 0x09
#define L2CAP_INFORMATION_REQUEST 0x0A
#define L2CAP_INFORMATION_RESPONSE 0x0B
#define L2CAP_CONN_PARAM_UPDATE_REQUEST 0x12
#define L2CAP_CONN_PARAM_UPDATE_RESPONSE 0x13

#define BT_PROTOERROR 10
#define BT_UNKNOWNERROR 11

typedef struct {
    UINT8 flags;
    UINT8 service_type;
    UINT32 token_rate;
    UINT32 token_bucket_size;
    UINT32 peak_bandwidth;
    UINT32 latency;
    UINT32 delay_variation;
} l2cap_flow_spec_t;

typedef struct {
    l2cap_flow_spec_t *qos;
    void *p_channel;
    const UINT8 *p_data;
    UINT16 length;
    UINT16 result;
    UINT16 status;
    UINT16 src_cid;
    UINT16 dest_cid;
    UINT16 reason;
    UINT16 psm;
    UINT16 info_type;
    UINT16 mtu;
    UINT16 flush;
    UINT16 flags;
    UINT16 config_continue;
    UINT8 opcode;
    UINT8 identifier;
    UINT8 num_options;
    UINT8 offset;
    UINT8 mode;
    UINT8 retransOption;
    UINT32 ExtendFeature;
    UINT8 fixedChnInfo[8];
    UINT16 intervalMin;
    UINT16 intervalMax;
    UINT16 slaveLatency;
    UINT16 timeoutMulti;
} l2cap_pdu_t;

/* An unknown, unhinted option met while parsing (points into the command). */
typedef struct {
    UINT8 type;
    UINT8 length;
    const UINT8 *value;
} l2cap_unknown_option_t;

void host_l2cap_enc_set_cur_ident(UINT8 value);
/* The next identifier: 1..254, never 0 or 255. */
UINT8 host_l2cap_enc_derive_identifier(void);

/* Parses the options of a command (`cmd` points at its data, `pdu->length`
 * bytes, options from `pdu->offset`). 0, BT_PROTOERROR (a wrong option
 * length, an unknown unhinted option, a malformed tail) or BT_NORESOURCES;
 * a QoS option's flow specification is the caller's to free. */
int host_l2cap_enc_get_options(const UINT8 *cmd, l2cap_pdu_t *pdu);
const l2cap_unknown_option_t *host_l2cap_unknown_option(void);
/* Writes the options set in `pdu` (MTU when non-zero, flush time-out when
 * non-zero, QoS when given) and returns the bytes written. `p` has room for
 * 4 + 4 + 24 bytes. */
UINT16 host_l2cap_enc_insert_options(UINT8 *p, const l2cap_pdu_t *pdu);

/* Parses one command at `p` (its code byte) within `remaining` bytes into
 * `pdu` (fields of the table for its code; p_data points at its data).
 * Returns the command's total size (4 + data length), or 0 when the command
 * does not fit the bytes or is too short for its code's fixed fields. */
UINT16 host_l2cap_parse_command(const UINT8 *p, UINT16 remaining, l2cap_pdu_t *pdu);

OSI_EXTERN_C_END

#endif
