// Network rejection causes: the last cause with which the network or the
// modem refused a registration, an attach or a context activation, per SIM
// in three slots (the last of any kind, the last mobility-management cause,
// the last session-management cause), their texts, and the extended-error
// record the +ZCEER command shows. The network thread records each cause
// event here before its callbacks hear of it.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'R')

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

extern "C" {
// Indexed by SIM, then by slot: ZORV_NW_CEER_VAR, ZORV_NW_EMM_GMM_CAUSE_VAR and
// ZORV_NW_ESM_SM_CAUSE_VAR. The mode is kept in the ZORV_NW_CEER_VAR entry only.
zv_nw_at_cause_t zv_nw_at_cause_tab[2][3];
// One finished record per SIM, replaced by each successful zv_nw_qceer_update; the text is built
// at that time and not when it is read.
zv_nw_qceer_s zorv_qceer_ctx[2];
// Indexed by cause kind, like kTables, so the two must keep the same order.
const char *const causeTypeText[ZORV_NW_CAUSE_MAX] = {
    "CS internal error", "cs network error", "SM attach error", "", "", "ESM attach error", "EMM attach error",
    "SM activation error",
};
}

namespace {

constexpr int kSims = 2;
// The value of CFW_NWGetStackRat that selects the EMM and ESM texts; other values select GMM and
// SM.
constexpr uint8_t kStackRatLte = 4;

// The value is signed because the internal call causes include -1.
struct ValueText {
    int32_t value;
    const char *text;
};

// Sorted by value: searched by binary search.
const ValueText CsInternalCauseText[] = {
    {-1, "No cause information available"},
    {25, "Network release, no reason given"},
    {29, "Client ended call"},
};
// Call-control causes. The same number means something else in another table: 17 is "User busy"
// here and "Network failure" in CsNetworkRejectText, so a cause has to be kept together with its
// kind.
const ValueText CsNetworkCauseText[] = {
    {1, "Unassigned/unallocated number"},
    {8, "Operator determined barring"},
    {16, "Normal call clearing"},
    {17, "User busy"},
    {18, "No user responding"},
    {21, "Call rejected"},
    {27, "Destination out of order"},
    {31, "Normal, unspecified"},
    {88, "Incompatible destination"},
};
// Used for GMM causes outside LTE. The values 48 to 63 share one text but need a row each, because
// the search accepts only an exact value.
const ValueText CsNetworkRejectText[] = {
    {2, "IMSI unknown in HLR"},
    {3, "Illegal MS"},
    {5, "IMEI not accepted"},
    {6, "Illegal ME"},
    {7, "GPRS services not allowed"},
    {8, "GPRS services and non-GPRS services not allowed"},
    {9, "MS identity cannot be derived by the network"},
    {10, "Implicitly detached"},
    {11, "PLMN not allowed"},
    {12, "Location Area not allowed"},
    {13, "Roaming not allowed in this location area"},
    {14, "GPRS services not allowed in this PLMN"},
    {15, "No Suitable Cells In Location Area"},
    {16, "MSC temporarily not reachable"},
    {17, "Network failure"},
    {20, "MAC failure"},
    {21, "Synch failure"},
    {22, "Congestion"},
    {23, "GSM authentication unacceptable"},
    {25, "Not authorized for this CSG"},
    {28, "SMS provided via GPRS in this routing area"},
    {40, "No PDP context activated"},
    {48, "retry upon entry into a new cell"},
    {49, "retry upon entry into a new cell"},
    {50, "retry upon entry into a new cell"},
    {51, "retry upon entry into a new cell"},
    {52, "retry upon entry into a new cell"},
    {53, "retry upon entry into a new cell"},
    {54, "retry upon entry into a new cell"},
    {55, "retry upon entry into a new cell"},
    {56, "retry upon entry into a new cell"},
    {57, "retry upon entry into a new cell"},
    {58, "retry upon entry into a new cell"},
    {59, "retry upon entry into a new cell"},
    {60, "retry upon entry into a new cell"},
    {61, "retry upon entry into a new cell"},
    {62, "retry upon entry into a new cell"},
    {63, "retry upon entry into a new cell"},
    {95, "Semantically incorrect message"},
    {96, "Invalid mandatory information"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message type not compatible with the protocol state"},
    {99, "Information element non-existent or not implemented"},
    {100, "Conditional IE error"},
    {101, "Message not compatible with the protocol state"},
    {111, "Protocol error, unspecified"},
};
// Session causes outside LTE, shown under "SM". New rows must go in at their place by value, or
// the binary search can miss them and their neighbours.
const ValueText PSGprsCauseText[] = {
    {8, "Operator Determined Barring"},
    {24, "MBMS bearer capabilities insufficient for the service"},
    {25, "LLC or SNDCP failure(A/Gb mode only)"},
    {26, "Insufficient resources"},
    {27, "Missing or unknown APN"},
    {28, "Unknown PDP address or PDP type"},
    {29, "User authentication failed"},
    {30, "Activation rejected by GGSN, Serving GW or PDN GW"},
    {31, "Activation rejected, unspecified"},
    {32, "Service option not supported"},
    {33, "Requested service option not subscribed"},
    {34, "Service option temporarily out of order"},
    {35, "NSAPI already used (not sent)"},
    {36, "Regular deactivation"},
    {37, "QoS not accepted"},
    {38, "Network failure"},
    {39, "Reactivation requested"},
    {40, "Feature not supported"},
    {41, "Semantic error in the TFT operation"},
    {42, "Syntactical error in the TFT operation"},
    {43, "Unknown PDP context"},
    {44, "Semantic errors in packet filter(s)"},
    {45, "Syntactical errors in packet filter(s)"},
    {46, "PDP context without TFT already activated "},
    {47, "Multicast group membership time-out "},
    {48, "Request rejected, BCM violation"},
    {50, "PDP type IPv4 only allowed"},
    {51, "PDP type IPv6 only allowed"},
    {52, "Single address bearers only allowed"},
    {56, "Collision with network initiated request"},
    {57, "PDP type IPv4v6 only allowed"},
    {58, "PDP type non IP only allowed"},
    {60, "Bearer handling not supported"},
    {65, "Maximum number of PDP contexts reached"},
    {66, "Requested APN not supported in current RAT and PLMN combination"},
    {81, "Invalid transaction identifier value"},
    {95, "Semantically incorrect message"},
    {96, "Invalid mandatory information"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message type not compatible with the protocol state"},
    {99, "Information element non-existent or not implemented"},
    {100, "Conditional IE error"},
    {101, "Message not compatible with the protocol state"},
    {111, "Protocol error, unspecified"},
    {112, "APN restriction value incompatible with active PDP context"},
    {113, "Multiple accesses to a PDN connection not allowed"},
};
// Session causes in LTE, shown under "ESM". Many numbers agree with PSGprsCauseText, but not all:
// 35 is "PTI already in use" here and "NSAPI already used (not sent)" there.
const ValueText PSLteCauseText[] = {
    {8, "Operator Determined Barring"},
    {26, "Insufficient resources"},
    {27, "Missing or unknown APN"},
    {28, "Unknown PDN type"},
    {29, "User authentication failed"},
    {30, "Request rejected by Serving GW or PDN GW"},
    {31, "Request rejected, unspecified"},
    {32, "Service option not supported"},
    {33, "Requested service option not subscribed"},
    {34, "Service option temporarily out of order"},
    {35, "PTI already in use"},
    {36, "Regular deactivation"},
    {37, "EPS QoS not accepted"},
    {38, "Network failure"},
    {39, "Reactivation requested"},
    {41, "Semantic error in the TFT operation"},
    {42, "Syntactical error in the TFT operation"},
    {43, "Invalid EPS bearer identity"},
    {44, "Semantic errors in packet filter(s)"},
    {45, "Syntactical errors in packet filter(s)"},
    {46, "Unused"},
    {47, "PTI mismatch"},
    {49, "Last PDN disconnection not allowed"},
    {50, "PDN type IPv4 only allowed"},
    {51, "PDN type IPv6 only allowed"},
    {52, "Single address bearers only allowed"},
    {53, "ESM information not received"},
    {54, "PDN connection does not exist"},
    {55, "Multiple PDN connections for a given APN not allowed"},
    {56, "Collision with network initiated request"},
    {57, "PDN type IPv4v6 only allowed"},
    {58, "PDN type non IP only allowed"},
    {59, "Unsupported QCI value"},
    {60, "Bearer handling not supported"},
    {61, "PDN type Ethernet only allowed"},
    {65, "Maximum number of EPS bearers reached"},
    {66, "Requested APN not supported in current RAT and PLMN combination"},
    {81, "Invalid PTI value"},
    {95, "Semantically incorrect message"},
    {96, "Invalid mandatory information"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message type not compatible with the protocol state"},
    {99, "Information element non-existent or not implemented"},
    {100, "Conditional IE error"},
    {101, "Message not compatible with the protocol state"},
    {111, "Protocol error, unspecified"},
    {112, "APN restriction value incompatible with active EPS bearer context"},
    {113, "Multiple accesses to a PDN connection not allowed"},
};
// In spite of its name this table holds the mobility causes of LTE, which zv_nw_qceer_update shows
// under "EMM".
const ValueText PsLteLocalCauseText[] = {
    {2, "IMSI unknown in HSS"},
    {3, "Illegal UE"},
    {5, "IMEI not accepted"},
    {6, "Illegal ME"},
    {7, "EPS services not allowed"},
    {8, "EPS services and non-EPS services not allowed"},
    {9, "UE identity cannot be derived by the network"},
    {10, "Implicitly detached"},
    {11, "PLMN not allowed"},
    {12, "Tracking Area not allowed"},
    {13, "Roaming not allowed in this tracking area"},
    {14, "EPS services not allowed in this PLMN"},
    {15, "No Suitable Cells In tracking area"},
    {16, "MSC temporarily not reachable"},
    {17, "Network failure"},
    {18, "CS domain not available"},
    {19, "ESM failure"},
    {20, "MAC failure"},
    {21, "Synch failure"},
    {22, "Congestion"},
    {23, "UE security capabilities mismatch"},
    {24, "Security mode rejected, unspecified"},
    {25, "Not authorized for this CSG"},
    {26, "Non-EPS authentication unacceptable"},
    {31, "Redirection to 5GCN required"},
    {35, "Requested service option not authorized in this PLMN"},
    {39, "CS service temporarily not available"},
    {40, "No EPS bearer context activated"},
    {42, "Severe network failure"},
    {95, "Semantically incorrect message"},
    {96, "Invalid mandatory information"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message type not compatible with the protocol state"},
    {99, "Information element non-existent or not implemented"},
    {100, "Conditional IE error"},
    {101, "Message not compatible with the protocol state"},
    {111, "Protocol error, unspecified"},
};

// Lets arrays of different lengths sit in one list; null rows mark a kind without texts.
struct Table {
    const ValueText *rows;
    size_t count;
};
// Takes the row count from the array type, so a table can grow without a count being kept by hand.
template <size_t N>
constexpr Table table(const ValueText (&rows)[N])
{
    return {rows, N};
}
// By cause kind; kinds 3 and 4 have no table.
const Table kTables[ZORV_NW_CAUSE_MAX] = {table(CsInternalCauseText), table(CsNetworkCauseText),
                                          table(CsNetworkRejectText), {nullptr, 0},
                                          {nullptr, 0},               table(PSLteCauseText),
                                          table(PsLteLocalCauseText), table(PSGprsCauseText)};

// Guards zv_nw_at_cause_tab. Created by the first call of lock().
osiMutex_t *gLock = nullptr;

// Creates the mutex on first use. The acquire load pairs with the release store below, so a thread
// that sees the pointer also sees the finished mutex and can skip the critical section.
osiMutex_t *lock()
{
    if (osiMutex_t *m = __atomic_load_n(&gLock, __ATOMIC_ACQUIRE))
        return m;
    osiMutex_t *created = osiMutexCreate();
    const uint32_t critical = osiEnterCritical();
    // Another thread may have installed its mutex since the load above. Then created stays set and
    // is deleted after the critical section, and both threads use the first one.
    if (gLock == nullptr) {
        __atomic_store_n(&gLock, created, __ATOMIC_RELEASE);
        created = nullptr;
    }
    osiExitCritical(critical);
    if (created != nullptr)
        osiMutexDelete(created);
    return gLock;
}

// The result is a fixed string that the caller must not free, and it is not null: an unknown kind,
// a kind without a table and an unlisted value all give "".
const char *textOf(uint8_t kind, int32_t detail)
{
    if (kind == ZORV_NW_CS_INTERNAL_CAUSE && detail == -1)
        return "No cause information available";
    // The bound is tested before the table is read, so a kind of ZORV_NW_CAUSE_MAX or more does
    // not index past kTables.
    if (kind >= ZORV_NW_CAUSE_MAX || kTables[kind].rows == nullptr)
        return "";
    const Table &t = kTables[kind];
    const ValueText *end = t.rows + t.count;
    const ValueText *it =
        std::lower_bound(t.rows, end, detail, [](const ValueText &row, int32_t v) { return row.value < v; });
    // The search stops at the first row not below the value, which need not be equal. In
    // PSLteCauseText, 48 stops at the row for 49 and gives ""; 200 runs to the end and gives ""
    // too.
    return it != end && it->value == detail ? it->text : "";
}

} // namespace

extern "C" {

// Writes one slot. For the two slots other than ZORV_NW_CEER_VAR it also renews the extended-error
// record, so that record follows the latest mobility or session cause and is not touched by call
// causes.
uint32_t zv_nw_set_cause_detail(uint8_t nSim, uint8_t cause_type, int32_t detail, uint8_t slot)
{
    if (!zv_sim_is_valid(nSim) || cause_type > ZORV_NW_PS_GPRS_CAUSE || slot > ZORV_NW_ESM_SM_CAUSE_VAR)
        return ZV_NW_INVALID_PARAM_ERR;
    osiMutexLock(lock());
    // Only the cause is replaced; the mode in the same entry stays as zv_nw_set_at_cause_mode left
    // it.
    zv_nw_at_cause_tab[nSim][slot].cause.causeId = cause_type;
    zv_nw_at_cause_tab[nSim][slot].cause.causeDetail = detail;
    osiMutexUnlock(lock());
    if (slot != ZORV_NW_CEER_VAR)
        zv_nw_qceer_update(nSim, slot, uint8_t(detail));
    return ZV_NW_SUCCESS;
}

// The entry point for a new cause. It goes into the general slot first, and then, by kind, into
// the mobility or the session slot. Call causes, internal or from the network, stay in the general
// slot alone.
uint32_t zv_nw_set_cause(uint8_t nSim, uint8_t cause_type, int32_t detail)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    // 0 and 255 are not accepted as causes. The check comes before the first write, so the causes
    // recorded earlier survive such a call.
    if (detail == 0 || detail == 255) {
        ZV_LOG("detail err");
        return ZV_NW_INVALID_PARAM_ERR;
    }
    // Also checks cause_type: a kind beyond the last one returns here, before a second slot or the
    // registration status is changed.
    uint32_t rc = zv_nw_set_cause_detail(nSim, cause_type, detail, ZORV_NW_CEER_VAR);
    if (rc != 0)
        return rc;
    if (cause_type == ZORV_NW_CS_NETWORK_REJECT || cause_type == ZORV_NW_PS_LTE_LOCAL_CAUSE) {
        rc = zv_nw_set_cause_detail(nSim, cause_type, detail, ZORV_NW_EMM_GMM_CAUSE_VAR);
        // A refused registration: the registration reads show "denied"
        // (in CxREG mode 1) until the SIM registers again.
        zv_nw_set_cxreg_reject_status(nSim, ZV_NW_REG_STATE_DENIED);
    }
    else if (cause_type == ZORV_NW_PS_LTE_CAUSE || cause_type == ZORV_NW_PS_GPRS_CAUSE)
        rc = zv_nw_set_cause_detail(nSim, cause_type, detail, ZORV_NW_ESM_SM_CAUSE_VAR);
    // The log shows kind and detail, so "cause:5/33" is value 33 of the sixth table in kTables.
    ZV_LOG("sim:%d,cause:%d/%d", nSim, cause_type, (int)detail);
    return rc;
}

// Hands out a pointer into the table, not a copy: what the caller sees changes with the next
// recorded cause. zv_nw_get_at_cause gives a copy taken under the lock, for the general slot.
uint32_t zv_nw_get_cause(uint8_t nSim, zv_nw_at_cause_t **cause, uint8_t slot)
{
    if (!zv_sim_is_valid(nSim) || cause == nullptr || slot > ZORV_NW_ESM_SM_CAUSE_VAR)
        return ZV_NW_INVALID_PARAM_ERR;
    *cause = &zv_nw_at_cause_tab[nSim][slot];
    return ZV_NW_SUCCESS;
}

// The mode is kept in the general slot, so zv_nw_get_at_cause returns it along with the last
// cause. Recording a cause does not reset it.
uint32_t zv_nw_set_at_cause_mode(uint8_t nSim, uint8_t mode)
{
    if (!zv_sim_is_valid(nSim) || mode > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    osiMutexLock(lock());
    zv_nw_at_cause_tab[nSim][ZORV_NW_CEER_VAR].mode = mode;
    osiMutexUnlock(lock());
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_at_cause(uint8_t nSim, zv_nw_at_cause_t *at_cause)
{
    if (!zv_sim_is_valid(nSim) || at_cause == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    // Held over the whole copy, so that kind and detail belong to the same cause.
    osiMutexLock(lock());
    *at_cause = zv_nw_at_cause_tab[nSim][ZORV_NW_CEER_VAR];
    osiMutexUnlock(lock());
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_cause_str(const zv_nw_cause_s *cause, char *text)
{
    if (cause == nullptr || text == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    // The copy has no length limit, so the caller's buffer must take the longest text in the
    // tables: 65 characters and the terminator, from row 112 of PSLteCauseText. A cause without a
    // text gives an empty string and still succeeds.
    strcpy(text, cause->causeId > ZORV_NW_CAUSE_MAX ? "" : textOf(cause->causeId, cause->causeDetail));
    return ZV_NW_SUCCESS;
}

// Builds the line once, when the cause arrives. The RAT is read from the modem at that moment and
// chooses both the domain word and the table, whatever kind the cause was recorded with.
uint32_t zv_nw_qceer_update(uint8_t nSim, uint8_t type, uint8_t cause)
{
    if (!zv_sim_is_valid(nSim) || type > ZV_QCEER_TYPE_SM_ESM)
        return ZV_NW_INVALID_PARAM_ERR;
    zv_nw_qceer_s &r = zorv_qceer_ctx[nSim];
    r.type = type;
    r.cause = cause;
    // Removes the previous text, which ZV_QCEER_TYPE_NONE relies on: it returns right after this
    // with an empty text.
    memset(r.text, 0, sizeof r.text);
    if (type == ZV_QCEER_TYPE_NONE)
        return ZV_NW_SUCCESS;
    const bool lte = CFW_NWGetStackRat(CFW_SIM_ID(nSim)) == kStackRatLte;
    const bool mobility = type == ZV_QCEER_TYPE_GMM_EMM;
    // The four combinations: in LTE, mobility uses PsLteLocalCauseText and session PSLteCauseText;
    // otherwise mobility uses CsNetworkRejectText and session PSGprsCauseText.
    const uint8_t kind = lte ? (mobility ? ZORV_NW_PS_LTE_LOCAL_CAUSE : ZORV_NW_PS_LTE_CAUSE)
                             : (mobility ? ZORV_NW_CS_NETWORK_REJECT : ZORV_NW_PS_GPRS_CAUSE);
    const char *domain = lte ? (mobility ? "EMM" : "ESM") : (mobility ? "GMM" : "SM");
    // In LTE a mobility cause of 11 gives "EMM",11,"PLMN not allowed", quotation marks included. A
    // number without a text leaves the last pair of quotes empty, and a line longer than the field
    // is cut and still terminated.
    snprintf(r.text, sizeof r.text, "\"%s\",%d,\"%s\"", domain, cause, textOf(kind, cause));
    return ZV_NW_SUCCESS;
}

// Returns the live record, which the next zv_nw_qceer_update for this SIM overwrites; an invalid
// SIM gives null, which the caller must check.
zv_nw_qceer_s *zv_nw_get_qceer(uint8_t nSim) { return zv_sim_is_valid(nSim) ? &zorv_qceer_ctx[nSim] : nullptr; }

} // extern "C"
