/* Fuzz target and standalone driver of the SIM toolkit handler and the
 * bearer-independent protocol client beyond the TLV walk: the handler's own
 * sources (at_sat.cpp, at_bip.cpp) run against a scripted modem, card,
 * packet-data service and socket layer whose every answer comes from the
 * input: the proactive commands and their data as the modem's toolkit calls
 * give them (lengths at and beyond the buffers' ends, any type, qualifier,
 * channel, address, buffer size), the modem's late answers (attach,
 * activation, SIM close, file reads, measurements, SMS), socket events and
 * bytes, timers and network indications, in any order.
 *
 * Whatever arrives, the handler must
 *   - read and write only inside its buffers and the data given to it (the
 *     sanitizer build; every buffer handed over is copied at its size);
 *   - answer each command at most once, and only a command that waits (an
 *     envelope may go at any time);
 *   - give the card, over RECEIVE DATA, the channel's bytes in the order the
 *     socket delivered them, none twice, and send to the socket the card's
 *     SEND DATA bytes in order, none twice;
 *   - use no timer after deleting it and no transaction twice;
 *   - bind, connect, send on, read or close only the socket it holds open
 *     (a number it let go of may belong to another user of the stack by
 *     now), and hold at most one: none is left behind.
 *
 *   sat_handler_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../../../rpc/fuzz/fuzz_driver_main.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_sat.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_socket.h"
#include "cfw_uti.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "nvm.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at.h"
#include "zorv_at_event.h"
#include "zv_nw.h"
#include "zv_stk.h"

namespace {
using fuzzdriver::Bytes;

/* The last things that happened, shown when a check fails (the handler's
 * state carries over from input to input). */
std::deque<std::string> gHistory;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    gHistory.emplace_back(line);
    if (gHistory.size() > 80)
        gHistory.pop_front();
}

void fail(const char *what)
{
    fprintf(stderr, "sat handler fuzz: %s\nwhat led to it, oldest first:\n", what);
    for (const std::string &h : gHistory)
        fprintf(stderr, "  %s\n", h.c_str());
    abort();
}

/* ---- the input, read as the handler asks ---- */

struct Input {
    const uint8_t *data = nullptr;
    size_t size = 0, at = 0;
    bool more() const { return at < size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    /* Mostly true: a call the modem answers. */
    bool yes() { return u8() % 8 != 0; }
    /* A value other than the usual ones: never for the small bytes most
     * generated inputs hold (the usual path, deep into the channel's
     * set-up), a quarter of the time for any byte. */
    bool odd() { return u8() >= 0xC0; }
};

Input gIn;

/* A length the modem claims for a buffer of `room` bytes: mostly inside,
 * sometimes the whole room or just beyond it. */
uint8_t claimedLength(uint8_t room)
{
    const uint8_t b = gIn.u8();
    switch (b % 16) {
    case 0: return room;
    case 1: return uint8_t(room + 1 + b / 16);
    case 2: return 0;
    default: return room == 0 ? 0 : uint8_t(b % (room + 1));
    }
}

/* Fills `room` bytes and answers a claimed length. */
uint8_t give(uint8_t *out, uint8_t room)
{
    const uint8_t n = claimedLength(room);
    for (uint8_t i = 0; i < std::min(n, room); i++)
        out[i] = gIn.u8();
    return n;
}

/* ---- the modem and the card ---- */

constexpr uint8_t kEnvelopeEvent = 0xD6, kEnvelopeTimer = 0xD7;

struct Command {
    uint8_t type = 0, qualifier = 0;
    bool answered = false;
};

struct Modem {
    std::vector<Command> commands; /* every command of the run, in order */
    bool busy = false;             /* the last command waits for its answer */
    uint32_t eventList = 0;
    uint8_t smsFormat = 1;
    uint8_t ratValue = 4;
} gModem;

Command *current() { return gModem.busy && !gModem.commands.empty() ? &gModem.commands.back() : nullptr; }

/* A terminal response: for the latest command of that type still waiting,
 * the outstanding one or one the card gave up on. */
void takeTerminalResponse(uint8_t tag)
{
    for (auto it = gModem.commands.rbegin(); it != gModem.commands.rend(); ++it) {
        if (it->type == tag && !it->answered) {
            it->answered = true;
            if (&*it == current())
                gModem.busy = false;
            return;
        }
    }
    fail("a terminal response that no command waits for (answered twice, or never asked)");
}

/* ---- transactions, timers, pending handlers ---- */

enum class Kind { None, Response, Attach, Activate, SimClose, ReadBinary, UpdateBinary, Nmr, TimingAdvance, Sms };

struct Pending {
    osiEventCallback_t cb = nullptr;
    void *ctx = nullptr;
    Kind kind = Kind::None; /* what request took the transaction */
    uint8_t sim = 0;
    uint32_t param1 = 0;
};

std::map<uint16_t, Pending> gUtis;
uint16_t gNextUti = 1;

uint16_t newUti()
{
    for (int tries = 0; tries < 0x10000; tries++) {
        const uint16_t u = gNextUti++;
        if (gNextUti == CFW_UTI_INVALID || gNextUti == 0)
            gNextUti = 1;
        if (u != 0 && u != CFW_UTI_INVALID && gUtis.count(u) == 0)
            return u;
    }
    return CFW_UTI_INVALID;
}

void claim(uint16_t uti, Kind kind, uint8_t sim, uint32_t param1 = 0)
{
    auto it = gUtis.find(uti);
    if (it == gUtis.end())
        return; /* a transaction without an answer (no-wait) */
    if (it->second.kind != Kind::None)
        fail("one transaction used for two requests");
    it->second.kind = kind;
    it->second.sim = sim;
    it->second.param1 = param1;
}

struct Timer {
    osiCallback_t cb;
    void *ctx;
    bool running = false;
};

std::map<uintptr_t, Timer> gTimers;
uintptr_t gNextTimer = 1;

Timer &timerOf(osiTimer_t *t)
{
    auto it = gTimers.find(uintptr_t(t));
    if (it == gTimers.end())
        fail("a timer used that does not exist (deleted or never made)");
    return it->second;
}

struct PendingId {
    void *ctx;
    osiEventCallback_t handler;
};
std::map<uint32_t, PendingId> gPendingIds;

/* ---- sockets ---- */

struct Socket {
    osiCallback_t func = nullptr;
    uint32_t user = 0;
    bool open = false;
    Bytes stream;           /* readable bytes */
    bool connecting = false; /* a connect accepted, its answer not given */
    uint32_t unacked = 0;   /* bytes sent, their acknowledgement not given */
};
std::map<int, Socket> gSockets;
int gNextSocket = 1;
std::deque<osiEvent_t> gSocketEvents; /* events the socket layer owes */

/* The channel's two streams, as the checks follow them. */
struct Streams {
    Bytes consumed;     /* every byte read from a socket */
    size_t deliveredEnd = 0;
    Bytes offered;      /* every SEND DATA byte the card gave */
    size_t sentEnd = 0;
    uint32_t pattern = 0; /* the socket's next byte */
} gStreams;

/* `piece` must lie in `stream` at or after `from`, contiguous: what went
 * before it may have been dropped with the channel, never repeated. */
void inOrder(const Bytes &stream, size_t &from, const uint8_t *piece, size_t n, const char *what)
{
    if (n == 0)
        return;
    for (size_t at = from; at + n <= stream.size(); at++) {
        if (memcmp(stream.data() + at, piece, n) == 0) {
            from = at + n;
            return;
        }
    }
    fail(what);
}

struct netif gNetif;
bool gHaveNetif;
int64_t gNowMs = 1000;

} // namespace

