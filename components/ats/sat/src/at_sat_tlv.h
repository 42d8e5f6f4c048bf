/* The proactive command as the card sends it (BER-TLV, ETSI TS 102 223):
 * every length in it comes from the card and is checked against the bytes
 * that arrived. No kernel or modem call: the fuzz driver builds it alone. */
#ifndef AT_SAT_TLV_H
#define AT_SAT_TLV_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
    uint8_t number;    /* command number of the command details */
    uint8_t type;      /* type of command */
    uint8_t qualifier; /* command qualifier */
    uint16_t length;   /* bytes of the whole command: tag, length and contents */
} satProactiveHeader_t;

/* Reads a proactive command: tag 0xD0, its length (one byte below 0x80, or
 * 0x81 and one byte from 0x80), then simple TLVs (tag, one-byte length or
 * 0x81 and a byte) that fill the contents exactly; the command details
 * (tag 0x01 or 0x81, length 3) must be among them. False for anything else;
 * bytes after the command are not read. */
bool satParseProactive(const uint8_t *raw, size_t size, satProactiveHeader_t *out);

/* The BCCH channel list of PROVIDE LOCAL INFORMATION (network measurement):
 * each of the `count` ARFCNs as 10 bits, most significant bit first, without
 * gaps, the last byte padded with zero bits. Returns the bytes written, or
 * 0 when they would exceed `room`. */
size_t packBcch(const uint16_t *arfcn, size_t count, uint8_t *out, size_t room);

#endif
