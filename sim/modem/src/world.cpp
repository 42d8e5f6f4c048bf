/* The modem's world: network, packet-data and IMS answers, scenarios and
 * faults. Guarded by the chip lock (handlers already hold it). */
#include "sim_modem_world.h"

#include <string.h>

#include <map>
#include <mutex>
#include <vector>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "drv_md_ipc.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace rpcw = ::sim::modem::rpc;
namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

/* Error codes of the world's refusals (the modem's own code space). */
constexpr uint32_t kErrInvalidParameter = 0x10000003u;
constexpr uint32_t kErrNotRegistered = 0x10080010u;
constexpr uint32_t kEvGprsActRsp = 853; /* the answer to CFW_GprsAct */
constexpr uint32_t kErrNoSim = 0x10000020u;
/* The answer of CFW_SetComm; the firmware's event list has no name for it. */
constexpr uint32_t kEvSetCommRsp = 510;

// State per SIM, and the faults keyed by call name. Both are changed in place, so a pointer from
// simOf stays valid across reset, though its contents change.
struct World {
    std::array<SimWorld, kSims> sims{};
    std::map<std::string, Fault> faults;
};

World &world()
{
    static World w;
    return w;
}

// SIM numbers arrive from the application processor, so an out-of-range one gives null, which the
// handlers turn into kErrInvalidParameter.
SimWorld *simOf(uint32_t sim) { return sim < kSims ? &world().sims[sim] : nullptr; }

bool registered(const SimWorld &s) { return s.reg == Reg::Home || s.reg == Reg::Roaming; }

// Returns a copy, so a handler can keep it in a posted task even if the fault is cleared
// meanwhile. A call without an entry gets a default Fault.
Fault faultOf(const std::string &name)
{
    auto it = world().faults.find(name);
    return it == world().faults.end() ? Fault{} : it->second;
}

uint32_t param3(unsigned sim, uint8_t type, uint16_t uti) { return CFW_EVENT_PARAM3(sim, type, uti); }

void sendNow(uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3) { rpcw::sendEvent(id, p1, p2, p3); }

/* The answer event of a request, on time or late as the call's fault says. */
void answer(const std::string &call, uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3)
{
    // The event is posted even when it is on time. handleCall queues the call's return value only
    // after the handler has finished, so a direct send here would put the event ahead of it. The
    // parameters are captured now and do not follow later changes of the world.
    const Fault f = faultOf(call);
    if (f.kind == FaultKind::LateAnswer)
        sim::modem::postAfter(f.delayMs, [=] { sendNow(id, p1, p2, p3); });
    else
        sim::modem::post([=] { sendNow(id, p1, p2, p3); });
}

// Nibbles are swapped: the first digit goes into the low half. bcd('1', '2') gives 0x21.
uint8_t bcd(char hi, char lo) { return uint8_t(((lo - '0') & 0xF) << 4 | ((hi - '0') & 0xF)); }

/* The PLMN in the 3-byte BCD form of the air interface (MNC of 2 digits:
 * filler F). */
void plmnBcd(const std::string &plmn, uint8_t *out)
{
    // Needs at least five digits, which setOperator enforces. "00101" becomes 00 F1 10, the F
    // filling the absent third MNC digit; "001012" becomes 00 21 10.
    const char d3 = plmn.size() > 5 ? plmn[5] : char('0' + 0xF);
    out[0] = bcd(plmn[0], plmn[1]);
    out[1] = uint8_t(((d3 - '0') & 0xF) << 4 | ((plmn[2] - '0') & 0xF));
    out[2] = bcd(plmn[3], plmn[4]);
}

uint8_t csqOf(int16_t rssi)
{
    // One step per 2 dB, limited to 0..31: -113 dBm gives 0, -89 gives 12, -51 and stronger give
    // 31.
    const int v = (rssi + 113) / 2;
    return uint8_t(v < 0 ? 0 : v > 31 ? 31 : v);
}

void fillStatus(const SimWorld &s, CFW_NW_STATUS_INFO *st)
{
    memset(st, 0, sizeof *st);
    // Without a card the status reads as not registered, whatever reg holds.
    st->nStatus = uint8_t(s.present ? s.reg : Reg::NotRegistered);
    st->reject_cause = s.rejectCause;
    st->nCurrRat = s.cell.rat;
    // Without service the area code, cell and frequency stay zero; status, reject cause and RAT
    // are still reported.
    if (!registered(s))
        return;
    plmnBcd(s.op.plmn, st->nAreaCode);
    // Tracking area and cell id are stored high byte first, independent of the host: tac 0x1234
    // gives 0x12, 0x34 after the three PLMN bytes.
    st->nAreaCode[3] = uint8_t(s.cell.tac >> 8);
    st->nAreaCode[4] = uint8_t(s.cell.tac);
    for (int i = 0; i < 4; i++)
        st->nCellId[i] = uint8_t(s.cell.cellId >> (24 - 8 * i));
    st->phyCellId = s.cell.pci;
    st->frequency = s.cell.earfcn;
    st->nIMSVoPS = s.imsRegistered ? 1 : 0;
}

void fillPsStatus(const SimWorld &s, CFW_NW_STATUS_INFO *st)
{
    fillStatus(s, st);
    // Registered but detached reads as not registered for packet data. Denied is let through, so
    // that the reject cause is seen together with the status it belongs to.
    if (!s.attached && s.reg != Reg::Denied)
        st->nStatus = uint8_t(Reg::NotRegistered);
}