/* ---- what the handler calls ---- */

extern "C" {

atSetting_t gAtSetting;

void osiTraceText(unsigned, const char *, ...) {}
void osiThreadSleep(uint32_t ms) { gNowMs += ms; }
int64_t osiUpTime(void) { return gNowMs; }
int64_t osiEpochSecond(void) { return 1700000000 + gNowMs / 1000; }
osiThread_t *atEngineGetThreadId(void) { return reinterpret_cast<osiThread_t *>(&gModem); }

osiTimer_t *osiTimerCreate(osiThread_t *, osiCallback_t cb, void *ctx)
{
    if (!gIn.yes())
        return nullptr;
    const uintptr_t id = gNextTimer++;
    gTimers[id] = Timer{cb, ctx, false};
    return reinterpret_cast<osiTimer_t *>(id);
}
void osiTimerDelete(osiTimer_t *t)
{
    if (t == nullptr)
        return;
    timerOf(t);
    gTimers.erase(uintptr_t(t));
}
bool osiTimerStart(osiTimer_t *t, uint32_t)
{
    Timer &tm = timerOf(t);
    tm.running = gIn.yes();
    return tm.running;
}
bool osiTimerStop(osiTimer_t *t)
{
    Timer &tm = timerOf(t);
    const bool was = tm.running;
    tm.running = false;
    return was;
}
bool osiTimerIsRunning(osiTimer_t *t) { return timerOf(t).running; }

uint16_t cfwRequestUTIEx(osiEventCallback_t cb, void *ctx, osiThread_t *, bool)
{
    if (!gIn.yes())
        return CFW_UTI_INVALID;
    const uint16_t u = newUti();
    if (u != CFW_UTI_INVALID)
        gUtis[u] = Pending{cb, ctx};
    return u;
}
uint16_t cfwRequestNoWaitUTI(void) { return gIn.yes() ? uint16_t(0x7000 + gIn.u8()) : CFW_UTI_INVALID; }
void cfwReleaseUTI(uint16_t uti) { gUtis.erase(uti); }
void rpcEventFreeBlocks(const osiEvent_t *) {}

bool zorv_SetPendingIdCmd_via_atEngine(void *ctx, uint32_t id, osiEventCallback_t handler)
{
    if (!gIn.yes())
        return false;
    gPendingIds[id] = PendingId{ctx, handler};
    return true;
}
bool zorv_UnsetPendingIdCmd_via_atEngine(uint32_t id) { return gPendingIds.erase(id) != 0; }

void atCmdRespSimUrcText(uint8_t, const char *text)
{
    if (strlen(text) > 16 + 2 * 261)
        fail("an indication longer than any command can make");
}
bool zv_stk_notify(uint8_t, uint8_t, uint8_t) { return gIn.yes(); }
void zorv_active_sim_poweroff(uint8_t) {}

/* The card's side: commands and their data. */
uint8_t CFW_SatGetCurCMD(CFW_SIM_ID) { return current() != nullptr ? current()->type : 0; }
bool CFW_SatGetCurrentCmd(uint8_t *cmd, uint8_t *q, CFW_SIM_ID)
{
    const Command *c = current();
    *cmd = c != nullptr ? c->type : 0;
    *q = c != nullptr ? c->qualifier : 0;
    return c != nullptr && gIn.yes();
}
uint32_t CFW_SatResponse(uint8_t cmd, uint8_t status, uint8_t, void *data, uint8_t len, uint16_t uti, CFW_SIM_ID sim)
{
    const Bytes copy(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + (data ? len : 0));
    if (data == nullptr && len != 0)
        fail("a response claiming data it does not have");
    if (!gIn.yes())
        return 1; /* refused: nothing reached the card */
    note("response %#x result %#x, %u bytes", cmd, status, len);
    if (cmd != kEnvelopeEvent && cmd != kEnvelopeTimer) {
        takeTerminalResponse(cmd);
        /* RECEIVE DATA: the bytes after the count of bytes left. */
        if (cmd == 0x42 && copy.size() > 1)
            inOrder(gStreams.consumed, gStreams.deliveredEnd, copy.data() + 1, copy.size() - 1,
                    "RECEIVE DATA gave the card bytes out of the socket's order, or twice");
    }
    claim(uti, Kind::Response, uint8_t(sim), cmd);
    /* The modem acknowledges responses soon: only the last few wait. */
    unsigned responses = 0;
    for (auto u = gUtis.rbegin(); u != gUtis.rend();) {
        if (u->second.kind == Kind::Response && ++responses > 8)
            u = decltype(u)(gUtis.erase(std::next(u).base()));
        else
            ++u;
    }
    return 0;
}
uint32_t CFW_SatGetEventList(CFW_SIM_ID) { return gModem.eventList | gIn.u8() << 8; }
void CFW_SatSetEventList(uint32_t list, CFW_SIM_ID) { gModem.eventList = list; }
uint8_t CFW_SatGetSetupEventList(uint8_t *list, uint8_t *num, CFW_SIM_ID)
{
    *num = give(list, 32);
    return gIn.yes() ? 0 : 1;
}
bool CFW_SatGetDisplayText(uint8_t *text, uint8_t *len, uint8_t *dcs, CFW_SIM_ID)
{
    *len = give(text, 255);
    *dcs = gIn.u8() % 4 == 0 ? gIn.u8() : uint8_t(gIn.u8() % 3 * 4);
    return gIn.yes();
}
bool CFW_SatGetPlayToneText(uint8_t *text, uint8_t *len, CFW_SIM_ID)
{
    *len = give(text, 64);
    return gIn.yes();
}
bool CFW_SatGetPlayToneDuration(uint8_t *tone, uint8_t *unit, uint8_t *interval, CFW_SIM_ID)
{
    *tone = gIn.u8();
    *unit = gIn.u8();
    *interval = gIn.u8();
    return gIn.yes();
}
bool CFW_SatGetPollIntervalDuration(uint8_t *unit, uint8_t *interval, CFW_SIM_ID)
{
    *unit = gIn.u8() % 5;
    *interval = gIn.u8();
    return gIn.yes();
}
bool CFW_SatGetSetupIdleModeText(uint8_t *text, uint8_t *len, uint8_t *scheme, CFW_SIM_ID)
{
    *len = give(text, 64);
    *scheme = gIn.u8();
    return gIn.yes();
}
bool CFW_SatGetTimerManagement(uint8_t *id, uint8_t *h, uint8_t *m, uint8_t *s, CFW_SIM_ID)
{
    *id = gIn.u8() % 11;
    *h = gIn.u8();
    *m = gIn.u8();
    *s = gIn.u8();
    return gIn.yes();
}
bool CFW_SatGetRefreshFilesList(uint8_t *files, uint8_t *n, CFW_SIM_ID)
{
    *n = give(files, 32);
    return gIn.yes();
}
bool CFW_SatGetSendSmsData(uint8_t *pdu, uint8_t *len, CFW_SIM_ID)
{
    *len = give(pdu, 255);
    return gIn.yes();
}
bool CFW_SatGetSendSmsSCInfo(uint8_t *sc, uint8_t *len, uint8_t *type, CFW_SIM_ID)
{
    *len = give(sc, 32);
    *type = gIn.u8();
    return gIn.yes();
}
bool CFW_SatGetRawData(uint8_t *raw, uint16_t *len, CFW_SIM_ID)
{
    const uint16_t room = 260;
    const uint16_t claimed = uint16_t(gIn.u8() % 8 == 0 ? room + gIn.u8() % 4 : gIn.u16() % (room + 1));
    for (uint16_t i = 0; i < std::min(claimed, room); i++)
        raw[i] = gIn.u8();
    /* Mostly a command of the card's layout: the walk gets past its start. */
    if (claimed >= 11 && gIn.yes()) {
        const uint8_t head[] = {0xD0, uint8_t(claimed - 3 > 0x7F ? 0x81 : claimed - 2), 0x81, 0x03, 0x01};
        memcpy(raw, head, sizeof head);
    }
    *len = claimed;
    return gIn.yes();
}
bool CFW_SatGetChannelID(uint8_t *channel, CFW_SIM_ID)
{
    *channel = gIn.odd() ? gIn.u8() % 4 : 1;
    return gIn.yes();
}
bool CFW_SatGetReceiveData(uint8_t *len, CFW_SIM_ID)
{
    *len = gIn.u8();
    return gIn.yes();
}
bool CFW_SatGetSendData(uint8_t *data, uint8_t *len, CFW_SIM_ID)
{
    /* The card's bytes of SEND DATA are the offered stream's next bytes. */
    const uint8_t n = claimedLength(255);
    for (uint8_t i = 0; i < n; i++)
        data[i] = uint8_t(0x80 | (gStreams.offered.size() + i) % 127);
    *len = n;
    const bool ok = gIn.yes();
    if (ok)
        gStreams.offered.insert(gStreams.offered.end(), data, data + n);
    return ok;
}
bool CFW_SatGetOpenChannelBearerDes(CFW_GPRS_QOS *qos, uint8_t *pdpType, CFW_SIM_ID)
{
    uint8_t *q = reinterpret_cast<uint8_t *>(qos);
    for (size_t i = 0; i < sizeof *qos; i++)
        q[i] = gIn.u8() % 4 == 0 ? gIn.u8() : 0;
    *pdpType = gIn.u8() % 4;
    return gIn.yes();
}
bool CFW_SatGetOpenChannelNetInfoV2(uint16_t *size, uint8_t *bearer, uint8_t *transport, uint16_t *port, CFW_SIM_ID)
{
    *size = gIn.u8() % 4 == 0 ? gIn.u16() : uint16_t(gIn.u16() % 1600);
    static const uint8_t kBearers[] = {2, 3, 11, 1, 0, 9};
    *bearer = kBearers[gIn.odd() ? 3 + gIn.u8() % 3 : gIn.u8() % 3];
    *transport = gIn.odd() ? uint8_t(gIn.u8() % 2 * 3) : uint8_t(1 + gIn.u8() % 2);
    *port = gIn.u16();
    return gIn.yes();
}
bool CFW_SatGetOpenChannelAPN(uint8_t *apn, uint8_t *len, CFW_SIM_ID)
{
    *len = give(apn, 50);
    /* Mostly labels: a length byte before each. */
    if (*len > 1 && *len <= 50 && gIn.yes()) {
        uint8_t at = 0;
        while (at < *len) {
            const uint8_t label = uint8_t(gIn.u8() % 10);
            apn[at] = label;
            at = uint8_t(at + label + 1);
        }
    }
    return gIn.yes();
}
bool CFW_SatGetOpenChannelUserInfo(uint8_t *user, uint8_t *ul, uint8_t *pass, uint8_t *pl, CFW_SIM_ID)
{
    *ul = give(user, 50);
    *pl = give(pass, 32);
    return gIn.yes();
}
bool CFW_SatGetOpenChannelDestAddress(uint8_t *addr, uint8_t *len, uint8_t *type, CFW_SIM_ID)
{
    const uint8_t pick = gIn.odd() ? 2 : gIn.u8() % 3 == 0 ? 1 : 0;
    *type = pick == 0 ? 0x21 : pick == 1 ? 0x57 : gIn.u8();
    const uint8_t want = *type == 0x21 ? 4 : *type == 0x57 ? 16 : 0;
    if (gIn.yes() && want != 0) {
        for (uint8_t i = 0; i < want; i++)
            addr[i] = gIn.u8();
        *len = want;
    } else {
        *len = give(addr, 16);
    }
    return gIn.yes();
}

/* The modem's other calls. */
uint32_t answerCode() { return gIn.u8() % 8 == 0 ? 1 + gIn.u8() : 0; }

uint32_t CFW_AttDetach(uint8_t, uint16_t uti, uint8_t, CFW_SIM_ID sim)
{
    const uint32_t rc = answerCode();
    if (rc == 0)
        claim(uti, Kind::Attach, uint8_t(sim));
    return rc;
}
uint32_t CFW_GprsAct(uint8_t, uint8_t, uint16_t uti, CFW_SIM_ID sim)
{
    static const uint32_t kCodes[] = {0, 0, 0, 0x10080004, 1};
    const uint32_t rc = kCodes[gIn.u8() % 5];
    if (rc == 0)
        claim(uti, Kind::Activate, uint8_t(sim));
    return rc;
}
uint32_t CFW_SimClose(uint16_t uti, CFW_SIM_ID sim)
{
    const uint32_t rc = answerCode();
    if (rc == 0)
        claim(uti, Kind::SimClose, uint8_t(sim));
    return rc;
}
uint32_t CFW_SimReadBinary(uint8_t, uint8_t, uint8_t, uint16_t uti, CFW_SIM_ID sim)
{
    const uint32_t rc = answerCode();
    if (rc == 0)
        claim(uti, Kind::ReadBinary, uint8_t(sim));
    return rc;
}
uint32_t CFW_SimUpdateBinary(uint8_t, uint8_t, uint8_t *data, uint8_t n, uint16_t uti, CFW_SIM_ID sim)
{
    const Bytes copy(data, data + n);
    const uint32_t rc = answerCode();
    if (rc == 0)
        claim(uti, Kind::UpdateBinary, uint8_t(sim));
    return rc;
}
uint32_t CFW_GetNMR(uint16_t uti, CFW_SIM_ID sim)
{
    const uint32_t rc = answerCode();
    if (rc == 0)
        claim(uti, Kind::Nmr, uint8_t(sim));
    return rc;
}
uint32_t CFW_EmodOutfieldTestStart(CFW_TSM_FUNCTION_SELECT *, uint16_t uti, CFW_SIM_ID sim)
{
    const uint32_t rc = answerCode();
    if (rc == 0)
        claim(uti, Kind::TimingAdvance, uint8_t(sim));
    return rc;
}
uint32_t CFW_EmodOutfieldTestEnd(uint16_t, CFW_SIM_ID) { return 0; }
// A short message handed to either way of sending one: at most an address
// of `addressMax` bytes and a TPDU, all of it read.
static uint32_t sendSms(const uint8_t *data, uint16_t size, uint16_t addressMax, uint16_t uti, CFW_SIM_ID sim)
{
    if (size > addressMax + 255)
        fail("a short message longer than its address and TPDU");
    const Bytes copy(data, data + size);
    const uint32_t rc = answerCode();
    if (rc == 0)
        claim(uti, Kind::Sms, uint8_t(sim));
    return rc;
}
uint32_t CFW_SmsSendMessage_V2(CFW_DIALNUMBER_V2 *, uint8_t *data, uint16_t size, uint16_t uti, CFW_SIM_ID sim)
{
    return sendSms(data, size, 13, uti, sim);
}
uint32_t CFW_SmsSendPduMessage(uint8_t *data, uint16_t size, uint16_t uti, CFW_SIM_ID sim)
{
    return sendSms(data, size, 12, uti, sim);
}
uint32_t CFW_NwDeRegister(uint16_t, CFW_SIM_ID) { return answerCode(); }
uint32_t CFW_CfgGetSmsFormat(uint8_t *format, CFW_SIM_ID)
{
    *format = gModem.smsFormat;
    return 0;
}
uint32_t CFW_CfgSetSmsFormat(uint8_t format, CFW_SIM_ID)
{
    gModem.smsFormat = format;
    return 0;
}
uint32_t CFW_CfgGetSmsParam(CFW_SMS_PARAMETER *param, uint8_t, CFW_SIM_ID)
{
    memset(param, 0, sizeof *param);
    param->nNumber[0] = uint8_t(gIn.u8() % 14);
    for (size_t i = 1; i < sizeof param->nNumber; i++)
        param->nNumber[i] = gIn.u8();
    return answerCode();
}
uint32_t CFW_GetCellInfo(CFW_TSM_CURR_CELL_INFO *cell, CFW_TSM_ALL_NEBCELL_INFO *, CFW_SIM_ID)
{
    cell->nTSM_TimeADV = gIn.u8();
    return answerCode();
}
uint32_t CFW_GetComm(CFW_COMM_MODE *mode, CFW_SIM_ID)
{
    *mode = gIn.yes() ? CFW_ENABLE_COMM : CFW_DISABLE_COMM;
    return answerCode();
}
uint32_t CFW_GetFreeCID(uint8_t *cid, CFW_SIM_ID)
{
    *cid = gIn.odd() ? gIn.u8() % 9 : uint8_t(1 + gIn.u8() % 7);
    return answerCode();
}
uint32_t CFW_GetGprsActState(uint8_t, uint8_t *state, CFW_SIM_ID)
{
    *state = gIn.u8() % 3;
    return answerCode();
}
uint32_t CFW_GetGprsAttState(uint8_t *state, CFW_SIM_ID)
{
    *state = gIn.u8() % 2;
    return answerCode();
}
uint32_t CFW_GetStackSimFileID(uint16_t, uint16_t, CFW_SIM_ID) { return gIn.u8(); }
void CFW_GetUsimAID(uint8_t *aid, uint8_t *len, CFW_SIM_ID) { *len = give(aid, 20); }
uint32_t fillStatus(CFW_NW_STATUS_INFO *st)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(st);
    for (size_t i = 0; i < sizeof *st; i++)
        p[i] = gIn.u8();
    return answerCode();
}
uint32_t CFW_GprsGetstatus(CFW_NW_STATUS_INFO *st, CFW_SIM_ID) { return fillStatus(st); }
uint32_t CFW_NwGetStatus(CFW_NW_STATUS_INFO *st, CFW_SIM_ID) { return fillStatus(st); }
uint32_t CFW_GprsHostAddress(uint8_t *addr, uint8_t *len, uint8_t *type, uint8_t, CFW_SIM_ID)
{
    *len = give(addr, 21);
    *type = gIn.u8();
    return answerCode();
}
uint32_t CFW_GprsSetPdpCxtV2(uint8_t, const CFW_GPRS_PDPCONT_INFO_V2 *ctx, CFW_SIM_ID)
{
    if (ctx->nApnSize > sizeof ctx->pApn || ctx->nApnUserSize > sizeof ctx->pApnUser ||
        ctx->nApnPwdSize > sizeof ctx->pApnPwd)
        fail("a context whose sizes pass its fields");
    return answerCode();
}
uint32_t CFW_GprsSetReqQos(uint8_t, CFW_GPRS_QOS *, CFW_SIM_ID) { return answerCode(); }
uint8_t CFW_NWGetStackRat(CFW_SIM_ID)
{
    static const uint8_t kRats[] = {1, 2, 4, 8, 0};
    return kRats[gIn.u8() % 5];
}
uint32_t CFW_ReleaseCID(uint8_t, CFW_SIM_ID) { return 0; }
uint32_t CFW_SetInitStack(bool, CFW_SIM_ID) { return 0; }
bool CFW_SimGetLanguage(uint8_t *lang, uint8_t *num, CFW_SIM_ID)
{
    *num = give(lang, 8);
    return gIn.yes();
}
uint32_t CFW_SimInit(bool, CFW_SIM_ID) { return answerCode(); }
uint32_t CFW_SimInitStage1(CFW_SIM_ID) { return answerCode(); }
uint32_t CFW_SimPollReq(uint32_t, CFW_SIM_ID) { return 0; }
uint32_t CFW_SimRefreshFiles(uint8_t *files, uint8_t n, uint16_t, CFW_SIM_ID)
{
    const Bytes copy(files, files + n);
    return 0;
}
uint32_t SimPollOffReq(CFW_SIM_ID) { return 0; }
uint32_t SimSelectApplicationReqV2(uint8_t *aid, uint8_t n, uint8_t, CFW_SIM_ID)
{
    const Bytes copy(aid, aid + n);
    return answerCode();
}
uint32_t SimSendStatusReq(uint8_t, CFW_SIM_ID) { return 0; }
uint32_t zv_nw_get_reg_status(uint8_t, zv_nw_reg_status_info_s *reg)
{
    memset(reg, 0, sizeof *reg);
    reg->voice_reg.state = gIn.u8() % 6;
    reg->data_reg.state = gIn.u8() % 6;
    return answerCode();
}
int nvmReadImeiStr(int, nvmImeiStr_t *imei)
{
    const int n = gIn.u8() % 17;
    for (int i = 0; i < n && i < int(sizeof imei->sz); i++)
        imei->sz[i] = char('0' + gIn.u8() % 10);
    return n;
}

