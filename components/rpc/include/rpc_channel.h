/* The RPC channel to the modem processor.
 *
 * Every service call between the two processors travels as a message on
 * IPC channel 2. This layer sends synchronous calls to the modem and waits
 * for their answers, answers the modem's calls into this processor, runs the
 * modem's one-way posts and hands the modem's events to registered routers.
 * Incoming messages and their handlers all run on the thread "rpc".
 *
 * Messages are little-endian and travel back to back in the channel's byte
 * rings; each starts with an 8-byte header (opcode, size of the whole
 * message). Functions are named on the wire by a tag: the first four bytes of
 * the MD5 digest of the function's name, read big-endian; events by their id.
 * The tables below are generated (tools/rpcgen) and sorted by tag. */
#ifndef RPC_CHANNEL_H
#define RPC_CHANNEL_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Opcodes: four ASCII characters in memory order, read little-endian. */
#define RPC_OPCODE_CALL OSI_MAKE_TAG('C', 'A', 'L', 'L')
#define RPC_OPCODE_RESP OSI_MAKE_TAG('R', 'E', 'S', 'P')
#define RPC_OPCODE_POST OSI_MAKE_TAG('P', 'O', 'S', 'T')
#define RPC_OPCODE_EVNT OSI_MAKE_TAG('E', 'V', 'N', 'T')

/* rpc_error_code of an answer. */
#define RPC_ERROR_NONE 0
#define RPC_ERROR_NO_FUNCTION 2 /* the callee has no function with this tag */

/* The receive and answer buffers of the channel; no message is larger. */
#define RPC_MSG_MAX_SIZE 1024u
/* The IPC channel that carries RPC. */
#define RPC_IPC_CHANNEL 2

/* rpcSendCall: the call was not sent, or the modem did not execute it. */
#define RPC_CALL_NOT_EXECUTED (-2)

/* Liveness answer of RPC_rpcHelloOnAP, agreed with the modem image. */
#define RPC_HELLO_ON_AP_ANSWER 0x41504F4Bu /* "APOK" */

/* nType (second byte of par3) of an event whose pointer parameters could
 * not be copied: it is routed with par1 and par2 cleared. */
#define RPC_EVENT_TYPE_UNPACK_FAILED 0xFFu

/* Power-management source of the channel: the trace-tag packing of "RPCD". */
#define RPC_PM_SOURCE_TAG 0x0890E852u

typedef struct {
    uint32_t opcode;
    uint32_t size; /* the whole message, header included */
} rpcHeader_t;

typedef struct {
    uint32_t opcode;         /* RPC_OPCODE_CALL */
    uint32_t size;           /* rounded up to a multiple of 8 by the sender */
    uint32_t api_tag;
    uint32_t caller_sync;    /* the caller's semaphore, echoed back */
    uint32_t caller_rsp_ptr; /* the caller's answer buffer, echoed back */
    uint16_t seq;
    uint16_t rsp_size;       /* bytes of the whole answer, header included */
} rpcCallHeader_t;

typedef struct {
    uint32_t opcode; /* RPC_OPCODE_RESP */
    uint32_t size;
    uint32_t api_tag;
    uint32_t caller_sync;
    uint32_t caller_rsp_ptr;
    uint16_t seq;
    uint16_t rpc_error_code; /* RPC_ERROR_* */
} rpcRespHeader_t;

typedef struct {
    uint32_t opcode; /* RPC_OPCODE_POST */
    uint32_t size;
    uint32_t post_tag;
    uint32_t padding;
} rpcPostHeader_t;

typedef struct {
    uint32_t opcode; /* RPC_OPCODE_EVNT */
    uint32_t size;
    uint32_t id;     /* from here on the layout of osiEvent_t */
    uint32_t par1;
    uint32_t par2;
    uint32_t par3;
} rpcEventHeader_t;