void sendRegStatus(unsigned sim)
{
    // The caller must have checked sim, since the array is indexed directly. The values are
    // captured here, so two quick changes produce two events with their own states, not the last
    // one twice.
    const SimWorld &s = world().sims[sim];
    sim::modem::post([sim, st = uint32_t(s.reg), rat = uint32_t(s.cell.rat)] {
        /* Type 2: the registration status of the circuit domain changed. */
        sendNow(EV_CFW_NW_REG_STATUS_IND, st, rat, param3(sim, 2, 0));
    });
}

void sendSignal(unsigned sim)
{
    const SimWorld &s = world().sims[sim];
    // The level is computed now and carried by the task; 99 in the second parameter stands for an
    // unknown bit error rate.
    const uint32_t csq = csqOf(s.cell.rssi);
    sim::modem::post([sim, csq] { sendNow(EV_CFW_NW_SIGNAL_QUALITY_IND, csq, 99, param3(sim, 0, 0)); });
}

void dropContexts(unsigned sim, uint16_t uti)
{
    SimWorld &s = world().sims[sim];
    // Context 0 is not used; valid ids run from 1 to kContexts - 1. Each active context yields one
    // deactivation event, while its definition (APN, user, authentication) is kept, so it can be
    // activated again.
    for (uint8_t cid = 1; cid < kContexts; cid++) {
        if (!s.contexts[cid].active)
            continue;
        s.contexts[cid].active = false;
        s.contexts[cid].ipv4 = {};
        sim::modem::post([=] { sendNow(EV_CFW_GPRS_CXT_DEACTIVE_IND, cid, 0, param3(sim, 0, uti)); });
    }
}

void activate(unsigned sim, uint8_t cid)
{
    SimWorld &s = world().sims[sim];
    Context &c = s.contexts[cid];
    c.active = true;
    // The address is 10.0.sim.n with n counting up per SIM, so a context that is activated again
    // gets a new address. No checks are made here; callers have validated sim and cid.
    c.ipv4 = {10, 0, uint8_t(sim), s.nextAddress++};
    c.dns1 = {10, 0, 0, 53};
    c.dns2 = {10, 0, 1, 53};
}

/* ---- handlers ---- */

void installNetwork()
{
    // The query handlers share one pattern: the result is written through the pointers and 0
    // returned at once, with no event. On an error code the outputs are left untouched.
    cfw::calls().CFW_NwGetStatus = [](CFW_NW_STATUS_INFO *st, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        fillStatus(*s, st);
        return 0;
    };
    cfw::calls().CFW_GprsGetstatus = [](CFW_NW_STATUS_INFO *st, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        // Same structure as for CFW_NwGetStatus, but the status also depends on the packet attach.
        fillPsStatus(*s, st);
        return 0;
    };
    cfw::calls().CFW_NwGetSignalQuality = [](uint8_t *level, uint8_t *ber, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        *level = registered(*s) ? csqOf(s->cell.rssi) : 99;
        *ber = 99;
        return 0;
    };
    cfw::calls().CFW_NwGetQualReport = [](CFW_NW_QUAL_INFO *q, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        memset(q, 0, sizeof *q);
        // nRssi turns to 99 while unregistered. The other measurements below come from the cell
        // regardless of registration.
        q->nRssi = registered(*s) ? csqOf(s->cell.rssi) : 99;
        q->nRxQual = 99;
        /* RSRP and RSRQ as their report indexes (3GPP TS 36.133): RSRP
         * idx - 140 dBm (0..97), RSRQ idx / 2 - 20 dB (0..34). */
        const int rsrpIdx = s->cell.rsrp + 140, rsrqIdx = (s->cell.rsrq + 20) * 2;
        // Limited before the narrowing to int8_t, so an extreme value cannot wrap. -100 dBm gives
        // index 40, and an RSRQ of -10 dB gives 20.
        q->iRsrp = int8_t(rsrpIdx < 0 ? 0 : rsrpIdx > 97 ? 97 : rsrpIdx);
        q->iRsrq = int8_t(rsrqIdx < 0 ? 0 : rsrqIdx > 34 ? 34 : rsrqIdx);
        q->nRssidBm = s->cell.rssi;
        /* SINR as its index: 2 (dB + 23). */
        const int sinrIdx = (s->cell.sinr + 23) * 2;
        // 10 dB gives 66. The ceiling is the int8_t maximum: 40 dB gives 126, and from 41 dB on
        // the index stays at 127.
        q->Sinr = int8_t(sinrIdx < 0 ? 0 : sinrIdx > 127 ? 127 : sinrIdx);
        return 0;
    };
    cfw::calls().CFW_NwGetCurrentOperator = [](uint8_t *id, uint8_t *mode, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        if (!registered(*s))
            return kErrNotRegistered;
        // One digit per byte as a number, not as a character; a five-digit PLMN is filled up with
        // 0xF. "00101" gives 0, 0, 1, 0, 1, 15.
        for (unsigned i = 0; i < 6; i++)
            id[i] = i < s->op.plmn.size() ? uint8_t(s->op.plmn[i] - '0') : 0xF;
        *mode = 0;
        return 0;
    };
    cfw::calls().CFW_NwSetRegistration = [](uint8_t *opId, uint8_t mode, uint8_t, uint16_t uti,
                                            CFW_SIM_ID sim) -> uint32_t {
        // Accepts the request and reports success by event, but leaves the registration as it is;
        // tests change that through setRegistration or setOperator.
        const Fault f = faultOf("CFW_NwSetRegistration");
        SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        if (f.kind == FaultKind::Error)
            return f.errorCode;
        (void)mode;
        std::array<uint8_t, 6> id{};
        // Six bytes are read whatever the mode. The copy travels inside the task, so the event
        // does not depend on the caller's pointer, which need not outlive the call.
        memcpy(id.data(), opId, 6);
        const unsigned simNo = sim;
        const Fault late = f;
        // answer() sends plain parameters and cannot carry a block, so the choice between on time
        // and late is repeated here.
        auto send = [simNo, uti, id] {
            rpcw::cfw::sendEvent_EV_CFW_NW_SET_REGISTRATION_RSP(0, 0, param3(simNo, 0, uti), id.data(), nullptr);
        };
        if (late.kind == FaultKind::LateAnswer)
            sim::modem::postAfter(late.delayMs, send);
        else
            sim::modem::post(send);
        return 0;
    };
}

