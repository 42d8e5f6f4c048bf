/* Character-set conversion.
 *
 * Text moves between the character sets the AT command set and the file
 * systems meet, one Unicode code point at a time: each set is a descriptor
 * with a reader (bytes to one code point) and a writer (one code point to
 * bytes). A character the target cannot hold becomes the target's fill
 * character. The descriptors sit in a registry that start-up fills once.
 *
 * Reader contract: given `size` available bytes (0 allowed), store a code
 * point in *val and return the bytes consumed. *val 0 is the end of the text
 * (also for size 0, or when too few bytes are left for the character that
 * starts there: the whole rest is then consumed); ML_INVALID_CHAR marks an
 * invalid sequence.
 * Writer contract: return the bytes the code point needs, writing them only
 * when `out` is set and `size` suffices (NULL asks for the length); -1 when
 * the set cannot hold the code point. */
#ifndef ML_H
#define ML_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Character-set ids; the AT setting `cscs` holds one of them. */
#define ML_ISO8859_1 0u
#define ML_UTF8 1u
#define ML_UTF16BE 2u
#define ML_UTF16LE 3u
#define ML_GSM 4u
#define ML_CP936 5u
#define ML_IRA 6u

/* The reader's code point for an invalid sequence (all bits set). */
#define ML_INVALID_CHAR 0xffffffffu

typedef struct mlCharset {
    uint32_t chset;
    uint8_t min_bytes;
    uint8_t max_bytes;
    uint32_t invalid_fill_char;
    int (*read_char)(const void *in, int size, uint32_t *val);
    int (*write_char)(void *out, int size, uint32_t val);
    struct mlCharset *next; /* registry link */
} mlCharset_t;

/* The registry: descriptors linked from the most recently added. */
typedef struct mlContext {
    mlCharset_t *charsets;
} mlContext_t;

extern mlContext_t gMlCtx;

extern mlCharset_t iso8859_1Chset;
extern mlCharset_t utf8Chset;
extern mlCharset_t utf16beChset;
extern mlCharset_t utf16leChset;
extern mlCharset_t gsmChset;
extern mlCharset_t cp936Chset;
extern mlCharset_t iraChset;

/* Empties the registry and adds ISO-8859-1, GSM, UTF-8, UTF-16BE, UTF-16LE,
 * CP936 and IRA, in this order. */
void mlInit(void);
/* Puts a descriptor at the head of the registry (taking it out first when it
 * is already in). */
void mlAddCharset(mlCharset_t *chset);
/* The first registered descriptor with the id, or NULL. */
mlCharset_t *_findCharset(uint32_t id);

/* A new heap buffer (the caller frees it with free) holding the text
 * converted and a terminating character of the target set; *to_size (when
 * given) gets the converted bytes without the terminator. NULL when `from`
 * is NULL, an id is unknown, the input does not count (see _charByteCount)
 * or memory is short. */
void *mlConvertStr(const void *from, int from_size, uint32_t from_chset, uint32_t to_chset, int *to_size);
/* Counts the characters and bytes of `size` bytes of input. False for an
 * unknown set, NULL input, a negative size, or a character that reads as the
 * end of the text before `size` bytes are used (a NUL inside, a character cut
 * short at the end). */
bool _charByteCount(const void *s, int size, uint32_t chset, int *char_count, int *byte_count);

/* The code point of the character held in `oem` (two bytes, low byte first);
 * 0 when the set is unknown or no character was read. */
uint16_t mlGetUnicode(uint16_t oem, uint32_t from_chset);
/* The bytes encoding `unicode` in the set, first byte in the low byte; 0 when
 * the set is unknown or cannot hold it in two bytes. */
uint16_t mlGetOEM(uint16_t unicode, uint32_t to_chset);

/* Where the GSM writer learns the AT character setting (`cscs`): with
 * ML_ISO8859_1 selected it writes code points below 0x80 that the GSM
 * alphabet lacks as they are. The AT settings store installs the getter;
 * without one the GSM writer refuses them. */
typedef uint32_t (*mlCscsGetter_t)(void);
void mlSetCscsGetter(mlCscsGetter_t getter);

/* GB2312 to Unicode, per range of row-and-cell codes (0x2121 based). */
#define ML_GB2312_RANGE_COUNT 86
#define ML_GB2312_CHAR_COUNT 7444
typedef struct mlGb2312Range {
    uint16_t start;
    uint16_t end;
    const uint16_t *table;
    uint32_t count;
} mlGb2312Range_t;
extern const mlGb2312Range_t gb2312_array[ML_GB2312_RANGE_COUNT];
extern const unsigned gb2312_array_count;

OSI_EXTERN_C_END

#endif
