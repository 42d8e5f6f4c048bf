// Byte-level rules of the AT command line: assembling lines with S3, quotes
// and backspace; splitting a line at ';'; cutting a command into name, type
// and raw parameters.
#include <stdlib.h>
#include <string.h>

#include "zorv_at_line.h"

namespace {

// Turns the raw bytes of a channel into parsed AT commands in three stages. zorv_at_assemble
// collects a line in the buffer of a cur_at_t and hands it to a sink; zorv_at_split_line expects
// the text after "AT" and passes its commands one by one to another sink; zorv_at_parse_command
// fills a zv_at_cmd_t with descriptor, type and parameters. What must survive between two reads is
// kept in the cur_at_t, so separate input streams need separate ones. Parameters are heap blocks
// held by the command, and zorv_at_free_params has to release them even after a failed parse.
constexpr uint8_t kBackspace = 0x08;
// A letter outside this set follows the extended rules: S0=3 is parsed as name S0, type set,
// parameter 3.
constexpr char kBasicLetters[] = "adehilmoqvwxz";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// strchr also finds the terminating zero of the set, so without the first test a zero byte would
// pass as a basic letter.
bool isBasicLetter(char c) { return c != 0 && strchr(kBasicLetters, lower(c)) != nullptr; }

void emptyBuffer(cur_at_t *cur) {
    cur->buffLen = 0;
    cur->waiting_lf = false;
}

// Returns true when the byte ended the read's processing (S3 as last byte).
bool storeByte(cur_at_t *cur, uint8_t ch, bool more, uint8_t s3, zorv_at_line_sink_t sink, void *ctx) {
    // The caller has already checked that there is room. S3 is stored as well, so a finished line
    // reaches the sink with S3 as its last byte.
    cur->buffer[cur->buffLen++] = static_cast<char>(ch);
    if (ch != s3)
        return false;
    // With more bytes behind it the line must leave the buffer now, or the next line would be
    // appended to it. As the last byte of the read it stays, marked by waiting_lf, until
    // zorv_at_queue_buffered hands it over.
    if (more) {
        zorv_at_queue_buffered(cur, sink, ctx);
        return false;
    }
    cur->waiting_lf = true;
    return true;
}

// Basic command: letter, then digits, '*', '#', non-basic letters other than
// 's', and '+' followed by a digit. Returns the length or -1.
int basicCommandLength(const char *s, size_t len) {
    // The scan starts behind the command letter. For E0V1 the digit at index 1 goes on and the
    // basic letter V at index 2 stops it, so the length is 2 and V1 is left for the next round.
    size_t i = 1;
    // A dial string runs to the ';' that ends it: its modifiers (I and i for
    // CLIR, W, P and the like) are letters of other commands elsewhere.
    if (lower(s[0]) == 'd') {
        while (i < len && s[i] != ';')
            i++;
        return static_cast<int>(i);
    }
    while (i < len) {
        char c = s[i];
        bool goesOn = isDigit(c) || c == '*' || c == '#' || (isLetter(c) && !isBasicLetter(c) && lower(c) != 's') ||
                      (c == '+' && i + 1 < len && isDigit(s[i + 1]));
        if (goesOn) {
            i++;
            continue;
        }
        // From index 2 on the command has an argument, and whatever does not continue it starts
        // the next one: X4+CSQ is cut before the '+', which has no digit behind it. Directly
        // behind the letter only ';' and '&' are accepted.
        if (c == ';' || c == '&' || i >= 2)
            break;
        return -1; // only its letter: "ATE?" and the like
    }
    return static_cast<int>(i);
}

int ampersandCommandLength(const char *s, size_t len) {
    if (len < 2 || !isLetter(s[1]))
        return -1;
    size_t i = 2;
    while (i < len && isDigit(s[i]))
        i++;
    return static_cast<int>(i);
}

// Extended command: up to the first ';' outside a string. A quote closes a
// string only when followed by the end, ',' or ';'.
int extendedCommandLength(const char *s, size_t len) {
    // In +CMGS="a;b",1;+CSQ the first ';' lies inside the string and is passed over; the second
    // one, at index 13, ends the command. A string still open at the end of the text makes the
    // whole command invalid.
    bool inString = false;
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (!inString) {
            if (c == ';')
                return static_cast<int>(i);
            if (c == '"')
                inString = true;
        } else if (c == '"') {
            char next = i + 1 < len ? s[i + 1] : 0;
            if (next == 0 || next == ',' || next == ';')
                inString = false;
        }
    }
    return inString ? -1 : static_cast<int>(len);
}