/* The packet-data interfaces and sockets. */
void TCPIP_netif_create(uint8_t, uint8_t) {}
void TCPIP_netif_destory(uint8_t, uint8_t) {}
struct netif *getGprsNetIf(uint8_t, uint8_t) { return gHaveNetif && gIn.yes() ? &gNetif : nullptr; }
u16_t lwip_htons(u16_t v) { return u16_t(v << 8 | v >> 8); }

/* The socket the channel may still use: open, and made for it. A number
 * the channel let go of may belong to another user of the stack by now. */
Socket &usable(SOCKET s, const char *what)
{
    auto it = gSockets.find(s);
    if (it == gSockets.end() || !it->second.open)
        fail(what);
    return it->second;
}

SOCKET CFW_TcpipSocketEX(int, int, int, osiCallback_t func, uint32_t user)
{
    if (!gIn.yes())
        return -1;
    unsigned open = 0;
    for (const auto &k : gSockets)
        open += k.second.open;
    if (open != 0)
        fail("a second socket while the channel's last one is still open (a socket left behind)");
    const int s = gNextSocket;
    gNextSocket = gNextSocket % 7 + 1;
    gSockets[s] = Socket{func, user, true, {}};
    note("socket %d made", s);
    return s;
}
uint32_t CFW_TcpipSocketBind(SOCKET s, const void *, uint8_t)
{
    note("bind of socket %d", s);
    usable(s, "a bind on a socket that is not open");
    return answerCode();
}
uint32_t CFW_TcpipSocketConnect(SOCKET s, const void *, uint8_t)
{
    note("connect of socket %d", s);
    Socket &k = usable(s, "a connect on a socket that is not open");
    const uint32_t rc = answerCode();
    k.connecting = rc == 0;
    return rc;
}
int sendTo(SOCKET s, const void *data, uint16_t n)
{
    Socket &k = usable(s, "a send on a socket that is not open");
    const uint8_t pick = gIn.u8();
    if (pick % 8 == 0)
        return -1;
    const uint16_t sent = pick % 8 == 1 ? uint16_t(n == 0 ? 0 : gIn.u8() % n) : n;
    inOrder(gStreams.offered, gStreams.sentEnd, static_cast<const uint8_t *>(data), sent,
            "the socket got bytes out of the card's SEND DATA order, or twice");
    k.unacked += sent;
    return sent;
}
int CFW_TcpipSocketSend(SOCKET s, const void *data, uint16_t n, uint32_t) { return sendTo(s, data, n); }
uint32_t CFW_TcpipSocketSendto(SOCKET s, const void *data, uint16_t n, uint32_t, const void *, uint8_t)
{
    return uint32_t(sendTo(s, data, n));
}
int CFW_TcpipSocketRecv(SOCKET s, void *data, uint16_t n, uint32_t flags)
{
    Socket &k = usable(s, "a read of a socket that is not open");
    Bytes &st = k.stream;
    const size_t got = std::min<size_t>(n, st.size());
    if (got != 0)
        memcpy(data, st.data(), got);
    if ((flags & MSG_PEEK) == 0) {
        gStreams.consumed.insert(gStreams.consumed.end(), st.begin(), st.begin() + long(got));
        st.erase(st.begin(), st.begin() + long(got));
    }
    return int(got);
}
int CFW_TcpipSocketClose(SOCKET s)
{
    /* The stack refuses only a number that names no socket. */
    Socket &k = usable(s, "a close of a socket that is not open");
    k.open = false;
    note("socket %d closed (its close answer follows)", s);
    gSocketEvents.push_back({EV_CFW_TCPIP_SOCKET_CLOSE_RSP, uint32_t(s), 0, k.user});
    return 0;
}

} // extern "C"

