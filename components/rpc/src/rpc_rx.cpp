/* The receive loop of the RPC channel (see rpc_rx.h). */
#include "rpc_rx.h"

#include <string.h>

namespace rpc {

// Takes messages off the modem's byte stream one after another and hands each to the subclass.
// processAll reads the common header into mIpar, compares the announced size with the bytes
// available and branches on the opcode. Calls, posts and events are read whole into mIpar behind
// that header; an answer's payload goes straight into the waiting caller's record instead. Answers
// to the modem are built in mOpar. mIpar is reused for the next message, so nothing may rely on
// its contents after its handler returns.
const char *rxFaultText(RxFault fault)
{
    switch (fault) {
    case RxFault::None:
        return "none";
    case RxFault::Truncated:
        return "message larger than the bytes received";
    case RxFault::ShortMessage:
        return "message shorter than its header";
    case RxFault::TooLarge:
        return "message larger than the receive buffer";
    case RxFault::BadAnswerSize:
        return "call asks for an impossible answer size";
    case RxFault::BadOpcode:
        return "unknown opcode";
    case RxFault::AnswerMismatch:
        return "answer does not match the waiting call";
    case RxFault::ReadFailed:
        return "channel read fewer bytes than available";
    }
    return "?";
}

// Returns false so that a check can record its fault and leave in one statement. A null fault is
// allowed and merely loses the details.
bool Receiver::fail(RxFaultInfo *fault, RxFault kind, uint32_t opcode, uint32_t size, uint32_t readable)
{
    if (fault != nullptr) {
        fault->fault = kind;
        fault->opcode = opcode;
        fault->size = size;
        fault->readable = readable;
    }
    return false;
}

// A size of 0 succeeds without calling read(), as for an answer that is nothing but its header.
bool Receiver::readExactly(void *data, uint32_t size)
{
    return size == 0 || read(data, size) == size;
}

/* Skips bytes of a message nobody takes, through the receive buffer. */
bool Receiver::discard(uint32_t size)
{
    while (size > 0) {
        // Each round overwrites the start of mIpar, so headers still needed must have been copied
        // out before.
        const uint32_t n = size < RPC_MSG_MAX_SIZE ? size : RPC_MSG_MAX_SIZE;
        if (!readExactly(mIpar, n))
            return false;
        size -= n;
    }
    return true;
}

bool Receiver::receiveAnswer(const rpcHeader_t &head, RxFaultInfo *fault, uint32_t readable)
{
    // This check comes before the payload subtraction below, which would wrap for a size smaller
    // than the header.
    if (head.size < sizeof(rpcRespHeader_t))
        return fail(fault, RxFault::ShortMessage, head.opcode, head.size, readable);
    if (head.size > RPC_MSG_MAX_SIZE)
        return fail(fault, RxFault::TooLarge, head.opcode, head.size, readable);
    if (!readExactly(mIpar + sizeof(rpcHeader_t), sizeof(rpcRespHeader_t) - sizeof(rpcHeader_t)))
        return fail(fault, RxFault::ReadFailed, head.opcode, head.size, readable);
    rpcRespHeader_t answer;
    memcpy(&answer, mIpar, sizeof answer);
    const uint32_t payload = head.size - sizeof answer;

    uint8_t *record = nullptr;
    uint32_t capacity = 0;
    // The verdict is asked for before the payload is read, so that an accepted payload needs no
    // detour through mIpar.
    switch (answerArrived(answer, &record, &capacity)) {
    case AnswerVerdict::Drop:
        // A dropped answer's payload must still leave the stream, or its first bytes would be
        // taken for the next header.
        if (!discard(payload))
            return fail(fault, RxFault::ReadFailed, head.opcode, head.size, readable);
        return true;
    case AnswerVerdict::Fatal:
        return fail(fault, RxFault::AnswerMismatch, head.opcode, head.size, readable);
    case AnswerVerdict::Accept:
        break;
    }
    /* The record holds `capacity` bytes: what does not fit is not copied. */
    const uint32_t room = capacity > sizeof answer ? capacity - uint32_t(sizeof answer) : 0;
    // With a capacity of 32 and a 48-byte answer, room is 8 and payload 24: 8 bytes are copied and
    // 16 discarded.
    const uint32_t copied = payload < room ? payload : room;
    memcpy(record, &answer, sizeof answer);
    const bool ok = readExactly(record + sizeof answer, copied) && discard(payload - copied);
    answerFinished(answer, uint32_t(sizeof answer) + copied);
    if (!ok)
        return fail(fault, RxFault::ReadFailed, head.opcode, head.size, readable);
    return true;
}

bool Receiver::receiveCall(const rpcHeader_t &head, RxFaultInfo *fault, uint32_t readable)
{
    if (head.size < sizeof(rpcCallHeader_t))
        return fail(fault, RxFault::ShortMessage, head.opcode, head.size, readable);
    if (head.size > RPC_MSG_MAX_SIZE)
        return fail(fault, RxFault::TooLarge, head.opcode, head.size, readable);
    if (!readExactly(mIpar + sizeof(rpcHeader_t), head.size - uint32_t(sizeof(rpcHeader_t))))
        return fail(fault, RxFault::ReadFailed, head.opcode, head.size, readable);
    rpcCallHeader_t call;
    memcpy(&call, mIpar, sizeof call);
    // The lower bound keeps the memset length below from wrapping, the upper one keeps the answer
    // inside mOpar.
    if (call.rsp_size < sizeof(rpcRespHeader_t) || call.rsp_size > RPC_MSG_MAX_SIZE)
        return fail(fault, RxFault::BadAnswerSize, head.opcode, head.size, readable);

    rpcRespHeader_t answer;
    answer.opcode = RPC_OPCODE_RESP;
    answer.size = call.rsp_size;
    // The tag, sync, record pointer and sequence number go back unchanged, which ties the answer
    // to its call.
    answer.api_tag = call.api_tag;
    answer.caller_sync = call.caller_sync;
    answer.caller_rsp_ptr = call.caller_rsp_ptr;
    answer.seq = call.seq;
    // Clearing first means that output the function leaves unwritten goes out as zeros, not as
    // remains of an earlier answer.
    memset(mOpar + sizeof answer, 0, call.rsp_size - sizeof answer);
    answer.rpc_error_code = serveCall(call, mIpar + sizeof call, mOpar + sizeof answer);
    // The header is copied last because its error code is known only once serveCall has returned.
    memcpy(mOpar, &answer, sizeof answer);
    write(mOpar, call.rsp_size); /* a failed write is the subclass's to report */
    return true;
}

bool Receiver::processAll(RxFaultInfo *fault)
{
    for (;;) {
        const uint32_t avail = readable();
        // An incomplete header stays in the stream unread, and a later processAll picks it up.
        if (avail < sizeof(rpcHeader_t))
            return true;
        if (!readExactly(mIpar, sizeof(rpcHeader_t)))
            return fail(fault, RxFault::ReadFailed, 0, 0, avail);
        rpcHeader_t head;
        memcpy(&head, mIpar, sizeof head);
        /* The modem writes every message whole: a partial one means the
         * stream is out of step. */
        if (head.size > avail)
            return fail(fault, RxFault::Truncated, head.opcode, head.size, avail);

        bool ok;
        switch (head.opcode) {
        case RPC_OPCODE_RESP:
            ok = receiveAnswer(head, fault, avail);
            break;
        case RPC_OPCODE_CALL:
            ok = receiveCall(head, fault, avail);
            break;
        case RPC_OPCODE_POST:
            if (head.size < sizeof(rpcPostHeader_t))
                return fail(fault, RxFault::ShortMessage, head.opcode, head.size, avail);
            if (head.size > RPC_MSG_MAX_SIZE)
                return fail(fault, RxFault::TooLarge, head.opcode, head.size, avail);
            if (!readExactly(mIpar + sizeof head, head.size - uint32_t(sizeof head)))
                return fail(fault, RxFault::ReadFailed, head.opcode, head.size, avail);
            {
                rpcPostHeader_t post;
                memcpy(&post, mIpar, sizeof post);
                runPost(post, mIpar + sizeof post);
            }
            ok = true;
            break;
        case RPC_OPCODE_EVNT:
            modemUp();
            if (head.size < sizeof(rpcEventHeader_t))
                return fail(fault, RxFault::ShortMessage, head.opcode, head.size, avail);
            if (head.size > RPC_MSG_MAX_SIZE)
                return fail(fault, RxFault::TooLarge, head.opcode, head.size, avail);
            if (!readExactly(mIpar + sizeof head, head.size - uint32_t(sizeof head)))
                return fail(fault, RxFault::ReadFailed, head.opcode, head.size, avail);
            // The event is passed in place and its memory is overwritten by the next message.
            eventArrived(reinterpret_cast<rpcEventHeader_t *>(mIpar));
            ok = true;
            break;
        default:
            return fail(fault, RxFault::BadOpcode, head.opcode, head.size, avail);
        }
        if (!ok)
            return false;
    }
}

} // namespace rpc
