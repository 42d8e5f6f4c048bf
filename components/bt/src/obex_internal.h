/* What the OBEX core and its profile layer share. */
#ifndef OBEX_INTERNAL_H
#define OBEX_INTERNAL_H

#include "bt_obex.h"

/* The profile of `uuid` (0x1105 or 0x1106) reached through its callbacks. */
void obex_profile_connected(bt_conn_t *c, UINT16 uuid, UINT8 status, UINT16 max_packet_len);
void obex_profile_disconnected(bt_conn_t *c, UINT16 uuid, UINT8 status);
void obex_profile_put(bt_conn_t *c, UINT16 uuid, UINT8 status, UINT32 remand_length);
void obex_profile_get(bt_conn_t *c, UINT16 uuid, UINT8 status, UINT32 remand_length);
void obex_profile_header(bt_conn_t *c, UINT16 uuid, UINT8 opcode, UINT8 hi, const UINT8 *data, UINT32 len);
void obex_profile_error(bt_conn_t *c, UINT16 uuid, UINT8 code);

void obex_release_record(bt_obex_t *o);
void obex_release_all(void);

#endif