zv_at_param_t *newParam(const char *text, size_t len) {
    // Header and text share one block, so a single free releases both. The extra byte holds a
    // closing zero that is not counted in length.
    auto *p = static_cast<zv_at_param_t *>(malloc(sizeof(zv_at_param_t) + len + 1));
    if (p == nullptr)
        return nullptr;
    p->value = reinterpret_cast<char *>(p + 1);
    memcpy(p->value, text, len);
    p->value[len] = 0;
    p->length = static_cast<uint16_t>(len);
    // Only a parameter without any text is EMPTY. A quoted empty string keeps its two quotes here
    // and is RAW with length 2.
    p->type = len == 0 ? ZORV_AT_PARAM_EMPTY : ZORV_AT_PARAM_RAW;
    return p;
}

int addParam(zv_at_cmd_t *cmd, const char *text, size_t len) {
    // Both limits are checked before allocating. On any failure the parameters added earlier stay
    // in the command for zorv_at_free_params.
    if (cmd->param_count >= ZORV_AT_MAX_PARAMS)
        return ZORV_AT_PARSE_TOO_MANY;
    if (len > ZORV_AT_MAX_PARAM_LEN)
        return ZORV_AT_PARSE_PARAM_TOO_LONG;
    zv_at_param_t *p = newParam(text, len);
    if (p == nullptr)
        return ZORV_AT_PARSE_NO_MEMORY;
    cmd->params[cmd->param_count++] = p;
    return ZORV_AT_PARSE_OK;
}

// Length of a quoted parameter at `s` (up to its closing quote), or -1.
int quotedParamLength(const char *s, size_t len, bool json) {
    // In JSON text a quote followed by ',' is common, as behind v in "{"k":"v","n":1}". When the
    // text opens with a brace, only a quote directly behind '}' may therefore close the parameter.
    bool needBrace = json && len > 1 && s[1] == '{';
    for (size_t i = 1; i < len; i++) {
        if (s[i] != '"')
            continue;
        if (i + 1 < len && s[i + 1] != ',')
            continue;
        if (needBrace && s[i - 1] != '}')
            continue;
        return static_cast<int>(i + 1);
    }
    return -1;
}

int splitParams(const char *s, size_t len, zv_at_cmd_t *cmd) {
    if (len == 0)
        return ZORV_AT_PARSE_OK;
    // The descriptor decides how quotes are read, so the command must have been looked up before
    // its parameters are split.
    const bool json = cmd->desc != nullptr && cmd->desc->constrains == ZORV_AT_CONSTRAINS_JSON;
    size_t pos = 0;
    for (;;) {
        size_t plen;
        if (pos < len && s[pos] == '"') {
            int q = quotedParamLength(s + pos, len - pos, json);
            if (q < 0)
                return ZORV_AT_PARSE_SYNTAX;
            plen = static_cast<size_t>(q);
        } else {
            const char *comma = static_cast<const char *>(memchr(s + pos, ',', len - pos));
            plen = comma ? static_cast<size_t>(comma - (s + pos)) : len - pos;
        }
        int r = addParam(cmd, s + pos, plen);
        if (r != ZORV_AT_PARSE_OK)
            return r;
        pos += plen;
        if (pos >= len)
            return ZORV_AT_PARSE_OK;
        // At this point pos is on a comma, because a quoted parameter ends only before a comma or
        // at the end. "1,,3" gives three parameters with the middle one EMPTY, and "1," gives two.
        pos++; // the ',' (a trailing one leaves one empty parameter)
        if (pos == len)
            return addParam(cmd, s + pos, 0);
    }
}

