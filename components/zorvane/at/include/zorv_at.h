/* The AT engine core: command records, parameter parsers, results, the
 * command table and the ZV_ATC thread that turns channel bytes into commands. */
#ifndef ZORV_AT_H
#define ZORV_AT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_vsmap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_dispatch;
struct osiThread;

#define ZORV_AT_MAX_PARAMS 24
#define ZORV_AT_MAX_NAME_LEN 24
#define ZORV_AT_MAX_PARAM_LEN 2048
#define ZORV_AT_LINE_BUF_SIZE 2072
/* Lines a port keeps waiting while a command runs. Lines beyond it are not
 * kept: each is answered with the invalid-command-line error in its turn. */
#define ZORV_AT_MAX_QUEUED_LINES 32
#define ZORV_AT_PORT_COUNT 20

/* Events of the ZV_ATC thread. */
#define ZORV_AT_EV_DATA_ARRIVE 0x8F000001u
#define ZORV_AT_EV_RESULT 0x8F000002u
#define ZORV_AT_EV_IGNORED 0x8F000003u
#define ZORV_AT_EV_FINISH 0x8F000004u
#define ZORV_AT_EV_WORKER 0x8F000005u
/* A channel was deleted: param1 its id, param2 its port (0x8F000006 is the
 * bypass owner's data notice). */
#define ZORV_AT_EV_CHANNEL_DELETED 0x8F000007u

/* The error the parser answers to any malformed line. */
#define ZORV_AT_CME_INVALID_COMMAND_LINE 58

typedef enum {
    AT_CMD_SET = 0,  /* "=" */
    AT_CMD_TEST = 1, /* "=?" */
    AT_CMD_READ = 2, /* "?" */
    AT_CMD_EXE = 3,  /* nothing */
} atCmdType_t;

enum {
    ZORV_AT_PARAM_EMPTY = 0,
    ZORV_AT_PARAM_RAW = 1,
    ZORV_AT_PARAM_DECODED = 2,
};

/* One parameter; `value` points into the same allocation and is always
 * NUL-terminated. */
typedef struct {
    uint8_t type;
    uint16_t length;
    char *value;
} zv_at_param_t;

struct zv_at_cmd;
typedef void (*zv_at_handler_t)(struct zv_at_cmd *cmd);

typedef struct zv_at_desc {
    const char *name;
    zv_at_handler_t handler;
    uint32_t constrains;
} zv_at_desc_t;

/* A quoted parameter that starts with '{' must end with '}' before its
 * closing quote (JSON objects as one parameter). */
#define ZORV_AT_CONSTRAINS_JSON 101

typedef struct zv_at_cmd {
    struct zv_dispatch *engine;
    uint8_t dev;
    uint8_t param_count;
    uint8_t type; /* atCmdType_t */
    const zv_at_desc_t *desc;
    bool resp_flag;
    bool err_flag;
    zv_at_param_t *params[ZORV_AT_MAX_PARAMS];
    uint16_t uti;
    void *async_ctx;
    void (*async_ctx_destroy)(struct zv_at_cmd *cmd);
} zv_at_cmd_t;
typedef zv_at_cmd_t atCommand_t;

/* ---- parameter parsers: `paramok` only ever goes from true to false ---- */
typedef struct {
    uint32_t value;
    const char *str;
} zorv_ValueStrMap_t;

int zorv_atParamHex2Num(uint8_t c);
bool zorv_atParamStrFromRaw(zv_at_param_t *param, bool *paramok);
bool zorv_atParamHexDataParse(zv_at_param_t *param);
bool zorv_atParamIsEmpty(const zv_at_param_t *param);
bool zorv_atParamTrimTail(zv_at_param_t *param, unsigned length);

bool zorv_IsUintInList(uint32_t value, const uint32_t *list, unsigned count);
bool zorv_IsIntInList(int32_t value, const int32_t *list, unsigned count);
bool zorv_IsUint64InList(uint64_t value, const uint64_t *list, unsigned count);
bool zorv_IsInt64InList(int64_t value, const int64_t *list, unsigned count);

uint32_t zorv_atParamUint(zv_at_param_t *param, bool *paramok);
uint32_t zorv_atParamDefUint(zv_at_param_t *param, uint32_t defval, bool *paramok);
uint32_t zorv_atParamUintInRange(zv_at_param_t *param, uint32_t minval, uint32_t maxval, bool *paramok);
uint32_t zorv_atParamDefUintInRange(zv_at_param_t *param, uint32_t defval, uint32_t minval, uint32_t maxval,
                                    bool *paramok);