void installPacketData()
{
    cfw::calls().CFW_GetGprsAttState = [](uint8_t *state, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        *state = s->attached ? 1 : 0;
        return 0;
    };
    cfw::calls().CFW_GetGprsActState = [](uint8_t cid, uint8_t *state, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        // The range check used by the context handlers: id 0 and ids from kContexts up are refused
        // before the array is indexed.
        if (!s || cid == 0 || cid >= kContexts)
            return kErrInvalidParameter;
        *state = s->contexts[cid].active ? 1 : 0;
        return 0;
    };
    cfw::calls().CFW_GprsSetPdpCxtV2 = [](uint8_t cid, const CFW_GPRS_PDPCONT_INFO_V2 *in, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simOf(sim);
        // An APN longer than its field is refused, while user name and password are cut to 64
        // bytes.
        if (!s || cid == 0 || cid >= kContexts || in->nApnSize > sizeof in->pApn)
            return kErrInvalidParameter;
        Context &c = s->contexts[cid];
        // Marks the id as taken for CFW_GetFreeCID and as usable for CFW_GprsAct. An active
        // context keeps its state and address when it is redefined.
        c.defined = true;
        c.pdpType = in->nPdpType;
        c.pdnType = in->PdnType;
        // The strings are taken by length, as the fields need no terminating zero.
        c.apn.assign((const char *)in->pApn, in->nApnSize);
        c.user.assign((const char *)in->pApnUser, in->nApnUserSize < 64 ? in->nApnUserSize : 64);
        c.password.assign((const char *)in->pApnPwd, in->nApnPwdSize < 64 ? in->nApnPwdSize : 64);
        c.authProt = in->nAuthProt;
        c.nslpi = in->nNSLPI;
        return 0;
    };
    cfw::calls().CFW_GprsGetPdpCxtV2 = [](uint8_t cid, CFW_GPRS_PDPCONT_INFO_V2 *out, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        // A context that was merely reserved by CFW_GetFreeCID is not defined yet and gives an
        // error here.
        if (!s || cid == 0 || cid >= kContexts || !s->contexts[cid].defined)
            return kErrInvalidParameter;
        const Context &c = s->contexts[cid];
        memset(out, 0, sizeof *out);
        out->nPdpType = c.pdpType;
        out->PdnType = c.pdnType;
        out->nApnSize = uint8_t(c.apn.size());
        // The copies are not checked again. Code that fills a Context by another route must keep
        // the strings within the limits CFW_GprsSetPdpCxtV2 applies.
        memcpy(out->pApn, c.apn.data(), c.apn.size());
        out->nApnUserSize = uint8_t(c.user.size());
        memcpy(out->pApnUser, c.user.data(), c.user.size());
        out->nApnPwdSize = uint8_t(c.password.size());
        memcpy(out->pApnPwd, c.password.data(), c.password.size());
        out->nAuthProt = c.authProt;
        out->nNSLPI = c.nslpi;
        // For an inactive context the sizes stay 0 from the memset, which tells the reader that
        // there is no address and no DNS server.
        if (c.active) {
            out->nPdpAddrSize = 4;
            memcpy(out->pPdpAddr, c.ipv4.data(), 4);
            /* IPv4 DNS servers: primary, then secondary. */
            out->nPdpDnsSize = 8;
            memcpy(out->pPdpDns, c.dns1.data(), 4);
            memcpy(out->pPdpDns + 4, c.dns2.data(), 4);
        }
        return 0;
    };
    cfw::calls().CFW_GprsGetPdpAddr = [](uint8_t cid, uint8_t *len, uint8_t *addr, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        // Being defined is not enough here: an address exists only between activation and
        // deactivation.
        if (!s || cid == 0 || cid >= kContexts || !s->contexts[cid].active)
            return kErrInvalidParameter;
        *len = 4;
        memcpy(addr, s->contexts[cid].ipv4.data(), 4);
        return 0;
    };
    cfw::calls().CFW_GprsAct = [](uint8_t state, uint8_t cid, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        // The return value says whether the request was accepted; the outcome follows as event
        // 853. Parameters are checked before the fault, so a bad cid gives kErrInvalidParameter
        // even with an error fault set.
        const Fault f = faultOf("CFW_GprsAct");
        SimWorld *s = simOf(sim);
        if (!s || cid == 0 || cid >= kContexts)
            return kErrInvalidParameter;
        if (f.kind == FaultKind::Error)
            return f.errorCode;
        if (!s->present)
            return kErrNoSim;
        /* The answer (853) carries the state reached as its type; a
         * rejection keeps the old state and gives the ESM cause. */
        if (state == 1) {
            // An undefined context gives the same error code as a missing registration.
            if (!s->contexts[cid].defined || !registered(*s))
                return kErrNotRegistered;
            // Asking for a context attaches the packet domain implicitly, and the attach remains
            // even if the activation is rejected below.
            s->attached = true;
            const Context &c = s->contexts[cid];
            // A required protocol of 0 accepts anything. With 2 required and 1 configured the
            // cause becomes 29.
            const uint8_t authCause = c.requiredAuth != 0 && c.authProt != c.requiredAuth ? 29 : 0;
            // A cause set through rejectActivation takes precedence over the authentication check.
            // The call still returns 0, since the refusal belongs to the network and arrives in
            // the event.
            if (const uint8_t cause = c.rejectCause != 0 ? c.rejectCause : authCause; cause != 0) {
                answer("CFW_GprsAct", kEvGprsActRsp, cid, cause, param3(sim, 0, uti));
                return 0;
            }
            if (f.kind == FaultKind::LateAnswer) {
                /* The network answers late: the modem holds the context as
                 * inactive until then, as it does while its request is on
                 * the air. A deactivation in between cancels it. */
                s->contexts[cid].activating = true;
                // The task keeps numbers, not a reference, and looks the context up again when it
                // runs, so it works on the state of that moment.
                const unsigned simNo = sim;
                sim::modem::postAfter(f.delayMs, [simNo, cid, uti] {
                    Context &c = world().sims[simNo].contexts[cid];
                    // If CFW_GprsAct deactivated the context during the delay, the flag is already
                    // false: no address is handed out and the event reports type 0.
                    const bool accepted = c.activating;
                    c.activating = false;
                    if (accepted)
                        activate(simNo, cid);
                    sendNow(kEvGprsActRsp, cid, 0, param3(simNo, accepted ? 1 : 0, uti));
                });
                return 0;
            }
            // On time, the context is active before the call returns, so a state query made before
            // the event arrives already sees it.
            activate(sim, cid);
            answer("CFW_GprsAct", kEvGprsActRsp, cid, 0, param3(sim, 1, uti));
        } else {
            // Takes effect at once even with a late-answer fault, which delays just the event.
            // Deactivating an inactive context is answered in the same way.
            s->contexts[cid].activating = false;
            s->contexts[cid].active = false;
            s->contexts[cid].ipv4 = {};
            answer("CFW_GprsAct", kEvGprsActRsp, cid, 0, param3(sim, 0, uti));
        }
        return 0;
    };
    cfw::calls().CFW_GprsAtt = [](uint8_t state, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const Fault f = faultOf("CFW_GprsAtt");
        SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        if (f.kind == FaultKind::Error)
            return f.errorCode;
        // Attaching needs a registration, detaching does not. A state other than 1 counts as
        // detach.
        if (state == 1 && !registered(*s))
            return kErrNotRegistered;
        s->attached = state == 1;
        // The contexts go first, so their deactivation events are posted ahead of the status event
        // that reports the detach.
        if (!s->attached)
            dropContexts(sim, uti);
        answer("CFW_GprsAtt", EV_CFW_GPRS_STATUS_IND, s->attached ? 1 : 0, 0, param3(sim, 0, uti));
        return 0;
    };
    cfw::calls().CFW_GetFreeCID = [](uint8_t *cid, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        for (uint8_t c = 1; c < kContexts; c++) {
            // Takes the lowest id that is neither defined nor reserved. Setting allocated makes
            // two calls in a row return different ids, for example 1 and then 2, although neither
            // has been defined yet.
            if (!s->contexts[c].defined && !s->contexts[c].allocated) {
                s->contexts[c].allocated = true;
                *cid = c;
                return 0;
            }
        }
        return kErrInvalidParameter;
    };
}

