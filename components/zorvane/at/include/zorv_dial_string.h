/* Conversions between dial strings, hexadecimal text, DTMF characters and
 * the packed forms the modem uses. */
#ifndef ZORV_DIAL_STRING_H
#define ZORV_DIAL_STRING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* BCD: characters fill the low nibble first; an odd count leaves 0xF in the
 * last high nibble. Bytes written, 0 for size 0, -1 for NULL or a character
 * outside 0-9 * # P p W w +. */
int cfwDialStringToBcd(const void *src, unsigned size, void *dst);
/* NUL-terminated dial string from BCD; its length, 0 for size 0, -1 for NULL
 * or a low nibble of 0xF. `dst` needs 2 * size + 1 bytes. */
int cfwBcdToDialString(const void *src, unsigned size, void *dst);
/* `size` hex characters, first one the high nibble; (size + 1) / 2, 0 for
 * size 0, -1 for NULL or a non-hex character. */
int cfwHexStrToBytes(const void *src, unsigned size, void *dst);
/* Upper-case hex with a terminating NUL; 2 * size, 0 for size 0, -1 for NULL. */
int cfwBytesToHexStr(const void *src, unsigned size, char *dst);
int cfwDtmfCharToTone(char c);
int cfwToneToDtmfChar(uint8_t t);
/* GSM 7-bit unpacking; characters produced (no terminator). `dst` needs
 * size + size / 7 bytes. */
int cfwDecode7Bit(const void *src, unsigned size, void *dst);
/* One swapped-nibble BCD byte (low nibble tens): 0x21 gives 12. */
uint8_t _BcdToDec(uint8_t val);

#ifdef __cplusplus
}
#endif
#endif