uint32_t zorv_atParamUintInList(zv_at_param_t *param, const uint32_t *list, unsigned count, bool *paramok);
uint32_t zorv_atParamDefUintInList(zv_at_param_t *param, uint32_t defval, const uint32_t *list, unsigned count,
                                   bool *paramok);

int32_t zorv_atParamInt(zv_at_param_t *param, bool *paramok);
int32_t zorv_atParamDefInt(zv_at_param_t *param, int32_t defval, bool *paramok);
int32_t zorv_atParamIntInRange(zv_at_param_t *param, int32_t minval, int32_t maxval, bool *paramok);
int32_t zorv_atParamDefIntInRange(zv_at_param_t *param, int32_t defval, int32_t minval, int32_t maxval,
                                  bool *paramok);
int32_t zorv_atParamIntInList(zv_at_param_t *param, const int32_t *list, unsigned count, bool *paramok);
int32_t zorv_atParamDefIntInList(zv_at_param_t *param, int32_t defval, const int32_t *list, unsigned count,
                                 bool *paramok);

uint64_t zorv_atParamUint64(zv_at_param_t *param, bool *paramok);
uint64_t zorv_atParamDefUint64(zv_at_param_t *param, uint64_t defval, bool *paramok);
uint64_t zorv_atParamUint64InRange(zv_at_param_t *param, uint64_t minval, uint64_t maxval, bool *paramok);
uint64_t zorv_atParamDefUint64InRange(zv_at_param_t *param, uint64_t defval, uint64_t minval, uint64_t maxval,
                                      bool *paramok);
uint64_t zorv_atParamUint64InList(zv_at_param_t *param, const uint64_t *list, unsigned count, bool *paramok);
uint64_t zorv_atParamDefUint64InList(zv_at_param_t *param, uint64_t defval, const uint64_t *list, unsigned count,
                                     bool *paramok);

int64_t zorv_atParamInt64(zv_at_param_t *param, bool *paramok);
int64_t zorv_atParamDefInt64(zv_at_param_t *param, int64_t defval, bool *paramok);
int64_t zorv_atParamInt64InRange(zv_at_param_t *param, int64_t minval, int64_t maxval, bool *paramok);
int64_t zorv_atParamDefInt64InRange(zv_at_param_t *param, int64_t defval, int64_t minval, int64_t maxval,
                                    bool *paramok);
int64_t zorv_atParamInt64InList(zv_at_param_t *param, const int64_t *list, unsigned count, bool *paramok);
int64_t zorv_atParamDefInt64InList(zv_at_param_t *param, int64_t defval, const int64_t *list, unsigned count,
                                   bool *paramok);

int64_t zorv_atParamHexInt64(zv_at_param_t *param, bool *paramok);
int64_t zorv_atParamHexInt64InRange(zv_at_param_t *param, int64_t minval, int64_t maxval, bool *paramok);

const char *zorv_atParamStr(zv_at_param_t *param, bool *paramok);
const char *zorv_atParamDefStr(zv_at_param_t *param, const char *defval, bool *paramok);
const char *zorv_atParamOptStr(zv_at_param_t *param, bool *paramok);
uint32_t zorv_atParamUintByStrMap(zv_at_param_t *param, const zorv_ValueStrMap_t *svmap, bool *paramok);
uint32_t zorv_atParamDefUintByStrMap(zv_at_param_t *param, uint32_t defval, const zorv_ValueStrMap_t *svmap,
                                     bool *paramok);
const char *zorv_atParamRawText(zv_at_param_t *param, bool *paramok);
const void *zorv_atParamHexRawText(zv_at_param_t *param, unsigned len, bool *paramok);
const void *zorv_atParamHexData(zv_at_param_t *param, unsigned len, bool *paramok);

/* ---- results ---- */
typedef enum _AtciResultCode {
    ATCI_RESULT_CODE_NULL = 0,
    ATCI_RESULT_CODE_OK = 1,
    ATCI_RESULT_CODE_ERROR = 2,
    ATCI_RESULT_CODE_CME_ERROR = 3,
    ATCI_RESULT_CODE_CMS_ERROR = 4,
    ATCI_RESULT_CODE_MAX = 5,
} ATCI_RESULT_CODE;

/* Numeric result codes of ATV0. */
#define ZORV_AT_RES_OK 0
#define ZORV_AT_RES_CONNECT 1
#define ZORV_AT_RES_ERROR 4

typedef void (*zorv_at_result_cb_t)(struct zv_dispatch *engine, uint8_t resultCode, int32_t code);