namespace {

/* ---- the steps ---- */

void command()
{
    static const uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x13, 0x20, 0x21,
                                     0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x45};
    /* Half of them the channel's: open, send and receive most. */
    static const uint8_t kChannel[] = {0x40, 0x43, 0x42, 0x41, 0x44, 0x43, 0x42, 0x40};
    const uint8_t pick = gIn.u8();
    Command c;
    c.type = gIn.odd() ? gIn.u8() : pick % 2 == 0 ? kChannel[pick / 2 % 8] : kTypes[pick / 2 % 16];
    c.qualifier = gIn.odd() ? gIn.u8() : uint8_t(gIn.u8() % 8);
    const uint8_t sim = gIn.u8() % 8 == 0 ? 1 : 0;
    const bool modemFailed = gIn.u8() % 16 == 0;
    gAtSetting.stk_work_mode = gIn.u8() % 8 == 0 ? 1 : 0;
    gModem.commands.push_back(c);
    gModem.busy = true;
    note("command %#x qualifier %#x%s", c.type, c.qualifier, modemFailed ? " (the modem could not)" : "");
    CFW_EVENT ev = {};
    ev.nEventId = EV_CFW_SAT_CMDTYPE_IND;
    ev.nParam1 = c.type;
    ev.nParam2 = modemFailed ? gIn.u8() : 0;
    ev.nType = modemFailed ? 0xF0 : 0;
    ev.nFlag = sim;
    _onEV_CFW_SAT_CMDTYPE_IND(reinterpret_cast<const osiEvent_t *>(&ev));
}