int lookup(zv_at_cmd_t *cmd, const char *name, size_t len) {
    cmd->desc = zorv_at_search_desc(name, len);
    // An entry without a handler counts as unknown, and desc is cleared so that a failed lookup
    // leaves no descriptor behind.
    if (cmd->desc == nullptr || cmd->desc->handler == nullptr) {
        cmd->desc = nullptr;
        return ZORV_AT_PARSE_UNKNOWN;
    }
    return ZORV_AT_PARSE_OK;
}

int parseBasic(const char *s, size_t len, zv_at_cmd_t *cmd) {
    size_t nameLen = s[0] == '&' ? 2 : 1;
    if (len < nameLen)
        return ZORV_AT_PARSE_SYNTAX;
    int r = lookup(cmd, s, nameLen);
    if (r != ZORV_AT_PARSE_OK)
        return r;
    if (len == nameLen) {
        cmd->type = AT_CMD_EXE;
        return ZORV_AT_PARSE_OK;
    }
    // The rest is one parameter and is not split at commas: D1,2 has the name D and the single
    // parameter "1,2".
    cmd->type = AT_CMD_SET;
    return addParam(cmd, s + nameLen, len - nameLen);
}

int parseExtended(const char *s, size_t len, zv_at_cmd_t *cmd) {
    const char *eq = static_cast<const char *>(memchr(s, '=', len));
    const char *q = static_cast<const char *>(memchr(s, '?', len));
    const char *end = s + len;
    size_t nameLen = len;
    // Only the first '=' and the first '?' decide the type. +X=? is a test, while +X="a?" is a set
    // because its '?' is not directly behind the '='. +X?=1 and +X=?1 are refused.
    if (eq != nullptr && q != nullptr) {
        if (q < eq)
            return ZORV_AT_PARSE_SYNTAX;
        if (q == eq + 1) {
            if (q + 1 != end)
                return ZORV_AT_PARSE_SYNTAX;
            cmd->type = AT_CMD_TEST;
        } else {
            cmd->type = AT_CMD_SET;
        }
        nameLen = static_cast<size_t>(eq - s);
    } else if (q != nullptr) {
        if (q + 1 != end)
            return ZORV_AT_PARSE_SYNTAX;
        cmd->type = AT_CMD_READ;
        nameLen = static_cast<size_t>(q - s);
    } else if (eq != nullptr) {
        cmd->type = AT_CMD_SET;
        nameLen = static_cast<size_t>(eq - s);
    } else {
        cmd->type = AT_CMD_EXE;
    }
    if (nameLen > ZORV_AT_MAX_NAME_LEN)
        return ZORV_AT_PARSE_NAME_TOO_LONG;
    int r = lookup(cmd, s, nameLen);
    if (r != ZORV_AT_PARSE_OK || cmd->type != AT_CMD_SET)
        return r;
    return splitParams(eq + 1, static_cast<size_t>(end - (eq + 1)), cmd);
}

} // namespace

