// Asynchronous card commands and the eUICC's EID read. A command goes to the
// card as a raw APDU; its answer arrives on "ZUTIHandle" and is handed to the
// SIM thread "ZVSIMThread" by event, where the EID machine takes its next
// step: open a logical channel, select the ISD-R, GET DATA of tag 5A, close
// the channel. Every step after the first runs on that thread, so the EID
// context needs no lock; a read that started always ends in one callback.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'I', 'E')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at_event.h"
#include "zorv_dial_string.h"
#include "zv_open_internal.h"
#include "zv_sim.h"

namespace {

constexpr uint32_t kPriority = 12;
constexpr uint32_t kStack = 4096;
constexpr uint32_t kEvents = 10;
constexpr size_t kCmdMinHex = 10, kCmdMaxHex = 512;
constexpr size_t kCmdBytes = 256;
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwNotSent = 0x6500;
constexpr uint16_t kSwBadAnswer = 0x6F00;
constexpr uint32_t kErrTooLong = 255;
constexpr uint8_t kEidTag = 0x5A;
constexpr size_t kEidBytes = 16;

osiThread_t *zv_sim_task = nullptr;

void zv_sim_send_event(uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3)
{
    const osiEvent_t ev = {id, p1, p2, p3};
    if (zv_sim_task == nullptr || !osiEventSend(zv_sim_task, &ev))
        ZV_LOG("sim event 0x%08x lost", unsigned(id));
}

uint8_t *payloadOf(const osiEvent_t *event) { return reinterpret_cast<uint8_t *>(uintptr_t(event->param1)); }

void freePayload(const osiEvent_t *event)
{
    if (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1)
        atMemFreeLater(payloadOf(event));
}

// On "ZUTIHandle": the card's answer to one command, copied for the SIM
// thread.
void zorv_csim_rsp_cb(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<zv_sim_csim_ctx_s *>(ctx);
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    ZV_LOG("csim_cb nType: %x", type);
    uint32_t error = type;
    if (type == 0) {
        const uint32_t len = event->param2 & 0xFFFF;
        if (len == 0) {
            c->rapdu.sw = uint16_t(event->param1);
            c->rapdu.len = 2;
            ZV_LOG("CSIM sw: %lx", (unsigned long)c->rapdu.sw);
        } else if (len < 256) {
            c->rapdu.len = uint16_t(len + 2);
            c->rapdu.sw = uint16_t(event->param2 >> 16);
            c->rapdu.data = static_cast<uint8_t *>(malloc(len));
            if (c->rapdu.data != nullptr)
                memcpy(c->rapdu.data, payloadOf(event), len);
            ZV_LOG("CSIM rsp: len %u,%04x", unsigned(len), unsigned(c->rapdu.sw));
        } else {
            error = kErrTooLong;
        }
    }
    freePayload(event);
    zv_sim_send_event(uint32_t(c->opt), sim, uint32_t(uintptr_t(c)), error);
}

// Sends the next command of the read; false when it could not go out.
bool sendStep(uint8_t nSim, zv_csim_eid_ctx_s *e, const char *cmd)
{
    return zorv_sim_csim(nSim, ZV_CSIM_OPT_ESIM_EID, cmd, e) == 0;
}

void fail(zv_csim_eid_ctx_s *e, uint16_t err)
{
    e->err_info = err;
    e->state = ZV_EID_STATE_FAILED;
}

// One step of the read with the last answer in e->rapdu; true when the read
// is over (the callback ran).
bool zorv_get_esim_eid_fsm(uint8_t nSim, zv_csim_eid_ctx_s *e)
{
    ZV_LOG("eid state:%d", e->state);
    char cmd[128];
    const zv_csim_rapdu_s &r = e->rapdu;
    const size_t dataLen = r.len >= 2 ? r.len - 2u : 0;
    switch (e->state) {
    case ZV_EID_STATE_START:
        snprintf(cmd, sizeof cmd, "%02X70000001", 0x00);
        e->state = ZV_EID_STATE_OPEN;
        if (!sendStep(nSim, e, cmd))
            fail(e, kSwNotSent);
        break;
    case ZV_EID_STATE_OPEN:
        if (r.sw != kSwOk || r.len < 3 || r.data == nullptr) {
            fail(e, r.sw);
            break;
        }
        e->channel = r.data[0];
        snprintf(cmd, sizeof cmd, "%02XA4040010A0000005591010FFFFFFFF8900000200", e->channel & 0x0F);
        e->state = ZV_EID_STATE_SELECT;
        if (!sendStep(nSim, e, cmd))
            fail(e, kSwNotSent);
        break;
    case ZV_EID_STATE_SELECT:
        if (r.sw != kSwOk) {
            fail(e, r.sw);
            break;
        }
        snprintf(cmd, sizeof cmd, "%02XCA005A12", (e->channel & 0x0F) | 0x80);
        e->state = ZV_EID_STATE_GET;
        if (!sendStep(nSim, e, cmd))
            fail(e, kSwNotSent);
        break;
    case ZV_EID_STATE_GET:
        // The EID is read only from an answer that holds all of it: tag 5A
        // with 16 bytes behind it.
        if (r.sw != kSwOk || r.len <= 2) {
            fail(e, r.sw);
            break;
        }
        if (r.data == nullptr || dataLen < 2 + kEidBytes || r.data[0] != kEidTag || r.data[1] != kEidBytes) {
            fail(e, kSwBadAnswer);
            break;
        }
        memcpy(e->eid, r.data + 2, kEidBytes);
        snprintf(cmd, sizeof cmd, "007080%02X00", e->channel & 0x0F);
        e->state = ZV_EID_STATE_DONE;
        e->channel = 0;
        if (!sendStep(nSim, e, cmd))
            fail(e, kSwNotSent);
        break;
    case ZV_EID_STATE_DONE:
        ZV_LOG("eid done:%04X", unsigned(r.sw));
        if (r.sw != kSwOk && e->err_info == 0) {
            e->err_info = r.sw;
            e->state = ZV_EID_STATE_FAILED;
        }
        free(e->rapdu.data);
        e->rapdu.data = nullptr;
        e->cb(e, e->cb_ctx);
        return true;
    default:
        ZV_LOG("fsm err:%d", e->state);
        fail(e, kSwNotSent);
        break;
    }
    free(e->rapdu.data);
    e->rapdu.data = nullptr;
    if (e->state != ZV_EID_STATE_FAILED)
        return false;
    if (e->channel != 0) {
        // Close what was opened: its answer ends the read, keeping the
        // first failure.
        snprintf(cmd, sizeof cmd, "007080%02X00", e->channel & 0x0F);
        const uint16_t first = e->err_info;
        e->state = ZV_EID_STATE_DONE;
        e->channel = 0;
        if (sendStep(nSim, e, cmd)) {
            e->err_info = first;
            return false;
        }
        e->state = ZV_EID_STATE_FAILED;
        e->err_info = first != 0 ? first : kSwNotSent;
    }
    e->cb(e, e->cb_ctx);
    return true;
}

void zv_sim_msg_process(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(self, &ev))
            continue;
        ZV_LOG("get event: 0x%08x/0x%08x/0x%08x/0x%08x", unsigned(ev.id), unsigned(ev.param1), unsigned(ev.param2),
               unsigned(ev.param3));
        if (ev.id != uint32_t(ZV_CSIM_OPT_ESIM_EID))
            continue;
        auto *c = reinterpret_cast<zv_sim_csim_ctx_s *>(uintptr_t(ev.param2));
        if (c == nullptr)
            continue;
        auto *e = static_cast<zv_csim_eid_ctx_s *>(c->async_ctx);
        if (e != nullptr) {
            if (ev.param3 != 0)
                e->state = ZV_EID_STATE_FAILED;
            e->rapdu = c->rapdu;
            c->rapdu.data = nullptr;
            if (zorv_get_esim_eid_fsm(uint8_t(ev.param1 & 0xFF), e)) {
                free(e->rapdu.data);
                free(e);
            }
        }
        free(c->rapdu.data);
        free(c);
    }
}

} // namespace