/* The answer to a waiting transaction, of the kind its request asks for. */
void answer()
{
    /* Mostly the modem's answer to a request of the channel, the SIM or
     * the network; otherwise any, the responses' acknowledgements included. */
    std::vector<uint16_t> waiting, requests;
    for (const auto &u : gUtis) {
        if (u.second.kind == Kind::None)
            continue;
        waiting.push_back(u.first);
        if (u.second.kind != Kind::Response)
            requests.push_back(u.first);
    }
    const std::vector<uint16_t> &from = !requests.empty() && gIn.u8() % 4 != 0 ? requests : waiting;
    if (from.empty())
        return;
    auto it = gUtis.find(from[gIn.u8() % from.size()]);
    const uint16_t uti = it->first;
    const Pending p = it->second;
    gUtis.erase(it);
    static uint8_t block[512];
    for (uint8_t &b : block)
        b = gIn.u8() % 4 == 0 ? gIn.u8() : 0xFF;
    CFW_EVENT ev = {};
    ev.nUTI = uti;
    ev.nFlag = gIn.u8() % 8 == 0 ? gIn.u8() % 3 : p.sim;
    /* Mostly success: type 1 (attached, activated) for the packet-data
     * requests, 0 for the others. */
    const uint8_t t = gIn.u8();
    const uint8_t success = p.kind == Kind::Attach || p.kind == Kind::Activate ? 1 : 0;
    ev.nType = t % 4 == 0 ? uint8_t(t) : t % 4 == 1 ? uint8_t(1 - success) : success;
    switch (p.kind) {
    case Kind::Response:
        ev.nEventId = EV_CFW_SAT_RESPONSE_RSP;
        ev.nParam1 = gIn.yes() ? p.param1 : gIn.u8();
        ev.nParam2 = gIn.u8() % 3 == 0 ? 0x93 : 0x90;
        break;
    case Kind::ReadBinary:
    case Kind::UpdateBinary:
        ev.nEventId = p.kind == Kind::ReadBinary && gIn.yes() ? EV_CFW_SIM_READ_BINARY_RSP : 0;
        ev.nParam1 = uint32_t(uintptr_t(block));
        ev.nParam2 = uint32_t(gIn.u16() % (sizeof block + 1)) << 16;
        break;
    case Kind::Nmr:
        ev.nParam1 = gIn.yes() ? uint32_t(uintptr_t(block)) : 0;
        ev.nParam2 = gIn.yes() ? 84 : gIn.u8();
        break;
    default:
        ev.nParam1 = gIn.u32();
        ev.nParam2 = gIn.u32();
        break;
    }
    if (p.cb == nullptr || p.kind == Kind::None)
        return; /* no request went out under it: nothing answers */
    note("answer of kind %d, type %d, param1 %#x", int(p.kind), ev.nType, unsigned(ev.nParam1));
    /* The same answer's memory as the RPC layer hands it over. */
    CFW_EVENT *copy = new CFW_EVENT(ev);
    p.cb(p.ctx, reinterpret_cast<const osiEvent_t *>(copy));
    delete copy;
}

