/* The receive loop of the RPC channel: takes whole messages off the byte
 * stream from the modem, checks their framing and hands each to the
 * channel's handling. Kept apart from the channel's thread, tables and IPC
 * channel (subclasses supply those) so that tests and fuzzers can drive it
 * with any byte stream. It never panics or traces: a protocol violation
 * stops the loop and is reported to the caller. */
#ifndef RPC_RX_H
#define RPC_RX_H

#include <stdint.h>

#include "rpc_channel.h"

namespace rpc {

enum class RxFault {
    None,
    Truncated,       /* the announced size exceeds what the stream holds */
    ShortMessage,    /* smaller than the header of its kind */
    TooLarge,        /* larger than the channel's buffers */
    BadAnswerSize,   /* a call asks for an answer smaller than its header or larger than a message */
    BadOpcode,       /* none of CALL, RESP, POST, EVNT */
    AnswerMismatch,  /* an answer that claims the waiting call's place but is not its answer */
    ReadFailed,      /* the stream gave fewer bytes than it announced */
};

struct RxFaultInfo {
    RxFault fault = RxFault::None;
    uint32_t opcode = 0;
    uint32_t size = 0;
    uint32_t readable = 0;
};

const char *rxFaultText(RxFault fault);

/* What becomes of an incoming answer. */
enum class AnswerVerdict {
    Accept, /* it answers the waiting call: copy it to the given record */
    Drop,   /* it answers no waiting call (late, or never asked): discard it */
    Fatal,  /* it contradicts the waiting call: protocol violation */
};

class Receiver {
public:
    /* ipar and opar: RPC_MSG_MAX_SIZE bytes each, 8-byte aligned. */
    Receiver(uint8_t *ipar, uint8_t *opar) : mIpar(ipar), mOpar(opar) {}

    /* Handles every whole message the stream holds. False at a protocol
     * violation, described in *fault; the stream is then out of step. */
    bool processAll(RxFaultInfo *fault);

protected:
    /* The byte stream from the modem. */
    virtual uint32_t readable() = 0;
    virtual uint32_t read(void *data, uint32_t size) = 0;
    /* Writes one whole message (the answer to an incoming call). */
    virtual bool write(const void *data, uint32_t size) = 0;

    /* An answer's header arrived. On Accept, *record and *capacity (at
     * least 24) say where its header and output block go; answerFinished
     * follows once `copied` bytes are there (the rest of a longer answer is
     * discarded). */
    virtual AnswerVerdict answerArrived(const rpcRespHeader_t &answer, uint8_t **record, uint32_t *capacity) = 0;
    virtual void answerFinished(const rpcRespHeader_t &answer, uint32_t copied) = 0;
    /* Runs an incoming call: in is its input block, out the zeroed output
     * block of the answer. Returns the answer's rpc_error_code. */
    virtual uint16_t serveCall(const rpcCallHeader_t &call, void *in, void *out) = 0;
    virtual void runPost(const rpcPostHeader_t &post, void *params) = 0;
    /* The modem sent an event: it is up. Called before the event is checked. */
    virtual void modemUp() = 0;
    virtual void eventArrived(rpcEventHeader_t *event) = 0;

    ~Receiver() = default;

private:
    bool fail(RxFaultInfo *fault, RxFault kind, uint32_t opcode, uint32_t size, uint32_t readable);
    bool readExactly(void *data, uint32_t size);
    bool discard(uint32_t size);
    bool receiveAnswer(const rpcHeader_t &head, RxFaultInfo *fault, uint32_t readable);
    bool receiveCall(const rpcHeader_t &head, RxFaultInfo *fault, uint32_t readable);

    uint8_t *mIpar;
    uint8_t *mOpar;
};

} // namespace rpc

#endif