typedef struct {
    struct zv_dispatch *engine;
    int32_t resultCode;
    int32_t code;
    zorv_at_result_cb_t cb;
    void *param;
} zorv_at_result_resp_t;

extern const osiValueStrMap_t zorv_at_res_text[12];
extern const osiValueStrMap_t zorv_at_cme_text[65];
extern const osiValueStrMap_t zorv_at_cms_text[82];

const char *zorv_at_get_code_txt(uint32_t code);
const char *_getCCresultCodeText(uint32_t code);
/* The number of the basic final result whose verbose text `line` is (a whole
 * line without its line end: OK, CONNECT, NO CARRIER, ERROR, NO DIALTONE,
 * BUSY or NO ANSWER), or -1 for any other line. For readers of the engine's
 * output that must know where a command's answer ends. */
int zorv_at_final_result_of(const char *line);

/* The settings of a channel that shape the engine's output, read live for
 * every result. The settings store provides them; until it registers its
 * provider the factory defaults hold (S3 13, S4 10, S5 8, E1, V1, Q0, CMEE 1). */
typedef struct {
    uint8_t s3;
    uint8_t s4;
    uint8_t s5;
    uint8_t ate;
    uint8_t atv;
    uint8_t atq;
    uint8_t cmee;
} zorv_at_live_setting_t;
typedef void (*zorv_at_setting_provider_t)(struct zv_dispatch *engine, zorv_at_live_setting_t *out);
void zorv_at_set_setting_provider(zorv_at_setting_provider_t provider);
void zorv_at_get_live_setting(struct zv_dispatch *engine, zorv_at_live_setting_t *out);

/* Pure formatters (what the result functions write). Each returns the
 * number of bytes placed in `out` (0: nothing to write). */
size_t zorv_at_format_ok_error(const zorv_at_live_setting_t *set, int32_t code, char *out, size_t size);
/* Any basic result code by its number (1 CONNECT, 3 NO CARRIER, ...), as
 * ATV and ATQ want it. */
size_t zorv_at_format_result(const zorv_at_live_setting_t *set, uint32_t numeric, char *out, size_t size);
size_t zorv_at_format_cme_cms(const zorv_at_live_setting_t *set, int32_t resultCode, int32_t code, char *out,
                              size_t size);
size_t zorv_at_format_info(const zorv_at_live_setting_t *set, bool is_first, const char *text, size_t length,
                           int padding, char *out, size_t size);

void zorv_atResp(struct zv_dispatch *engine, int32_t resultCode, int32_t report_code, const char *rsp_buffer,
                 int padding);
void zorv_atCmdResp(struct zv_dispatch *engine, int32_t resultCode, int32_t report_code);
int zorv_atCmdRespInfoNText(struct zv_dispatch *engine, const char *text, size_t length, int padding);
/* As zorv_atCmdRespInfoNText for a text that must not reach the trace (a
 * stored authorisation code): only its length is traced. */
int zorv_atCmdRespSecretText(struct zv_dispatch *engine, const char *text, size_t length);
int zorv_resp_ok_error(struct zv_dispatch *engine, int32_t resultCode, int32_t code);
int zorv_resp_cme_cms(struct zv_dispatch *engine, int32_t resultCode, int32_t code);

/* ---- command table ---- */
#define ZV_AT_CMD_TABLE_SIZE 202
const zv_at_desc_t *zorv_at_search_desc(const char *name, size_t length);
const zv_at_desc_t *zorv_at_builtin_search_desc(const char *name, size_t length);
void zorv_app_at_add(const zv_at_desc_t *desc, unsigned list_length);
const zv_at_desc_t *zorv_app_atcmd_search_desc(const char *name, size_t length);
/* Replaceable search hook between the built-in and the application table. */
typedef const zv_at_desc_t *(*zv_atcmd_search_hook_t)(const char *name, size_t length);
void zv_atcmd_set_search_hook(zv_atcmd_search_hook_t hook);
const zv_at_desc_t *zv_atcmd_search_desc(const char *name, size_t length);
const zv_at_desc_t *zorv_at_builtin_row(unsigned index);

/* ---- engine ---- */
typedef void (*zorv_at_timeout_cb_t)(zv_at_cmd_t *cmd);

/* One response timer of a command. */
typedef struct {
    uint8_t dev;
    struct zv_dispatch *dispatch;
    struct osiTimer *timer;
    zv_at_cmd_t *cmd;
    zorv_at_timeout_cb_t cb;
    uint32_t value; /* ms */
} zorv_at_timeout_t;