void installDevice()
{
    cfw::calls().CFW_GetComm = [](CFW_COMM_MODE *mode, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        *mode = (CFW_COMM_MODE)s->comm;
        return 0;
    };
    cfw::calls().CFW_SetComm = [](CFW_COMM_MODE mode, uint8_t, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simOf(sim);
        if (!s || mode > CFW_CHECK_COMM)
            return kErrInvalidParameter;
        // A check alone: it changes nothing and sends no event.
        if (mode == CFW_CHECK_COMM)
            return 0;
        s->comm = uint8_t(mode);
        // The order of the branches matters: radio off comes before everything, then a locked
        // card, then an excluded cell, and service is given last. Without a card none of the later
        // three applies and the registration stays as it was.
        if (mode == CFW_DISABLE_COMM) {
            /* Radio off: the network is gone with everything on it. */
            dropContexts(sim, 0);
            s->attached = false;
            s->reg = Reg::NotRegistered;
            s->imsRegistered = false;
        } else if (s->present && !simReady(*s)) {
            /* A card still waiting for its PIN (or blocked) gets no
             * service: the network admits it to nothing but emergency calls. */
            s->lockedOut = false;
            s->reg = Reg::NotRegistered;
            s->attached = false;
        } else if (s->present && !cellAdmitted(sim, s->cell)) {
            /* The module's band or lock settings exclude the only cell. */
            s->lockedOut = true;
            s->reg = Reg::Searching;
            s->attached = false;
        } else if (s->present) {
            s->lockedOut = false;
            // Home means the operator's PLMN equals that of a default Operator; a different one is
            // roaming.
            s->reg = s->op.plmn == Operator{}.plmn ? Reg::Home : Reg::Roaming;
            s->attached = true;
        }
        // Posted before the answer, so with an answer on time the new registration status is
        // reported first. It is sent even if the status did not change.
        sendRegStatus(sim);
        answer("CFW_SetComm", kEvSetCommRsp, 0, 0, param3(sim, 0, uti));
        if (mode == CFW_ENABLE_COMM) {
            /* The radio on: the SIM's card may be the application's. */
            const unsigned simNo = sim;
            // Posted after the answer, so the card check runs outside this handler.
            sim::modem::post([simNo] { virtualCardCheck(simNo); });
        }
        return 0;
    };
    cfw::calls().CFW_ImsIsRegistered = [](uint8_t, CFW_SIM_ID sim) -> bool {
        const SimWorld *s = simOf(sim);
        // The function returns a bool, so an unknown SIM reads as false instead of an error code.
        return s && s->imsRegistered;
    };
    cfw::calls().CFW_ImsIsSet = [](CFW_SIM_ID sim) -> bool {
        const SimWorld *s = simOf(sim);
        return s && s->volte;
    };
    cfw::calls().CFW_ImsSetVolte = [](uint8_t set, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        s->volte = set != 0;
        // IMS registration follows at once when the network is there. Switching VoLTE on without
        // service stores the setting but reports 0.
        s->imsRegistered = s->volte && registered(*s);
        answer("CFW_ImsSetVolte", EV_CFW_IMS_STATE_IND, s->imsRegistered ? 1 : 0, 0, param3(sim, 0, uti));
        return 0;
    };
}