/* An event the socket layer owes (a close answer), or a new one of an open
 * socket: a closed socket has no more events of its own. */
void socketEvent()
{
    std::vector<int> open;
    for (const auto &k : gSockets)
        if (k.second.open)
            open.push_back(k.first);
    const uint8_t pick = gIn.u8();
    osiEvent_t ev = {};
    if (!gSocketEvents.empty() && (open.empty() || pick % 4 == 0)) {
        ev = gSocketEvents.front();
        gSocketEvents.pop_front();
    } else if (open.empty()) {
        return;
    } else {
        const int id = open[gIn.u8() % open.size()];
        Socket &s = gSockets[id];
        ev = {0, uint32_t(id), 0, s.user};
        /* A connect's answer only for a connect under way, a send's only
         * for bytes sent: the socket layer gives no others. */
        switch (pick % 6) {
        case 0:
            if (!s.connecting)
                return;
            s.connecting = false;
            ev.id = EV_CFW_TCPIP_SOCKET_CONNECT_RSP;
            break;
        case 1:
            if (s.unacked == 0)
                return;
            ev.id = EV_CFW_TCPIP_SOCKET_SEND_RSP;
            ev.param2 = 1 + gIn.u16() % s.unacked;
            s.unacked -= ev.param2;
            break;
        case 2: ev.id = EV_CFW_TCPIP_ERR_IND; ev.param2 = gIn.u8(); break;
        case 3: ev.id = EV_CFW_TCPIP_CLOSE_IND; break;
        default: {
            /* Bytes arrive: the socket's stream follows a pattern, so that a
             * byte out of place shows. */
            const uint16_t n = gIn.u8() % 8 == 0 ? uint16_t(gIn.u16() % 9000) : uint16_t(gIn.u8() * 2);
            for (uint16_t i = 0; i < n; i++) {
                const uint32_t p = gStreams.pattern++;
                s.stream.push_back(uint8_t(p ^ p >> 8 ^ p >> 16));
            }
            ev.id = EV_CFW_TCPIP_REV_DATA_IND;
            ev.param2 = gIn.yes() ? uint32_t(s.stream.size()) : gIn.u16();
            break;
        }
        }
    }
    auto found = gSockets.find(int(ev.param1));
    if (found == gSockets.end() || found->second.func == nullptr)
        return;
    note("socket %d event %u value %u", int(ev.param1), unsigned(ev.id), unsigned(ev.param2));
    /* The event record lives until the callback returns. */
    osiEvent_t *rec = new osiEvent_t(ev);
    found->second.func(rec);
    delete rec;
}