void zorv_at_engine_init(void);
struct osiThread *zorv_at_get_engine_id(void);
int zorv_at_data_arrive(struct zv_dispatch *th);
int zorv_at_finish(struct zv_dispatch *engine);
void zorv_at_worker_call(struct zv_dispatch *th, void (*cb)(void *ctx), void *ctx);
/* Runs fn(ctx) on ZV_ATC, after the work handed over before it. The work is
 * kept until ZV_ATC takes it, however long its event queue stays full, so a
 * late final result handed over here always reaches its channel; false (fn
 * never runs) only without an engine or memory. Never waits. */
bool zorv_at_post_to_engine(void (*fn)(void *ctx), void *ctx);
bool zorv_at_set_timeout_cb(struct zv_dispatch *dispatch, uint32_t timeout, zorv_at_timeout_cb_t handler);
int zorv_at_list_deinit(struct zv_dispatch *dispatch);
bool zorv_atc_is_parsing(struct zv_dispatch *engine);
zv_at_cmd_t *zorv_at_get_cmd_table(struct zv_dispatch *dispatch);
/* Whether `cmd`, which handed its work to a timer or another thread with
 * `ctx` as its async_ctx, still waits for its final result and its channel
 * can take it: the command has not ended since (its end clears async_ctx),
 * the channel it came from is still the one on its port (by the channel's
 * id: a channel made since, even at the same address, is another), and the
 * channel is in command mode or online command state. Asked on the engine's
 * thread before a late answer is written. When the command still waits but
 * the answer cannot be taken, the command lets go of `ctx` (the caller frees
 * it) and ends: with its channel when that is gone, at once and with nothing
 * written when the channel reads no commands (data mode). So no port is
 * left waiting; a channel that went away is not touched. */
bool zorv_at_cmd_awaits(struct zv_dispatch *dispatch, zv_at_cmd_t *cmd, const void *ctx);
void zorv_at_set_error_flag(struct zv_dispatch *engine);
unsigned zorv_at_get_attach_cnt(struct zv_dispatch *engine);
void zorv_at_set_first_info(struct zv_dispatch *engine, bool is_first);
bool zorv_at_get_first_info(struct zv_dispatch *engine);
void zorv_at_async_param_free(zv_at_cmd_t *cmd);
void atCmdHandleAT(zv_at_cmd_t *cmd);
/* Frees `ptr` when the current command of ZV_ATC finishes; false (nothing
 * taken) off ZV_ATC or when 40 blocks already wait. */
bool zorv_at_mem_free_later(void *ptr);

/* ---- responses of the command handlers ----
 * Any thread may answer; the final result is written on ZV_ATC. Every
 * command ends with exactly one final result. */
void atCmdRespOK(struct zv_dispatch *engine);
void atCmdRespError(struct zv_dispatch *engine);
void atCmdRespCmeError(struct zv_dispatch *engine, int code);
void atCmdRespCmsError(struct zv_dispatch *engine, int code);
/* Information text with the standard framing (first text S3 S4 before,
 * S3 S4 after); the command goes on. */
void atCmdRespInfoText(struct zv_dispatch *engine, const char *text);
void atCmdRespInfoNText(struct zv_dispatch *engine, const char *text, size_t length);
/* Ends the command without writing a result. */
void atCmdRespFinish(struct zv_dispatch *engine);

/* ---- unsolicited output ----
 * A code goes to the command-mode AT channels of its SIM (zorv_urc_send: to
 * one channel, or broadcast to all); a channel running a command or in data
 * mode keeps it until the command ended or command mode returned. Callable
 * from any thread; the bytes are written on ZV_ATC. */
#define URC_OUT_METHOD_UNICAST 0
#define URC_OUT_METHOD_BROADCAST 1
int zorv_urc_send(struct zv_dispatch *dispatch, const char *data, unsigned len, int opt_mthod);
/* A result code for one channel that the sender formatted whole
 * (zorv_at_format_result: "NO CARRIER" when a data call ends by itself),
 * written as it stands, under the same rules. */
int zorv_urc_send_result(struct zv_dispatch *dispatch, const char *framed, unsigned len);
void atCmdRespDefUrcText(const char *text);
void atCmdRespSimUrcText(uint8_t sim, const char *text);
void atCmdRespSimUrcNText(uint8_t sim, const char *text, unsigned length);
void atCmdRingInd(uint8_t sim);
/* Writes what a channel kept while it was busy, once it is free (called when
 * a command ends and when data mode ends). */
void zorv_urc_flush(struct zv_dispatch *engine);
extern uint32_t zorv_urc_atcnt;

#ifdef __cplusplus
}
#endif
#endif