/* The answer of CFW_SimGetAuthenticationStatus; the firmware's event list
 * has no name for it. */
constexpr uint32_t kEvSimGetAuthStatusRsp = 709;
/* Answer type of a request that found no usable card. */
constexpr uint8_t kTypeNoSim = 0xF0;

void installSim()
{
    cfw::calls().CFW_SimGetAuthenticationStatus = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const Fault f = faultOf("CFW_SimGetAuthenticationStatus");
        const SimWorld *s = simOf(sim);
        if (!s)
            return kErrInvalidParameter;
        if (f.kind == FaultKind::Error)
            return f.errorCode;
        // A missing card is no error of the call: it returns 0 and the event's type carries
        // kTypeNoSim.
        if (!s->present)
            answer("CFW_SimGetAuthenticationStatus", kEvSimGetAuthStatusRsp, 0, 0, param3(sim, kTypeNoSim, uti));
        else
            answer("CFW_SimGetAuthenticationStatus", kEvSimGetAuthStatusRsp, s->authStatus, s->remainTries,
                   param3(sim, 0, uti));
        return 0;
    };
}

/* Faults that need the message itself: no answer, or an error result for
 * any call by name. */
rpcw::HookResult faultHook(const rpcw::IncomingCall &call, uint8_t *answerBlock, uint32_t answerSize,
                           uint16_t *errorCode)
{
    // handleCall runs this hook with the chip lock already held, so the lock has to allow the same
    // thread to take it again. Other functions here rely on that too, such as rejectRegistration
    // calling setRegistration.
    Lock lock(chipLock());
    const char *name = nullptr;
    // Translates the tag into the name that faults are keyed by. Calls from tables added through
    // addCallTable have no name here and pass.
    for (size_t i = 0; i < cfw::table.count; i++) {
        if (cfw::table.rows[i].tag == call.tag)
            name = cfw::table.rows[i].name;
    }
    if (name == nullptr)
        return rpcw::HookResult::Pass;
    const Fault f = faultOf(name);
    if (f.kind == FaultKind::NoAnswer)
        return rpcw::HookResult::Ignore;
    // The error goes into the start of the output block as the function's own result, while the
    // RPC error stays 0: the call was delivered, and the function failed. A result shorter than
    // four bytes gets the low bytes of the code on a little-endian host. Late answers pass
    // through, as the handlers time them.
    if (f.kind == FaultKind::Error && answerSize >= 1) {
        const uint32_t code = f.errorCode;
        memcpy(answerBlock, &code, answerSize < 4 ? answerSize : 4);
        *errorCode = 0;
        return rpcw::HookResult::Answered;
    }
    return rpcw::HookResult::Pass;
}

} // namespace

void reset()
{
    Lock lock(chipLock());
    World &w = world();
    // Back to the defaults of SimWorld, faults included, under one lock so that no half-reset
    // state is seen. Installed handlers stay. The lines at the end then take the card out of the
    // second SIM slot.
    w.sims = {};
    w.faults.clear();
    resetServices();
    resetSimCards();
    resetApCalls();
    w.sims[1].present = false;
    w.sims[1].reg = Reg::NotRegistered;
    w.sims[1].attached = false;
}

void install()
{
    Lock lock(chipLock());
    // Fills the handler entries of cfw::calls(). It touches no SIM state, which is the task of
    // reset.
    installNetwork();
    installPacketData();
    installDevice();
    installSim();
    installServices();
    installSimCard();
    installSms();
    installCalls();
    installMaint();
    installAudio();
    rpcw::setCallHook(faultHook);
    /* The application processor's SIM-detect notices restart or stop the
     * cards (the words are read before the handler runs). */
    sim::modem::setDoorbellHandler([](uint32_t bits) {
        // Both bits can be set in one notice. Cards are numbered from 1 in simPresent but from 0
        // in the world.
        if (bits & IPC_CP_IRQ_SIM1_DETECT)
            simDetectNotice(0, sim::modem::simPresent(1));
        if (bits & IPC_CP_IRQ_SIM2_DETECT)
            simDetectNotice(1, sim::modem::simPresent(2));
    });
}