extern "C" {

uint32_t zorv_sim_csim(uint8_t nSim, zv_csim_opt_e opt, const char *cmd_str, void *ctx)
{
    size_t n = 0; // never past what the longest command may hold
    while (cmd_str != nullptr && n <= kCmdMaxHex && cmd_str[n] != 0)
        n++;
    if (!zv_sim_is_valid(nSim) || n < kCmdMinHex || n > kCmdMaxHex || n % 2 != 0)
        return ZV_SIM_INVALID_PARAM_ERR;
    uint8_t bytes[kCmdBytes] = {};
    const int count = cfwHexStrToBytes(cmd_str, unsigned(n), bytes);
    if (count <= 0)
        return ZV_SIM_INVALID_PARAM_ERR;
    ZV_LOG("CSIM: %*s", int(n), cmd_str);
    auto *c = static_cast<zv_sim_csim_ctx_s *>(calloc(1, sizeof(zv_sim_csim_ctx_s)));
    if (c == nullptr)
        return ZV_SIM_NO_MEMORY_ERR;
    c->opt = opt;
    c->async_ctx = ctx;
    c->uti = cfwRequestUTIEx(zorv_csim_rsp_cb, c, atEngineGetThreadId(), true);
    if (CFW_SimTPDUCommand(bytes, uint16_t(count), bytes[0] & 0x0F, c->uti, CFW_SIM_ID(nSim)) != 0) {
        cfwReleaseUTI(c->uti);
        free(c);
        return ZV_SIM_EXECUTE_ERR;
    }
    return 0;
}

uint32_t zv_sim_get_eid(uint8_t nSim, zv_csim_cb_t cb, void *cb_ctx)
{
    if (!zv_sim_is_valid(nSim) || cb == nullptr)
        return ZV_SIM_INVALID_PARAM_ERR;
    auto *e = static_cast<zv_csim_eid_ctx_s *>(calloc(1, sizeof(zv_csim_eid_ctx_s)));
    if (e == nullptr)
        return ZV_SIM_NO_MEMORY_ERR;
    e->cb = cb;
    e->cb_ctx = cb_ctx;
    if (zorv_get_esim_eid_fsm(nSim, e))
        free(e);
    return 0;
}

void zv_sim_init(void)
{
    if (zv_sim_task != nullptr)
        return;
    zv_sim_task = osiThreadCreate("ZVSIMThread", zv_sim_msg_process, nullptr, kPriority, kStack, kEvents);
    if (zv_sim_task == nullptr)
        ZV_LOG("task created failed");
}

} // extern "C"
