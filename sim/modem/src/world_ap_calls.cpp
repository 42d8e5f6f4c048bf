/* The modem's world: the calls the modem makes into this processor at its
 * start (SMS store, IMEI, defaults, soft SIM, SIM lock) and the SIM lock
 * applied to the cards. Guarded by the chip lock. */
#include <string.h>

#include <string>
#include <vector>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace cfwm = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

/* SIM_lock_status: the network lock. */
constexpr uint32_t kLockNetwork = 0x01;

// Holds the answers of both asking functions. A new start-up round replaces it whole, so network
// settings noted earlier go with it.
ApFacts gFacts;

// Gives the network's digits as text, so that an IMSI can be compared by prefix. An MNC length
// other than 3 is written with two digits: 460 and 0 with length 2 give "46000", while 310 and 410
// with length 3 give "310410".
std::string plmnText(const CFW_SIM_LOCK_PLMN_T &p)
{
    // The remainders cap the text at six digits, which leaves room for the terminator.
    char text[8];
    if (p.mnc_digit_num == 3)
        snprintf(text, sizeof text, "%03u%03u", unsigned(p.mcc % 1000), unsigned(p.mnc % 1000));
    else
        snprintf(text, sizeof text, "%03u%02u", unsigned(p.mcc % 1000), unsigned(p.mnc % 100));
    return text;
}

/* Chip lock held: refuses the cards the lock does not admit. */
void applyLock()
{
    // Other lock bits have no effect here; only the network lock refuses cards.
    if ((gFacts.lockStatus & kLockNetwork) == 0)
        return;
    // This pass only refuses: a card that passes keeps its state, and an earlier refusal is not
    // undone.
    for (unsigned sim = 0; sim < kSims; sim++) {
        SimWorld *s = simWorld(sim);
        if (!s->present)
            continue;
        bool admitted = false;
        // A match must start at position 0, so "46000" admits an IMSI beginning 46000 but not one
        // that has those digits further in. With an empty list, every present card is refused.
        for (const std::string &plmn : gFacts.lockedNetworks)
            admitted = admitted || s->card.imsi.rfind(plmn, 0) == 0;
        if (admitted)
            continue;
        s->authStatus = kAuthNetworkPin;
        setRegistration(sim, Reg::NotRegistered);
    }
}

// Failed answers count too. A full start-up round adds one per SIM plus four: SMS store, default
// APNs, soft SIM and SIM lock.
void answered()
{
    gFacts.answers++;
}

} // namespace

void resetApCalls()
{
    HostAllocScope host;
    gFacts = ApFacts{};
}

// The caller must hold the chip lock, since none is taken here.
void applySimLock()
{
    if (gFacts.asked)
        applyLock();
}

bool askApplicationProcessor()
{
    Lock lock(chipLock());
    HostAllocScope host;
    if (!sim::modem::released())
        return false;
    // Cleared before the first call goes out, so that no answer of this round is wiped.
    gFacts = ApFacts{};
    gFacts.asked = true;
    cfwm::callAp_SMS_DM_Init_V2([](int e, const OPAR_SMS_DM_Init_V2 *a) {
        // All ones marks a failed call or a missing answer.
        gFacts.smsStoreInit = e == 0 && a != nullptr ? a->result : ~0u;
        answered();
    });
    for (unsigned sim = 0; sim < kSims; sim++) {
        cfwm::callAp_CFW_GetIMEIFromAP(CFW_SIM_ID(sim), [sim](int e, const OPAR_CFW_GetIMEIFromAP *a) {
            HostAllocScope host;
            // Any other length is dropped and leaves the entry as the reset left it.
            if (e == 0 && a != nullptr && a->pImeiLen == 16)
                gFacts.imeisv[sim].assign(reinterpret_cast<const char *>(a->pImei), 16);
            answered();
        });
    }
    cfwm::callAp_CFW_GetDefaultApn([](int e, const OPAR_CFW_GetDefaultApn *a) {
        // The error test sits in the loop condition, so a failed answer adds nothing. An entry
        // counts when its name's first byte is not zero.
        for (unsigned i = 0; e == 0 && a != nullptr && i < 60; i++)
            gFacts.defaultApns += a->nDefaultApn[i].Defaultapn[0] != 0;
        answered();
    });
    cfwm::callAp_CFW_GetSSimFileInfoFromAP(CFW_SIM_0, [](int e, const OPAR_CFW_GetSSimFileInfoFromAP *a) {
        gFacts.softSim = e == 0 && a != nullptr ? a->result : ~0u;
        answered();
    });
    cfwm::callAp_CFW_GetSimLockStatusFromAP([](int e, const OPAR_CFW_GetSimLockStatusFromAP *a) {
        Lock lock(chipLock());
        HostAllocScope host;
        if (e == 0 && a != nullptr) {
            gFacts.lockStatus = a->data.SIM_lock_status;
            const CFW_NETWORK_LOCKS_T &n = a->data.network_locks;
            // The reported count is capped at 10 entries, whatever the answer claims.
            for (unsigned i = 0; i < n.numLocks && i < 10; i++)
                gFacts.lockedNetworks.push_back(plmnText(n.locks[i]));
            // The refusals must be in place before the cards report below.
            applyLock();
        }
        /* Admitted or refused, each card reports its start-up now. */
        startCards();
        answered();
    });
    return true;
}

bool askNetworkSettings(unsigned sim)
{
    Lock lock(chipLock());
    HostAllocScope host;
    // The SIM number is checked here because it selects the card's world further down.
    if (!sim::modem::released() || sim >= kSims)
        return false;
    cfwm::callAp_CFW_GetDetectMBS([](int e, const OPAR_CFW_GetDetectMBS *a) {
        Lock lock(chipLock());
        // Unlike the other two settings, this one also needs a result of 0 before the mode is
        // kept.
        gFacts.detectMbs = e == 0 && a != nullptr && a->result == 0 ? a->pMode : ~0u;
        gFacts.settingAnswers++;
    });
    cfwm::callAp_CFW_NwGetLockBCCHCtoA([](int e, const OPAR_CFW_NwGetLockBCCHCtoA *a) {
        Lock lock(chipLock());
        gFacts.bcchLock = e == 0 && a != nullptr ? a->result : ~0u;
        gFacts.settingAnswers++;
    });
    /* The PLMN as the stack passes it: the digits in 7 bytes, ended. */
    char plmn[7] = {};
    const std::string &op = simWorld(sim)->op.plmn;
    // At most six characters are copied into the zeroed buffer, so the seventh byte always ends
    // the text; "46000" leaves two zeros.
    memcpy(plmn, op.data(), op.size() < 6 ? op.size() : 6);
    gFacts.isimPlmn = plmn;
    cfwm::callAp_CFW_NwIsUseISIM(plmn, [](int e, const OPAR_CFW_NwIsUseISIM *a) {
        Lock lock(chipLock());
        gFacts.useIsim = e == 0 && a != nullptr ? a->result : ~0u;
        gFacts.settingAnswers++;
    });
    return true;
}

ApFacts apFacts()
{
    // Held while the copy is made, so the caller gets one consistent set of facts.
    Lock lock(chipLock());
    HostAllocScope host;
    return gFacts;
}

} // namespace sim::modem::world
