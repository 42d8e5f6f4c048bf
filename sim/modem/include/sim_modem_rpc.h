/* The modem's end of the RPC channel (IPC channel 2).
 *
 * It takes the messages the firmware writes into the channel, answers each
 * CALL through the dispatch tables generated from the RPC API description
 * (tools/rpcgen: <module>_rpc_modem.h holds the typed handlers the world
 * model fills in), and sends the modem's events, calls and posts towards
 * the application processor, always as whole messages in order.
 *
 * install() makes it the modem's program for channel 2. Everything here may
 * be called from any thread (it takes the chip lock); answers, events and
 * handlers run on the modem thread. What a power cycle clears: messages in
 * flight and calls waiting for answers; the installed tables, the call hook
 * and the handlers stay. The callables handed over are kept as copies made
 * on the host's heap (see sim_modem.h). */
#ifndef SIM_MODEM_RPC_H
#define SIM_MODEM_RPC_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace sim::modem::rpc {

constexpr uint32_t kMaxMessage = 1024;
constexpr uint16_t kNoSuchFunction = 2;

constexpr uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
constexpr uint64_t blockSlot(uint64_t n) { return (n + 8u) & ~uint64_t(7); }
constexpr uint64_t stringSlot(uint64_t n) { return (n + 7u) & ~uint64_t(7); }

/* One generated dispatcher: unpacks the call message, runs the handler and
 * writes the output block; returns the answer's rpc_error_code. */
using Dispatch = uint16_t (*)(const uint8_t *msg, uint32_t size, uint8_t *answer, uint32_t answerSize);
struct CallRow {
    uint32_t tag;
    const char *name;
    Dispatch dispatch;
};
struct CallTable {
    const CallRow *rows; /* sorted by tag */
    size_t count;
};

/* Becomes the handler of channel 2 (again after clearProgram()). */
void install();
/* Calls the modem answers besides the built-in table (a test's own API
 * description); searched after it. */
void addCallTable(const CallTable *table);
void removeCallTable(const CallTable *table);

/* A call as it arrived, for the hook. */
struct IncomingCall {
    uint32_t tag;
    uint16_t seq;
    uint16_t rspSize;
    const uint8_t *message; /* the whole message */
    uint32_t size;
};
enum class HookResult {
    Pass,     /* the tables answer it */
    Answered, /* the hook wrote the output block and *errorCode */
    Ignore,   /* no answer at all (a modem that loses this call) */
};
/* Sees every call first. answer: the output block (rspSize - 24 bytes, zeroed). */
using CallHook = std::function<HookResult(const IncomingCall &call, uint8_t *answer, uint32_t answerSize,
                                          uint16_t *errorCode)>;
void setCallHook(const CallHook &hook);

/* ---- towards the application processor ---- */

/* An EVNT message with the three parameters. */
bool sendEvent(uint32_t id, uint32_t par1, uint32_t par2, uint32_t par3);
/* An EVNT whose payload carries a block for par1 and one for par2 (sizes
 * from the description's unpack rule; NULL blocks are sent as zeros). */
bool sendEventWithBlocks(uint32_t id, uint32_t par1, uint32_t par2, uint32_t par3, const void *block1, uint32_t size1,
                         const void *block2, uint32_t size2);
/* Any bytes, as one whole write after what is queued (malformed messages). */
bool sendRaw(const void *data, size_t size);
/* A CALL into the application processor; done(rpc_error_code, whole answer)
 * runs on the modem thread, or done(-1, {}) when the power goes. The
 * message's header is filled here. */
using AnswerCallback = std::function<void(int rpcError, const std::vector<uint8_t> &answer)>;
bool callAp(uint32_t tag, std::vector<uint8_t> &message, uint32_t rspSize, const AnswerCallback &done);
/* A POST (16-byte header, filled here). */
bool postToAp(uint32_t tag, std::vector<uint8_t> &message);

/* ---- for generated dispatchers ---- */

/* A call whose message does not match its description: logged, answered
 * with kNoSuchFunction. */
uint16_t callRejected(const char *name, const char *why);

/* ---- observations ---- */

struct Stats {
    uint32_t calls = 0;        /* CALL messages received */
    uint32_t answers = 0;      /* RESP messages received */
    uint32_t strays = 0;       /* RESP messages that answered no call of the modem */
    uint32_t rejected = 0;     /* calls that did not match their description */
    uint32_t unknown = 0;      /* calls with a tag in no table */
    std::string lastRejection;
    std::vector<uint8_t> lastCall; /* the last CALL message, whole */
};
Stats stats();
/* Messages waiting for room in the ring. */
size_t queued();

} // namespace sim::modem::rpc

#endif