void fireTimer()
{
    std::vector<uintptr_t> running;
    for (auto &t : gTimers)
        if (t.second.running)
            running.push_back(t.first);
    if (running.empty())
        return;
    const uintptr_t id = running[gIn.u8() % running.size()];
    Timer &t = gTimers[id];
    t.running = false;
    gNowMs += 1000 * (1 + gIn.u8());
    const osiCallback_t cb = t.cb;
    void *ctx = t.ctx;
    note("timer %u fires", unsigned(id));
    cb(ctx);
}

void pendingId()
{
    if (gPendingIds.empty())
        return;
    auto it = gPendingIds.begin();
    std::advance(it, gIn.u8() % gPendingIds.size());
    const uint32_t id = it->first;
    const PendingId p = it->second;
    gPendingIds.erase(it);
    osiEvent_t ev = {id, uint32_t(gIn.u8() % 2 == 0 ? 0x30 : gIn.u8()), gIn.u32(), 0};
    note("pending event %u", unsigned(id));
    p.handler(p.ctx, &ev);
}

void setNetif()
{
    gHaveNetif = gIn.yes();
    memset(&gNetif, 0, sizeof gNetif);
    if (gIn.yes())
        IP4_ADDR(ip_2_ip4(&gNetif.ip_addr), 10, 0, gIn.u8(), 1 + gIn.u8() % 250);
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        static const uint8_t kStates[] = {IP6_ADDR_INVALID, IP6_ADDR_TENTATIVE, IP6_ADDR_PREFERRED, IP6_ADDR_DEPRECATED};
        gNetif.ip6_addr_state[i] = kStates[gIn.u8() % 4];
        ip_2_ip6(&gNetif.ip6_addr[i])->addr[0] = gIn.u32();
    }
}