extern "C" {

void zorv_at_queue_buffered(cur_at_t *cur, zorv_at_line_sink_t sink, void *ctx) {
    // The sink gets a pointer into the line buffer, which is reused afterwards, so it must take
    // what it needs during the call.
    if (cur->buffLen > 0)
        sink(ctx, cur->buffer, cur->buffLen);
    emptyBuffer(cur);
}

bool zorv_at_assemble(cur_at_t *cur, const uint8_t *data, size_t len, uint8_t s3, zorv_at_line_sink_t sink,
                      void *ctx) {
    for (size_t i = 0; i < len; i++) {
        const uint8_t ch = data[i];
        const bool more = i + 1 < len;
        if (ch == kBackspace && s3 != kBackspace) {
            if (cur->buffLen > 0)
                cur->buffLen--;
            continue;
        }
        // The state is flipped for every quote, even in bytes that are then dropped. The 'T' of
        // "AT" resets it, so an odd quote in earlier input cannot keep spaces in the new line.
        if (ch == '"')
            cur->quoted = !cur->quoted;
        // At most buffSize - 1 bytes are held: with a size of 16, the byte that arrives when 15
        // are stored drops the line, even if it is S3. The sink learns of it through a null line
        // of length 0.
        if (cur->buffLen >= cur->buffSize - 1) {
            // Too long: drop it all and resynchronise on the next S3. The
            // dropped line is reported when its end is seen.
            cur->buffLen = 0;
            cur->errSync = true;
            cur->quoted = false;
            if (ch == s3) {
                cur->errSync = false;
                sink(ctx, nullptr, 0);
            }
            continue;
        }
        if (cur->errSync) {
            if (ch == s3) {
                cur->errSync = false;
                sink(ctx, nullptr, 0);
            }
            continue;
        }
        if (ch == ' ' && !cur->quoted)
            continue;
        // Bytes before the 'A' are skipped, which also swallows a line feed that follows a
        // carriage return used as S3.
        if (cur->buffLen == 0) {
            if (ch == 'A' || ch == 'a')
                cur->buffer[cur->buffLen++] = static_cast<char>(ch);
            continue;
        }
        if (cur->buffLen == 1) {
            if (ch == 'T' || ch == 't') {
                cur->buffer[cur->buffLen++] = static_cast<char>(ch);
                cur->quoted = false;
            } else {
                cur->buffLen = 0;
            }
            continue;
        }
        if (storeByte(cur, ch, more, s3, sink, ctx))
            return true;
    }
    return false;
}

int zorv_at_split_line(const char *rest, size_t len, zorv_at_cmd_sink_t sink, void *ctx, bool *single) {
    *single = false;
    size_t begin = 0;
    bool queued = false;
    while (begin < len) {
        const char *s = rest + begin;
        const size_t left = len - begin;
        const char c = s[0];
        int n;
        // A second "AT" inside the line is refused here; otherwise its A would be taken as a basic
        // command with T as its argument.
        if (left >= 2 && lower(c) == 'a' && lower(s[1]) == 't')
            return ZORV_AT_PARSE_SYNTAX;
        if (isBasicLetter(c))
            n = basicCommandLength(s, left);
        else if (c == '&')
            n = ampersandCommandLength(s, left);
        else if (c == '+' || c == '*' || c == '$' || c == '%' || c == '^' || isLetter(c))
            n = extendedCommandLength(s, left);
        else
            return ZORV_AT_PARSE_SYNTAX;
        if (n <= 0)
            return ZORV_AT_PARSE_SYNTAX;
        const size_t cmdLen = static_cast<size_t>(n);
        // single is set only when the first command fills the whole text, and before the sink
        // runs. A trailing ';' makes it false. Commands already passed on are not taken back when
        // a later one turns out to be invalid.
        if (!queued && cmdLen == left) {
            *single = true;
            return sink(ctx, s, cmdLen) ? ZORV_AT_PARSE_OK : ZORV_AT_PARSE_NO_MEMORY;
        }
        if (!sink(ctx, s, cmdLen))
            return ZORV_AT_PARSE_NO_MEMORY;
        queued = true;
        begin += cmdLen;
        if (begin < len && rest[begin] == ';')
            begin++;
    }
    return ZORV_AT_PARSE_OK;
}

int zorv_at_parse_command(const char *text, size_t len, zv_at_cmd_t *cmd) {
    if (text == nullptr || len == 0)
        return ZORV_AT_PARSE_SYNTAX;
    if (isBasicLetter(text[0]) || text[0] == '&')
        return parseBasic(text, len, cmd);
    return parseExtended(text, len, cmd);
}

void zorv_at_free_params(zv_at_cmd_t *cmd) {
    // All slots are freed, not just param_count of them, so unused slots must be null before the
    // first parse. Clearing them makes a second call harmless.
    for (unsigned i = 0; i < ZORV_AT_MAX_PARAMS; i++) {
        free(cmd->params[i]);
        cmd->params[i] = nullptr;
    }
    cmd->param_count = 0;
}

} // extern "C"
