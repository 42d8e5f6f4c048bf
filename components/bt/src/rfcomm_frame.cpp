/* RFCOMM frame and control-channel message codec: the TS 07.10 CRC-8 FCS
 * and the parsers of inbound frames and multiplexer messages. Pure
 * functions over bytes: every field is checked against what arrived. */
#include "bt_rfcomm.h"

namespace {

/* Reflected CRC-8, polynomial x^8 + x^2 + x + 1. */
UINT8 crcByte(UINT8 crc, UINT8 b)
{
    crc ^= b;
    for (int i = 0; i < 8; i++)
        crc = (crc & 1) ? UINT8((crc >> 1) ^ 0xE0) : UINT8(crc >> 1);
    return crc;
}

} // namespace

extern "C" UINT8 bt_rfcomm_fcs(const UINT8 *p, UINT16 len)
{
    UINT8 crc = 0xFF;
    for (UINT16 i = 0; i < len; i++)
        crc = crcByte(crc, p[i]);
    return UINT8(0xFF - crc);
}

extern "C" BOOL bt_rfcomm_fcs_ok(const UINT8 *p, UINT16 covered, UINT8 fcs)
{
    UINT8 crc = 0xFF;
    for (UINT16 i = 0; i < covered; i++)
        crc = crcByte(crc, p[i]);
    return crcByte(crc, fcs) == 0xCF;
}

extern "C" int bt_rfcomm_parse_frame(const UINT8 *p, UINT16 len, bt_rfcomm_frame_t *f)
{
    /* Address, control, length and FCS at the least. */
    if (p == nullptr || len < 4 || (p[0] & 1) == 0)
        return -1;
    *f = {};
    f->dlci = UINT8(p[0] >> 2);
    f->cr = UINT8((p[0] >> 1) & 1);
    f->control = p[1];
    UINT16 infoLen, at;
    if (p[2] & 1) {
        infoLen = UINT16(p[2] >> 1);
        at = 3;
    } else {
        if (len < 5)
            return -1;
        infoLen = UINT16((p[2] >> 1) | (p[3] << 7));
        at = 4;
    }
    const bool uih = (p[1] & ~RFCOMM_PF) == RFCOMM_UIH;
    if (!bt_rfcomm_fcs_ok(p, uih ? 2 : at, p[len - 1]))
        return -1;
    if (uih && (p[1] & RFCOMM_PF)) {
        if (at + 1 > len - 1)
            return -1;
        f->has_credits = 1;
        f->credits = p[at++];
    }
    /* The length field must describe exactly the bytes before the FCS. */
    if (UINT32(at) + infoLen + 1 != len)
        return -1;
    if (!uih && infoLen != 0)
        return -1;
    f->info = p + at;
    f->info_len = infoLen;
    return 0;
}

extern "C" int bt_rfcomm_parse_mcc(const UINT8 *p, UINT16 len, bt_rfcomm_mcc_t *m)
{
    if (p == nullptr || len < 2 || (p[0] & 1) == 0)
        return -1;
    *m = {};
    m->type = UINT8(p[0] & ~0x02);
    m->command = UINT8((p[0] >> 1) & 1);
    UINT16 vlen, at;
    if (p[1] & 1) {
        vlen = UINT16(p[1] >> 1);
        at = 2;
    } else {
        if (len < 3 || (p[2] & 1) == 0)
            return -1;
        vlen = UINT16((p[1] >> 1) | ((p[2] >> 1) << 7));
        at = 3;
    }
    if (UINT32(at) + vlen > len)
        return -1;
    m->value = p + at;
    m->value_len = vlen;
    return 0;
}