// A pointer to the live state: hold the chip lock while using it. Code that cannot do so should
// take a snapshot.
SimWorld *simWorld(unsigned sim) { return simOf(sim); }

Fault faultFor(const std::string &callName) { return faultOf(callName); }

SimWorld snapshot(unsigned sim)
{
    Lock lock(chipLock());
    // A copy made under the lock, which stays consistent afterwards; an unknown SIM gives a
    // default SimWorld.
    return sim < kSims ? world().sims[sim] : SimWorld{};
}

void setRegistration(unsigned sim, Reg reg, uint8_t rejectCause)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // Read before reg is overwritten: it tells a new registration from a change such as Home to
    // Roaming, which leaves a detached packet domain detached.
    const bool wasRegistered = registered(*s);
    // An explicit change of registration cancels a re-registration that registerAfterRestart would
    // otherwise make.
    s->apDeregistered = false;
    s->reg = reg;
    s->rejectCause = rejectCause;
    if (!registered(*s)) {
        // Losing service also ends what depends on it. Deactivation events are posted before the
        // registration event at the end.
        dropContexts(sim, 0);
        s->attached = false;
        s->imsRegistered = false;
    } else if (!wasRegistered && s->present) {
        /* Registering on LTE attaches the packet domain too. */
        s->attached = true;
    }
    sendRegStatus(sim);
}

void loseNetwork(unsigned sim) { setRegistration(sim, Reg::Searching); }

void noteApDeregistered(unsigned sim, Reg before)
{
    Lock lock(chipLock());
    if (SimWorld *s = simOf(sim)) {
        // Remembers that the application processor gave up the registration itself, and what it
        // was, so that registerAfterRestart can restore Home or Roaming as before.
        s->apDeregistered = true;
        s->regBeforeDeregister = before;
    }
}

void registerAfterRestart()
{
    for (unsigned sim = 0; sim < kSims; sim++) {
        Reg again = Reg::Home;
        {
            Lock lock(chipLock());
            SimWorld *s = simOf(sim);
            // SIMs that lost service for another reason are left alone. setRegistration clears the
            // flag, so a restart restores a registration once.
            if (s == nullptr || !s->apDeregistered || !s->present)
                continue;
            again = s->regBeforeDeregister;
        }
        setRegistration(sim, again);
    }
}

void setOperator(unsigned sim, const Operator &op)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    // Shorter codes are ignored, as plmnBcd reads five digits without checking.
    if (!s || op.plmn.size() < 5)
        return;
    const bool roaming = op.plmn != Operator{}.plmn;
    // Stored even when the card is locked, so that CFW_SetComm picks the right network after the
    // PIN has been accepted.
    s->op = op;
    /* A card that has not been unlocked stays without service on any network. */
    if (s->present && !simReady(*s))
        return;
    setRegistration(sim, roaming ? Reg::Roaming : Reg::Home);
}

void changeCell(unsigned sim, const Cell &cell)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // Stored first, because the events and the admission check below read the new cell. If the new
    // cell is excluded, reconsiderService posts the loss of service after the cell's own events.
    s->cell = cell;
    sendRegStatus(sim);
    sendSignal(sim);
    /* The packet domain reports the new cell as well. */
    if (registered(*s) && s->attached)
        sim::modem::post([sim] { sendNow(EV_CFW_GPRS_STATUS_IND, 1, 0, param3(sim, 0, 0)); });
    reconsiderService(sim);
}

void setNeighbours(unsigned sim, const std::vector<Cell> &cells)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    HostAllocScope host;
    // Entries beyond kMaxNeighbours are dropped from the end, so the first ones given are kept.
    s->neighbours.assign(cells.begin(), cells.size() > kMaxNeighbours ? cells.begin() + kMaxNeighbours : cells.end());
}

void setCellBand(unsigned sim, uint16_t band)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // Changes the band alone and keeps the rest of the cell. The new band may be excluded by the
    // module's settings, hence the admission check at the end.
    s->cell.band = band;
    sendRegStatus(sim);
    reconsiderService(sim);
}

void rejectRegistration(unsigned sim, uint8_t cause)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // Stores the cause before the packet event is posted, so an application that reacts by calling
    // CFW_GprsGetstatus finds it there.
    setRegistration(sim, Reg::Denied, cause);
    /* The packet domain's status carries the EMM cause. */
    sim::modem::post([sim] { sendNow(EV_CFW_GPRS_STATUS_IND, 0, 0, param3(sim, 0, 0)); });
}

void rejectAttach(unsigned sim, uint8_t emmCause, uint8_t esmCause)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    setRegistration(sim, Reg::Denied, emmCause);
    /* The attach reject as the failed-procedure report gives it: every
     * field valid, the message (attach reject), both causes, the attach. */
    CFW_NW_EMM_FAILED_PROCEDURE_INFO info = {};
    info.bitmask = 15;
    info.emmMsgType = 68;
    info.emmCause = emmCause;
    info.esmCause = esmCause;
    info.procedure = 1;
    // Both events are sent from one task, which fixes their order: the status first, then the
    // failure report. The info block is captured by value because this function has returned by
    // then.
    sim::modem::post([sim, info] {
        sendNow(EV_CFW_GPRS_STATUS_IND, 0, 0, param3(sim, 0, 0));
        cfw::sendEvent_EV_CFW_NW_EMM_FAILED_PROCEDURE_IND(0, 0, param3(sim, 0, 0), &info, nullptr);
    });
}