OSI_STATIC_ASSERT(sizeof(rpcHeader_t) == 8, "RPC header is 8 bytes");
OSI_STATIC_ASSERT(sizeof(rpcCallHeader_t) == 24, "call header is 24 bytes");
OSI_STATIC_ASSERT(offsetof(rpcCallHeader_t, api_tag) == 8, "call header layout");
OSI_STATIC_ASSERT(offsetof(rpcCallHeader_t, caller_sync) == 12, "call header layout");
OSI_STATIC_ASSERT(offsetof(rpcCallHeader_t, caller_rsp_ptr) == 16, "call header layout");
OSI_STATIC_ASSERT(offsetof(rpcCallHeader_t, seq) == 20, "call header layout");
OSI_STATIC_ASSERT(offsetof(rpcCallHeader_t, rsp_size) == 22, "call header layout");
OSI_STATIC_ASSERT(sizeof(rpcRespHeader_t) == 24, "answer header is 24 bytes");
OSI_STATIC_ASSERT(offsetof(rpcRespHeader_t, seq) == 20, "answer header layout");
OSI_STATIC_ASSERT(offsetof(rpcRespHeader_t, rpc_error_code) == 22, "answer header layout");
OSI_STATIC_ASSERT(sizeof(rpcPostHeader_t) == 16, "post header is 16 bytes");
OSI_STATIC_ASSERT(offsetof(rpcPostHeader_t, post_tag) == 8, "post header layout");
OSI_STATIC_ASSERT(sizeof(rpcEventHeader_t) == 24, "event header is 24 bytes");
OSI_STATIC_ASSERT(offsetof(rpcEventHeader_t, id) == 8, "event header layout");
OSI_STATIC_ASSERT(offsetof(rpcEventHeader_t, par3) == 20, "event header layout");

/* ---- generated tables (sorted by tag, searched by binary search) ---- */

/* A function of this processor that the modem calls or posts: in points at
 * the input block, out at the output block of the answer (for a post, a
 * scratch block that goes nowhere). */
typedef void (*rpcApiFunction_t)(void *in, void *out);
typedef struct {
    uint32_t tag;
    rpcApiFunction_t function;
} rpcApiEntry_t;

/* Turns the pointer parameters of an event into private heap copies. */
typedef bool (*rpcEventUnpack_t)(rpcEventHeader_t *event);
/* Which parameters of an unpacked event are heap blocks, by the same rule
 * the unpacker followed: RPC_EVENT_BLOCK_PAR1 | RPC_EVENT_BLOCK_PAR2. */
typedef uint32_t (*rpcEventBlocks_t)(const osiEvent_t *event);
typedef struct {
    uint32_t id;
    rpcEventUnpack_t unpack;
    rpcEventBlocks_t blocks;
} rpcEventUnpacker_t;

#define RPC_EVENT_BLOCK_PAR1 1u
#define RPC_EVENT_BLOCK_PAR2 2u
/* The largest block an event can carry: what a message holds after its header. */
#define RPC_EVENT_BLOCK_MAX (RPC_MSG_MAX_SIZE - 24u)

typedef struct {
    uint32_t tag;
    const char *name;
} rpcApiName_t;

extern const rpcApiEntry_t gRpcApiTable[];
extern const unsigned gRpcApiTableSize;
extern const rpcEventUnpacker_t gRpcEventRecvTable[];
extern const unsigned gRpcEventRecvTableSize;
extern const rpcApiName_t gApiNameTable[];
extern const unsigned gApiNameTableSize;

rpcApiFunction_t rpcFindFunctionByTag(uint32_t tag);
rpcEventUnpack_t rpcFindEventUnpacker(uint32_t tag);
/* The function's name for logs; "" for an unknown tag. */
const char *rpcFindNameByTag(uint32_t tag);

/* ---- the channel ---- */

/* Receives the 16-byte events (osiEvent_t layout) of a registered range.
 *
 * Ownership of event blocks: an event whose id has an unpacker may carry
 * heap blocks in param1/param2 (rpcEventBlocks says which). They belong to
 * exactly one party at a time: the channel until it calls a router, then
 * that router, then whoever the router posts the event to, and so on to the
 * thread that finally handles the event, which frees them. Whoever ends up
 * holding such an event without a taker (no range matches, no thread to
 * post to, a full queue, no handler) frees the blocks with
 * rpcEventFreeBlocks. So an event that carries blocks goes to the first
 * matching range only; an event of plain values goes to every matching
 * range. */
typedef void (*rpcEventRouter_t)(void *ctx, const osiEvent_t *event);

typedef struct {
    uint32_t start;
    uint32_t end;
    rpcEventRouter_t router;
    void *ctx;
} rpcEventRange_t;

#define RPC_EVENT_RANGE_COUNT 4

typedef struct osiPmSource osiPmSource_t;
struct smd_ch;

/* The call waiting for its answer (at most one: calls are serialised). */
typedef struct {
    bool active;       /* a caller waits */
    bool answered;     /* its answer has been copied */
    uint16_t seq;
    uint8_t *record;   /* the caller's record, where the answer goes */
    uint32_t capacity; /* bytes the answer may fill: the call's rsp_size */
} rpcPendingCall_t;