/* An application answers a command that needs a person (the open API
 * checks first that one waits). */
void applicationAnswer()
{
    const Command *c = current();
    if (c == nullptr || (c->type != 0x22 && c->type != 0x23 && c->type != 0x24))
        return;
    uint8_t data[255];
    const uint8_t n = give(data, 255);
    atSatTerminalResponse(0, c->type, gIn.u8() % 4, gIn.u8(), data, std::min<uint8_t>(n, 255));
}

void step()
{
    switch (gIn.u8() % 12) {
    case 0:
    case 1:
    case 2:
        /* The card sends nothing new while a command waits, unless it gave
         * up on that one. */
        if (current() == nullptr || gIn.u8() % 8 == 0) {
            gModem.busy = false;
            command();
        }
        break;
    case 3:
    case 4:
        answer();
        break;
    case 5:
    case 6:
        socketEvent();
        break;
    case 7:
        fireTimer();
        break;
    case 8:
        pendingId();
        break;
    case 9:
        at_bip_channel_status_event(uint8_t(gIn.u8() % 9), uint8_t(gIn.u8() % 3));
        break;
    case 10:
        setNetif();
        break;
    default:
        applicationAnswer();
        break;
    }
}

/* What the inputs reached, for the run's summary line. */
unsigned long gCommands, gReceived, gSent;

} // namespace

namespace {

/* A file of several inputs, run one after the other from a fresh start:
 * this line, then each input as a 4-byte little-endian length and its
 * bytes. What a failing run did can be kept (SAT_FUZZ_RECORD) and cut down
 * to the inputs that matter, as the regression files are. */
const char kSequence[] = "sat handler fuzz sequence\n";
FILE *gRecord;

int runInput(const uint8_t *data, size_t size);

} // namespace

/* Input: steps, each an opcode and what the handler then asks for. The
 * state of the handler and the world carries over from input to input, as
 * a module's does from command to command. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t magic = sizeof kSequence - 1;
    if (size < magic || memcmp(data, kSequence, magic) != 0)
        return runInput(data, size);
    for (size_t at = magic; at + 4 <= size;) {
        const uint32_t n = uint32_t(data[at] | data[at + 1] << 8 | data[at + 2] << 16 | uint32_t(data[at + 3]) << 24);
        at += 4;
        if (n > size - at)
            break;
        runInput(data + at, n);
        at += n;
    }
    return 0;
}

namespace {

int runInput(const uint8_t *data, size_t size)
{
    if (gRecord != nullptr) {
        const uint8_t len[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
        fwrite(len, 1, 4, gRecord);
        fwrite(data, 1, size, gRecord);
        fflush(gRecord);
    }
    std::vector<uint8_t> exact(data, data + size);
    gIn = Input{exact.data(), exact.size(), 0};
    const size_t before = gModem.commands.size();
    for (unsigned steps = 0; gIn.more() && steps < 4096; steps++)
        step();
    gCommands += gModem.commands.size() - before;
    /* The history the checks need stays bounded. */
    if (gModem.commands.size() > 64)
        gModem.commands.erase(gModem.commands.begin(), gModem.commands.end() - 32);
    if (gStreams.consumed.size() > 1 << 20) {
        gReceived += gStreams.deliveredEnd;
        gStreams.consumed.erase(gStreams.consumed.begin(), gStreams.consumed.begin() + long(gStreams.deliveredEnd));
        gStreams.deliveredEnd = 0;
    }
    if (gStreams.offered.size() > 1 << 20) {
        gSent += gStreams.sentEnd;
        gStreams.offered.erase(gStreams.offered.begin(), gStreams.offered.begin() + long(gStreams.sentEnd));
        gStreams.sentEnd = 0;
    }
    gIn = Input{};
    return 0;
}

} // namespace

namespace {

/* Steps in the shapes the handler meets: commands with data, answers,
 * socket traffic, with random bytes in between. */
Bytes steps(std::mt19937 &rng)
{
    Bytes b;
    const unsigned n = 1 + rng() % 40;
    for (unsigned i = 0; i < n; i++) {
        static const uint8_t kOps[] = {0, 3, 5, 5, 6, 7, 8, 9, 10, 11, 0, 3};
        b.push_back(kOps[rng() % sizeof kOps]);
        const unsigned payload = rng() % 4 == 0 ? rng() % 300 : rng() % 24;
        /* Small values pass the "mostly yes" answers and pick the first
         * choices; any value reaches the rest. */
        const unsigned smallOdds = 1 + rng() % 4;
        for (unsigned k = 0; k < payload; k++)
            b.push_back(rng() % smallOdds == 0 ? uint8_t(rng()) : uint8_t(1 + rng() % 7));
    }
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    gAtSetting.timezone = 8;
    gHaveNetif = true;
    IP4_ADDR(ip_2_ip4(&gNetif.ip_addr), 10, 0, 0, 2);
    if (const char *path = getenv("SAT_FUZZ_RECORD")) {
        gRecord = fopen(path, "wb");
        if (gRecord == nullptr)
            return 2;
        fputs(kSequence, gRecord);
    }
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long) { return steps(rng); });
    gReceived += gStreams.deliveredEnd;
    gSent += gStreams.sentEnd;
    printf("sat handler fuzz: %lu generated inputs, %d files, seed %lu: %lu commands, %lu bytes received by the card, "
           "%lu bytes sent for it\n",
           run.iterations, run.files, run.seed, gCommands, gReceived, gSent);
    return 0;
}