bool grantEdrx(unsigned sim, int use, uint8_t edrx, uint8_t ptw)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    // Accepted are use 0, 1 and 255, and four-bit values (0..15) for edrx and ptw. A refused
    // request changes nothing and sends no event.
    if (!s || use < 0 || (use > 1 && use != 255) || edrx > 15 || ptw > 15)
        return false;
    s->edrxGrant = use == 1;
    // Values are stored for a grant (use 1) and zeroed otherwise, while the event carries the
    // numbers as given, with use as its type.
    s->edrxValue = use == 1 ? edrx : 0;
    s->edrxPtw = use == 1 ? ptw : 0;
    sim::modem::post([sim, use, edrx, ptw] {
        sendNow(EV_CFW_GPRS_EDRX_IND, edrx, ptw, param3(sim, uint8_t(use), 0));
    });
    return true;
}

bool engineeringEvent(unsigned sim, uint32_t eventId, uint8_t result, bool cellKnown)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    size_t size = 0;
    // The size of the event's block depends on its id. Unknown ids return false before anything is
    // built.
    switch (eventId) {
    case 5078: case 5083: case 5089:
        size = 156;
        break;
    case 5090:
        size = 144;
        break;
    case 5091:
        size = 32;
        break;
    case 5080:
        size = 1;
        break;
    default:
        return false;
    }
    if (!s)
        return false;
    HostAllocScope host;
    // At least as large as the common head, so that copying the head stays inside the vector.
    // Bytes after the head remain zero.
    std::vector<uint8_t> block(size < sizeof(CFW_ENG_EVENT_RPT_HEAD) ? sizeof(CFW_ENG_EVENT_RPT_HEAD) : size, 0);
    if (eventId == 5080) {
        block[0] = result;
    } else {
        CFW_ENG_EVENT_RPT_HEAD head = {};
        head.rat = s->cell.rat;
        head.result = result;
        plmnBcd(s->op.plmn, head.plmn);
        head.cellKnown = cellKnown ? 1 : 0;
        // The field is shared: on GSM it carries the BSIC, on other RATs the physical cell id.
        head.pciOrBsic = s->cell.rat == kRatGsm ? s->cell.bsic : s->cell.pci;
        head.frequency = s->cell.earfcn;
        head.areaCode = s->cell.tac;
        head.cellId = s->cell.cellId;
        memcpy(block.data(), &head, sizeof head);
    }
    sim::modem::post([sim, eventId, block] {
        const uint32_t p3 = param3(sim, 0, 0);
        switch (eventId) {
        case 5078:
            cfw::sendEvent_EV_CFW_ENG_EVENT_RPT_IND(0, 0, p3, block.data(), nullptr);
            break;
        case 5083:
            cfw::sendEvent_EV_CFW_ENG_EVENT_RPT_V2_IND(0, 0, p3, block.data(), nullptr);
            break;
        case 5089:
            cfw::sendEvent_EV_CFW_ENG_EVENT_RPT_REDIRECT_IND(0, 0, p3, block.data(), nullptr);
            break;
        case 5090:
            cfw::sendEvent_EV_CFW_ENG_EVENT_RPT_GSMTOLTE_IND(0, 0, p3, block.data(), nullptr);
            break;
        case 5091:
            cfw::sendEvent_EV_CFW_ENG_EVENT_RPT_V3_IND(0, 0, p3, block.data(), nullptr);
            break;
        default:
            // The default can only be 5080 here, since other ids were refused above.
            cfw::sendEvent_EV_CFW_GSM_RACH_RESULT_IND(0, 0, p3, block.data(), nullptr);
            break;
        }
    });
    return true;
}

void reconsiderService(unsigned sim)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s || !s->present || s->comm == CFW_DISABLE_COMM)
        return;
    // Compares the cell with the module's band and lock settings. lockedOut records that this
    // function or CFW_SetComm took the service away for that reason, so a SIM that is denied or
    // searching for other causes does not get service when the settings change.
    const bool admitted = cellAdmitted(sim, s->cell);
    if (!admitted && !s->lockedOut && registered(*s)) {
        // Set first, then the service is taken: Home becomes Searching. When the cell is admitted
        // again, the flag is cleared and Home or Roaming follows from the PLMN, with packet data
        // attached by setRegistration.
        s->lockedOut = true;
        setRegistration(sim, Reg::Searching);
        sim::modem::post([sim] { sendNow(EV_CFW_GPRS_STATUS_IND, 0, 0, param3(sim, 0, 0)); });
    } else if (admitted && s->lockedOut) {
        s->lockedOut = false;
        setRegistration(sim, s->op.plmn == Operator{}.plmn ? Reg::Home : Reg::Roaming);
        sim::modem::post([sim] { sendNow(EV_CFW_GPRS_STATUS_IND, 1, 0, param3(sim, 0, 0)); });
    }
}