typedef struct rpcChannel {
    struct smd_ch *ch;         /* IPC channel 2 */
    osiThread_t *task_id;      /* "rpc" */
    osiMutex_t *lock;          /* serialises outgoing calls */
    osiSemaphore_t *call_sync; /* released when the answer has been copied */
    uint32_t seq;              /* its low 16 bits go on the wire */
    uint32_t range_count;
    bool bCpInd;               /* the modem may be called */
    osiPmSource_t *pm_source;  /* wake lock while a call waits */
    rpcEventRange_t ranges[RPC_EVENT_RANGE_COUNT];
    uint8_t recv_ipar[RPC_MSG_MAX_SIZE] OSI_ALIGNED(8);
    uint8_t recv_opar[RPC_MSG_MAX_SIZE] OSI_ALIGNED(8);
    /* Matching answers to the waiting call, and how long a call waits. */
    osiMutex_t *pending_lock;
    rpcPendingCall_t pending;
    osiMutex_t *write_lock;    /* one whole message at a time into the ring */
    uint32_t call_timeout_ms;  /* OSI_WAIT_FOREVER unless set */
} rpcChannel_t;

extern rpcChannel_t *gRpcChannel;

/* Creates the channel on the first call (thread "rpc", IPC channel 2) and
 * returns it; later calls return the same channel. NULL when memory runs out. */
rpcChannel_t *rpcChannelOpen(void);

/* Sends the call record `call` (an rpcCallHeader_t followed by the input
 * parameters) and blocks until its answer has been copied over the record at
 * caller_rsp_ptr. The caller fills size (header plus parameters), api_tag,
 * caller_rsp_ptr and rsp_size; the record must hold max(size rounded up to 8,
 * rsp_size) bytes. 0 when the modem executed the call; RPC_CALL_NOT_EXECUTED
 * when the call was not sent (modem not up, message too large, channel
 * failure, time-out) or the answer carries a non-zero rpc_error_code.
 * Never call it on the "rpc" thread: only that thread receives the answer. */
int rpcSendCall(rpcChannel_t *channel, void *call);

/* How long rpcSendCall waits for an answer; OSI_WAIT_FOREVER (the default)
 * waits as long as it takes. A call that times out returns
 * RPC_CALL_NOT_EXECUTED, and its answer, should it still come, is dropped. */
void rpcSetCallTimeout(rpcChannel_t *channel, uint32_t timeout_ms);

/* Events with start <= id <= end go to router(ctx, event), on "rpc". False
 * for a NULL channel or router, end < start, or when all four ranges are
 * taken; an identical registration succeeds without taking a second range. */
bool rpcRegisterEvents(rpcChannel_t *channel, uint32_t start, uint32_t end, rpcEventRouter_t router, void *ctx);

/* For events whose par1 and par2 stand for data blocks after the header
 * (ptr1_size bytes, then ptr2_size bytes): checks that the message size is
 * 24 plus both blocks rounded up to 8, copies each non-empty block to a new
 * heap block and stores its address in par1 or par2 (the receiver of the
 * event frees them). False on a size mismatch or when memory runs out; the
 * event is then left as it was. */
bool rpcUnpackPointerEvent(rpcEventHeader_t *event, uint32_t ptr1_size, uint32_t ptr2_size);

/* The unpackers' entry: block sizes as computed from the modem's values, in
 * 64 bits. A size beyond RPC_EVENT_BLOCK_MAX is refused (false, traced)
 * before anything narrows it; otherwise rpcUnpackPointerEvent. */
bool rpcUnpackEventBlocks(rpcEventHeader_t *event, uint64_t ptr1_size, uint64_t ptr2_size);

/* Which parameters of the event are heap blocks now: the bits of its
 * unpacker's rule whose parameter is not 0 (0 for ids without unpacker). */
uint32_t rpcEventBlocks(const osiEvent_t *event);
/* Frees the heap blocks the event carries (see rpcEventBlocks); for the
 * holder of an event that nobody takes. */
void rpcEventFreeBlocks(const osiEvent_t *event);

/* The 16-bit value at `address` in the external RAM the modem owns (where
 * it places the data its events point at); RPC_MODEM_WORD_UNREADABLE, more
 * than any block size, for an address outside it. */
#define RPC_MODEM_WORD_UNREADABLE 0x100000000ull
uint64_t rpcModemHalfWord(uint64_t address);
/* For a function the modem calls or posts, while it runs on "rpc": the
 * bytes of the received message from `in` (its input block) to the end,
 * appended blocks included; 0 for any other pointer. The served functions'
 * wrappers take appended blocks only within it. */
uint32_t rpcServedInputBytes(const void *in);

/* The modem's liveness call: writes RPC_HELLO_ON_AP_ANSWER to out. */
void RPC_rpcHelloOnAP(void *in, void *out);

OSI_EXTERN_C_END

#endif
