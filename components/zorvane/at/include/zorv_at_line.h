/* Line assembly and command-line parsing of the AT engine, free of any
 * thread or channel so that the byte-level rules can be exercised alone. */
#ifndef ZORV_AT_LINE_H
#define ZORV_AT_LINE_H

#include "zorv_at.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *buffer;
    uint32_t buffLen;
    uint32_t buffSize;
    bool errSync;    /* dropping bytes after an overflow until S3 */
    bool quoted;     /* inside double quotes */
    bool waiting_lf; /* S3 was the last byte of a read */
} cur_at_t;

/* Receives each completed line (S3 included, not NUL-terminated). A line
 * that overflowed the buffer arrives as (NULL, 0) once its S3 is seen, so
 * that the engine can answer it instead of dropping it silently. */
typedef void (*zorv_at_line_sink_t)(void *ctx, const char *line, size_t len);

/* Feeds one read through the assembler. Returns true when the read ended
 * with S3 and the line waits for a following LF (or the LF timer). */
bool zorv_at_assemble(cur_at_t *cur, const uint8_t *data, size_t len, uint8_t s3, zorv_at_line_sink_t sink,
                      void *ctx);
/* Queues the buffered line (when not empty) and empties the buffer. */
void zorv_at_queue_buffered(cur_at_t *cur, zorv_at_line_sink_t sink, void *ctx);

/* Why a line or command was refused. */
typedef enum {
    ZORV_AT_PARSE_OK = 0,
    ZORV_AT_PARSE_SYNTAX = -1,        /* malformed text */
    ZORV_AT_PARSE_UNKNOWN = -2,       /* no row or no handler */
    ZORV_AT_PARSE_NAME_TOO_LONG = -3, /* name above 24 bytes */
    ZORV_AT_PARSE_TOO_MANY = -4,      /* more than 24 parameters */
    ZORV_AT_PARSE_PARAM_TOO_LONG = -5,
    ZORV_AT_PARSE_NO_MEMORY = -6,
} zorv_at_parse_result_t;

/* Receives each single command of a line; false refuses it (the line fails). */
typedef bool (*zorv_at_cmd_sink_t)(void *ctx, const char *text, size_t len);

/* Splits the text after "AT" into single commands. `single` is set when the
 * whole text is one command (given to `sink` too). Nothing is run here: on a
 * syntax error no command of the line may be run. */
int zorv_at_split_line(const char *rest, size_t len, zorv_at_cmd_sink_t sink, void *ctx, bool *single);

/* Parses one command into `cmd` (name lookup, type and raw parameters). The
 * caller resets `cmd` before and frees its parameters after. */
int zorv_at_parse_command(const char *text, size_t len, zv_at_cmd_t *cmd);

/* Frees every stored parameter and clears the count. */
void zorv_at_free_params(zv_at_cmd_t *cmd);

#ifdef __cplusplus
}
#endif
#endif