void sendNitz(unsigned sim, int64_t utc, int zone, int dst)
{
    // No lock is needed, as no SIM state is read; the time travels entirely inside the event.
    if (sim >= kSims)
        return;
    // Takes a number and swaps the nibbles: 23 gives 0x32.
    auto bcd = [](unsigned v) { return uint8_t((v % 10) << 4 | (v / 10 % 10)); };
    const int64_t days = utc / 86400;
    const int64_t rest = utc % 86400;
    // Civil date of `days` since 1970 (proleptic Gregorian).
    int64_t z = days + 719468;
    // The shift by 719468 counts days from 1 March of year 0, so a leap day falls at the end of
    // its year. An era is 400 years or 146097 days. 29 February 2000 is day 11016: z is 730484,
    // era 4, and the day within the era 146096.
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For the same date this gives year 399 of the
    // era and day 365 of a year that begins in March.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 365 gives mp 11, which is February, and day 29.
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = unsigned(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the following calendar year: 399 + 1600 + 1 gives 2000.
    const unsigned year = unsigned(yoe + era * 400 + (month <= 2));
    CFW_NW_NETWORK_INFO info = {};
    // The zone goes out as magnitude and sign: -14 gives 0x41 with 0x08 set, so 0x49. The sign bit
    // is the top bit of the tens digit, which limits that digit to 7.
    const unsigned q = unsigned(zone < 0 ? -zone : zone);
    const uint8_t u[7] = {bcd(year % 100), bcd(month), bcd(day), bcd(unsigned(rest / 3600)),
                          bcd(unsigned(rest / 60 % 60)), bcd(unsigned(rest % 60)),
                          uint8_t(bcd(q) | (zone < 0 ? 0x08 : 0))};
    memcpy(info.nUniversalTimeZone, u, sizeof u);
    info.nUniversalTimeZoneLen = 7;
    // A negative dst means that the network sends no daylight saving information; 0 is a valid
    // value and is sent with length 1.
    info.nDaylightSavingTimeLen = dst >= 0 ? 1 : 0;
    info.nDaylightSavingTime = uint8_t(dst >= 0 ? dst : 0);
    sim::modem::post([sim, info] {
        // The captured value is const inside the lambda, so a local copy provides a pointer that
        // can be passed on.
        CFW_NW_NETWORK_INFO copy = info;
        rpcw::cfw::sendEvent_EV_CFW_NW_NETWORKINFO_IND(0, 0, param3(sim, 0, 0), &copy, nullptr);
    });
}

void setSignal(unsigned sim, int16_t rsrp, int16_t rsrq, int16_t rssi, int16_t sinr)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // The event carries the level made from rssi; the other values are seen through
    // CFW_NwGetQualReport. Weak values do not end the registration.
    s->cell.rsrp = rsrp;
    s->cell.rsrq = rsrq;
    s->cell.rssi = rssi;
    s->cell.sinr = sinr;
    sendSignal(sim);
}

void detachPacketDomain(unsigned sim, bool byNetwork)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // The registration stays, so the packet domain can attach again. Contexts end before the
    // status event is posted.
    dropContexts(sim, 0);
    s->attached = false;
    /* The status's top byte tells a detach the network made. */
    const uint32_t status = byNetwork ? 1u << 24 : 0;
    sim::modem::post([sim, status] { sendNow(EV_CFW_GPRS_STATUS_IND, status, 0, param3(sim, 0, 0)); });
}

void networkDetach(unsigned sim) { detachPacketDomain(sim, true); }

void deactivateContext(unsigned sim, uint8_t cid)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    // An inactive context is left alone and causes no event.
    if (!s || cid == 0 || cid >= kContexts || !s->contexts[cid].active)
        return;
    s->contexts[cid].active = false;
    s->contexts[cid].ipv4 = {};
    sim::modem::post([=] { sendNow(EV_CFW_GPRS_CXT_DEACTIVE_IND, cid, 0, param3(sim, 0, 0)); });
}

void rejectActivation(unsigned sim, uint8_t cid, uint8_t cause)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    // Takes effect at the next CFW_GprsAct and stays until set to 0; a context that is already
    // active is not touched.
    if (s != nullptr && cid != 0 && cid < kContexts)
        s->contexts[cid].rejectCause = cause;
}

void requireAuthentication(unsigned sim, uint8_t cid, uint8_t prot)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    // Compared with the protocol the application configured when it next activates the context; 0
    // lifts the requirement.
    if (s != nullptr && cid != 0 && cid < kContexts)
        s->contexts[cid].requiredAuth = prot;
}

void setImsRegistered(unsigned sim, bool reg)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // Set directly, without looking at the VoLTE setting or the registration, so that unusual
    // combinations can be played.
    s->imsRegistered = reg;
    sim::modem::post([=] { sendNow(EV_CFW_IMS_STATE_IND, reg ? 1 : 0, 0, param3(sim, 0, 0)); });
}

void setSimPresent(unsigned sim, bool present)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // Inserting a card does not register it by itself. Removing one goes through setRegistration,
    // which ends contexts, attach and IMS as well.
    s->present = present;
    if (!present)
        setRegistration(sim, Reg::NotRegistered);
}

void setSimAuth(unsigned sim, uint8_t authStatus, uint16_t remainTries)
{
    Lock lock(chipLock());
    SimWorld *s = simOf(sim);
    if (!s)
        return;
    // No event is sent; the values are reported at the next CFW_SimGetAuthenticationStatus.
    s->authStatus = authStatus;
    s->remainTries = remainTries;
}

void setFault(const std::string &callName, const Fault &fault)
{
    Lock lock(chipLock());
    // Setting None removes the entry. Names must match those of the call table exactly: another
    // name is stored but has no effect on a call.
    if (fault.kind == FaultKind::None)
        world().faults.erase(callName);
    else
        world().faults[callName] = fault;
}

void clearFaults()
{
    Lock lock(chipLock());
    // Late answers that are already scheduled still arrive, as their tasks hold their own values.
    world().faults.clear();
}

} // namespace sim::modem::world
