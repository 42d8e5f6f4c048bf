// The modem's SMS indications on "ZUTIHandle": new messages (acknowledged
// to the network, or held for the host's confirmation for at most 15 s),
// status reports, the stores' state, cell-broadcast messages and pages, and
// the SMS part of the SIM's start-up. What the network sends is bounded
// here before any field is read: a node is copied into a zeroed record of
// its full size, every PDU index is checked against the PDU's length.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'S', 'M', 'S')

#include "ats_sms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at.h"
#include "zorv_at_event.h"
#include "zv_common.h"

namespace ats::sms {
namespace {

// Turns modem events into unsolicited result texts for the host and callbacks for the application.
// A new-message event is copied to the stack, its blocks are given back, and the node type picks a
// text, PDU or status-report path; each path ends in one answer to the network: an
// acknowledgement, a rejection, or a timed wait that NewSms_TimerCB ends. The settings in
// gAtSetting decide between announcing a stored message and printing it directly. Cell-broadcast
// pages collect in a list per SIM until a message is complete. atCfwSmsInit must succeed before
// the SMS group is marked ready.
constexpr uint32_t kCnmaWaitMs = 15000;
constexpr uint8_t kTypeError = 0xF0;
constexpr uint8_t kCauseInvalidMandatory = 96;
constexpr uint8_t kCauseProtocolError = 111;
// A page is a 6-octet header and up to 82 octets of content. 82 octets are 656 bits, which hold 93
// whole septets, hence the character limit below.
constexpr unsigned kCbPageBytes = 88;
constexpr unsigned kCbPageChars = 93;
// The page parameter gives the total in four bits, so 15 is the largest value it can carry, and
// the arrays in CbPage are sized to match.
constexpr unsigned kCbPagesMax = 15;
// Incomplete cell-broadcast messages kept per SIM; a new one beyond this
// drops the one kept longest, so a cell cannot fill the heap.
constexpr unsigned kCbMessagesMax = 8;

atSmsUrcObserver_t gUrcObserver = nullptr;

// The indication text, for the URC writer when the maker's indication
// switch is on (never in this build).
void urc(uint8_t sim, const char *text, unsigned length)
{
    // The observer and the AT channel are independent: the observer gets the text even while the
    // indication switch is off. The length is passed along because broadcast text may contain zero
    // octets.
    if (gUrcObserver != nullptr)
        gUrcObserver(sim, text, length);
    if (zorvane_read_urc_ind_flag() != 0)
        atCmdRespSimUrcNText(sim, text, length);
}

void urcText(uint8_t sim, const char *text) { urc(sim, text, unsigned(strlen(text))); }

CFW_SIM_ID simId(uint8_t sim) { return CFW_SIM_ID(sim); }

void ack(uint8_t sim)
{
    if (CFW_SmsMtSmsPPAckReq(simId(sim)) != 0)
        OSI_LOGI("sim%d: acknowledgement refused", sim);
}

void reject(uint8_t sim, uint8_t cause)
{
    OSI_LOGI("sim%d: new message rejected, cause %d", sim, cause);
    CFW_SendMtSmsAckPPError(cause, simId(sim));
}

// Releases only the parameters the event marks as blocks. An unmarked parameter may be a plain
// number, and freeing it as a pointer would corrupt the heap. Callers must have copied what they
// need before this call.
void freeBlocks(const osiEvent_t *event)
{
    const uint32_t blocks = rpcEventBlocks(event);
    if (blocks & RPC_EVENT_BLOCK_PAR1)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param1)));
    if (blocks & RPC_EVENT_BLOCK_PAR2)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param2)));
}

// The module store is shared by two SIMs: the first half of the indexes belongs to SIM 0, the
// second half to SIM 1.
uint16_t halfStore() { return uint16_t(zorv_sms_count / 2); }

// The store's name in a stored-message indication.
const char *storeName(uint16_t nodeStorage, uint8_t mem1)
{
    // Storage 1 is the module's own store. It is shown as "MT" when the host selected the combined
    // store (8), so that the name matches what the host asked for.
    if (nodeStorage != 1)
        return "SM";
    return mem1 == 8 ? "MT" : "ME";
}

// Converts the modem's index into the one the host sees: relative to the SIM's half of the store
// when the module store is selected, then counted from zero. With a store of 100, index 53 on SIM
// 1 becomes 3 and is shown as 2. Zero stays zero, so the subtraction cannot wrap.
void announceStored(uint8_t sim, uint16_t storage, uint16_t index)
{
    const uint8_t mem1 = gAtSetting.sim[sim].cpms_mem1;
    unsigned shown = index;
    if (mem1 == 1 && shown >= unsigned(sim) * halfStore())
        shown -= unsigned(sim) * halfStore();
    if (shown > 0)
        shown -= 1;
    char text[40];
    snprintf(text, sizeof text, sim == 1 ? "+CMTIDS: \"%s\",%u" : "+CMTI: \"%s\",%u", storeName(storage, mem1), shown);
    urcText(sim, text);
}

void startCnmaWait(uint8_t sim)
{
    atCfwSimCtx_t &ctx = gAtCfwCtx.sim[sim];
    // The timer is created on first use and reused until NewSms_TimerCB deletes it. The SIM number
    // itself travels in the context pointer, so there is nothing to allocate or free for it.
    if (ctx.newsms_timer == nullptr)
        ctx.newsms_timer = osiTimerCreate(atEngineGetThreadId(), NewSms_TimerCB, reinterpret_cast<void *>(uintptr_t(sim)));
    if (ctx.newsms_timer == nullptr || !osiTimerStart(static_cast<osiTimer_t *>(ctx.newsms_timer), kCnmaWaitMs)) {
        // Without the timer nobody would ever acknowledge: do it now.
        OSI_LOGI("sim%d: no confirmation timer", sim);
        ack(sim);
        return;
    }
    // Set only once the timer runs, so a waiting state always has a timeout behind it.
    ctx.is_waiting_cnma = true;
}

// Acknowledges, or starts the host's confirmation wait.
void finishDirect(uint8_t sim, uint8_t dcs)
{
    const atSimSetting_t &s = gAtSetting.sim[sim];
    if (atSmsIsNeedCnma(dcs, s.cnmi_mt, s.class0_sms_save, CFW_GetSmsSeviceMode() != 0))
        startCnmaWait(sim);
    else
        ack(sim);
}

// The originator of a DELIVER PDU (centre field first) as text, its type
// and the DCS; false when the PDU is cut short or malformed.
struct DeliverHead {
    // Room for a plus sign, the 20 digits that 10 octets can hold, and the terminator.
    char oa[24];
    uint8_t tooa;
    uint8_t dcs;
    // Index of the TPDU's first octet, just after the service-centre address. The length shown to
    // the host is counted from here.
    int tpduAt;
};

bool deliverHead(const uint8_t *pdu, uint16_t len, DeliverHead *h)
{
    memset(h, 0, sizeof *h);
    // The second test guarantees that the first octet, the digit count and the address type can be
    // read: the type sits at pdu[0] + 3.
    if (len < 2 || pdu[0] > 11 || pdu[0] + 3 >= len)
        return false;
    h->tpduAt = pdu[0] + 1;
    const int digitsAt = h->tpduAt + 1;
    const uint8_t digits = pdu[digitsAt];
    const int octets = (digits + 1) / 2;
    // The last octet needed is the DCS, after the address and the protocol identifier. With a
    // 7-octet service centre and 11 digits, digitsAt is 9, the address takes 6 octets from 11 on,
    // and the DCS is at 18, so the PDU needs at least 19 octets.
    if (octets > 10 || digitsAt + 2 + octets + 2 > len)
        return false;
    h->tooa = pdu[digitsAt + 1];
    if (_smsNumberStr(&pdu[digitsAt + 2], uint8_t(octets), h->tooa, h->oa) < 0)
        return false;
    h->dcs = pdu[digitsAt + 2 + octets + 1];
    return true;
}

// Drops a message from a number that fails the trust check. It is acknowledged first, since the
// network would otherwise send it again, and then deleted from the store without telling the host
// or the application. For class 0 no deletion is requested.
void trustRejected(uint8_t sim, uint16_t index, uint8_t dcs)
{
    OSI_LOGI("not trust num");
    ack(sim);
    if (atSmsIsClass0(dcs))
        return;
    // Nobody waits for the answer: it is dropped on arrival.
    if (CFW_SmsDeleteMessage(index, 0, gAtSetting.sim[sim].cpms_mem1, 1, cfwRequestNoWaitUTI(), simId(sim)) != 0)
        OSI_LOGI("sim%d: untrusted message %d not deleted", sim, index);
}

void callback(uint8_t sim, uint32_t event, void *data)
{
    // The pointer is read once into a local, so the null test and the call use the same value even
    // if the handler is changed in between.
    zv_sms_event_handler_t cb = zv_sms_callback;
    if (cb != nullptr)
        cb(sim, event, data);
}

void announceNew(uint8_t sim, uint16_t index)
{
    // The record lives on this stack frame, so a handler has to copy what it wants to keep. The
    // combined store (8) is reported as the module store (1).
    zv_sms_new_s news = {index, gAtSetting.sim[sim].cpms_mem1};
    if (news.mem == 8)
        news.mem = 1;
    callback(sim, ZV_SMS_NEW_MSG_IND, &news);
}

// A part of a concatenated message given by direct indication goes to the
// reassembly (header and text become its own); true when it was taken.
bool toReassembly(const CFW_EMS_INFO *info, const char *head, const char *text)
{
    // The part is taken only if the message is concatenated and reassembly is switched on. Head
    // and text are duplicated because the caller frees its own text afterwards; the bounds cap
    // what one part can hold on the heap.
    concat_sms_ctx cfg;
    zorv_get_concat_sms_cfg(&cfg);
    zorv_concat_sms_t part = {};
    if (!zorv_is_concat_sms(info, &part) || cfg.mode == 0)
        return false;
    part.head = atSmsStrDupBounded(head, ZORV_CONCAT_SMS_HEAD_MAX);
    part.data = atSmsStrDupBounded(text, ZORV_CONCAT_SMS_PART_TEXT_MAX);
    zorv_concat_sms_update(&part);
    return true;
}

// Handles a new message delivered as a PDU. The checks run from cheap to costly: format, address,
// trust, then stored or direct. Each return has answered the network exactly once; a new path must
// do so too, or the message will be sent again.
void onPduDeliver(uint8_t sim, const CFW_SMS_NODE &node, const CFW_SMS_PDU_INFO_V2 &info, const CFW_EMS_INFO *ems)
{
    const atSimSetting_t &s = gAtSetting.sim[sim];
    if (s.cmgf != 0) {
        OSI_LOGI("sim%d: PDU message in text mode", sim);
        ack(sim);
        return;
    }
    // The size field comes with the record and may exceed the array, so it is capped before it
    // serves as the limit for later index checks.
    const uint16_t size = info.nDataSize > sizeof info.pData ? uint16_t(sizeof info.pData) : info.nDataSize;
    DeliverHead h;
    if (!deliverHead(info.pData, size, &h)) {
        reject(sim, kCauseInvalidMandatory);
        return;
    }
    if (!zorv_trust_num_check(sim, h.oa, false)) {
        trustRejected(sim, node.nConcatCurrentIndex, h.dcs);
        return;
    }
    // A stored message is only announced by its index; the host reads it later. The store already
    // holds it, so no confirmation from the host is needed and the acknowledgement goes out at
    // once.
    if (atSmsIsCmti(h.dcs, s.cnmi_mt, s.class0_sms_save)) {
        announceStored(sim, node.nStorage, node.nConcatCurrentIndex);
        ack(sim);
        announceNew(sim, node.nConcatCurrentIndex);
        return;
    }
    // The validation may shorten the length and write a terminator, so it works on a copy and the
    // record stays untouched for the text conversion below.
    uint8_t pdu[sizeof info.pData];
    memcpy(pdu, info.pData, size);
    uint16_t len = size;
    if (!atSmsIsPduValid(pdu, &len, true)) {
        reject(sim, kCauseInvalidMandatory);
        return;
    }
    char head[24];
    // The length leaves out the service-centre address and its length octet. A 30-octet PDU with a
    // 7-octet service centre has tpduAt 8 and is shown as 22.
    snprintf(head, sizeof head, sim == 1 ? "+CMTDS: ,%u" : "+CMT: ,%u", unsigned(len - h.tpduAt));
    char *text = nullptr;
    int textLen = 0;
    if (!_smsNodeDataStr(AT_SMS_NODE_PDU, &info, &text, &textLen, sim))
        text = nullptr; // allocation failures only skip the text
    // When reassembly takes the part, nothing is printed here. The network is still answered and
    // the application still told, for each part separately.
    if (!toReassembly(ems, head, text != nullptr ? text : "")) {
        // Head, the two line-end characters the host configured, the text, and one octet for the
        // terminator.
        const size_t n = strlen(head) + 2 + (text != nullptr ? strlen(text) : 0) + 1;
        char *out = static_cast<char *>(malloc(n));
        if (out != nullptr) {
            snprintf(out, n, "%s%c%c%s", head, gAtSetting.chsetting.s3, gAtSetting.chsetting.s4,
                     text != nullptr ? text : "");
            urcText(sim, out);
            free(out);
        }
    }
    free(text);
    // Comes after the text has gone out: if a confirmation is required, the host must have the
    // message before its 15 seconds start.
    finishDirect(sim, h.dcs);
    announceNew(sim, node.nConcatCurrentIndex);
}

// The fields a text-mode new-message node carries, from either form.
struct TextDeliver {
    // The pointers refer into the node's record and are valid only while that record lives;
    // nothing here owns memory.
    const uint8_t *oa;
    uint8_t oaSize, tooa, dcs, fo, pid, tosca;
    const uint8_t *sca;
    uint8_t scaSize;
    TM_SMS_TIME_STAMP scts;
    uint16_t index;
    uint16_t storage;
};

// Text-mode counterpart of onPduDeliver, with the same order of trust check, stored or direct,
// output and answer. The two record layouts are first brought into one TextDeliver, so that the
// rest needs no further case.
void onTextDeliver(uint8_t sim, uint8_t type, const CFW_SMS_NODE_EX &ex, const CFW_EMS_INFO *ems)
{
    TextDeliver d = {};
    const void *dataInfo = &ex.info;
    if (type == AT_SMS_NODE_TEXT_IND) {
        const CFW_SMS_TXT_HRD_IND_V2 &t = ex.info.uTxtHRDV2;
        d = {t.oa, t.oa_size, t.tooa, t.dcs, t.fo, t.pid, t.tosca, t.sca, t.sca_size, t.scts, t.nIndex, t.nStorageId};
    } else {
        const CFW_SMS_TXT_NO_HRD_IND_V2 &t = ex.info.uTxtNoHRD;
        // This layout has no first octet, protocol identifier or service centre; they stay zero or
        // null and print as 0 and an empty string.
        d = {t.oa, t.oa_size, t.tooa, t.dcs, 0, 0, 0, nullptr, 0, t.scts, t.nIndex, t.nStorageId};
    }
    // One octet longer than the field and zeroed, so the string is terminated even when the
    // address fills the field or its size claims more.
    char oa[sizeof ex.info.uTxtHRDV2.oa + 1] = {};
    memcpy(oa, d.oa, d.oaSize < sizeof oa - 1 ? d.oaSize : sizeof oa - 1);
    const atSimSetting_t &s = gAtSetting.sim[sim];
    if (!zorv_trust_num_check(sim, oa, false)) {
        trustRejected(sim, d.index, d.dcs);
        return;
    }
    if (atSmsIsCmti(d.dcs, s.cnmi_mt, s.class0_sms_save)) {
        announceStored(sim, d.storage, d.index);
        ack(sim);
        announceNew(sim, d.index);
        return;
    }
    const TM_SMS_TIME_STAMP &t = d.scts;
    // The host gets the year without its century: 124 prints as 24 and 24 stays 24. The zone
    // format forces a sign and two digits, so 8 prints as +08.
    const unsigned year = t.uYear > 99 ? t.uYear % 100 : t.uYear;
    char sca[sizeof ex.info.uTxtHRDV2.sca + 1] = {};
    if (d.sca != nullptr)
        memcpy(sca, d.sca, d.scaSize < sizeof sca - 1 ? d.scaSize : sizeof sca - 1);
    char *shownOa = nullptr;
    // In the UCS2 character set the originator is shown as hex digits. If the conversion fails the
    // pointer is null and the plain number is printed instead, so the message is not lost.
    if (gAtSetting.cscs == 2)
        shownOa = atSmsDataToUcs2Charset(reinterpret_cast<const uint8_t *>(oa), uint16_t(strlen(oa)));
    char head[ZORV_CONCAT_SMS_HEAD_MAX];
    const char *name = sim == 1 ? "+CMTDS" : "+CMT";
    if (s.csdh != 0)
        snprintf(head, sizeof head, "%s: \"%s\",,\"%u/%02u/%02u,%02u:%02u:%02u%+03d\",%u,%u,%u,%u,\"%s\",%u,%u", name,
                 shownOa != nullptr ? shownOa : oa, year, t.uMonth, t.uDay, t.uHour, t.uMinute, t.uSecond, t.iZone,
                 d.tooa, d.fo, d.pid, d.dcs, sca, d.tosca, unsigned(ex.info.uTxtHRDV2.nDataLen));
    else
        snprintf(head, sizeof head, "%s: \"%s\",,\"%u/%02u/%02u,%02u:%02u:%02u%+03d\"", name,
                 shownOa != nullptr ? shownOa : oa, year, t.uMonth, t.uDay, t.uHour, t.uMinute, t.uSecond, t.iZone);
    free(shownOa);
    char *text = nullptr;
    int textLen = 0;
    if (!_smsNodeDataStr(type, dataInfo, &text, &textLen, sim))
        text = nullptr;
    if (!toReassembly(ems, head, text != nullptr ? text : "")) {
        const size_t n = strlen(head) + 2 + (text != nullptr ? strlen(text) : 0) + 1;
        char *out = static_cast<char *>(malloc(n));
        if (out != nullptr) {
            snprintf(out, n, "%s%c%c%s", head, gAtSetting.chsetting.s3, gAtSetting.chsetting.s4,
                     text != nullptr ? text : "");
            urcText(sim, out);
            free(out);
        }
    }
    free(text);
    finishDirect(sim, d.dcs);
    announceNew(sim, d.index);
}

void onStatusReportPdu(uint8_t sim, const CFW_SMS_PDU_INFO_V2 &info)
{
    // Acknowledged before the contents are looked at: a malformed report would not improve by
    // being repeated.
    ack(sim);
    const uint16_t size = info.nDataSize > sizeof info.pData ? uint16_t(sizeof info.pData) : info.nDataSize;
    // The size is tested first, so the service-centre length is not read from an empty record.
    // Passing the check keeps the TPDU's start within the record; its length may still be 0, which
    // the decoder refuses.
    if (size == 0 || info.pData[0] >= size) {
        OSI_LOGI("sim%d: status report cut short", sim);
        return;
    }
    const uint8_t *tpdu = info.pData + info.pData[0] + 1;
    const uint16_t tpduLen = uint16_t(size - info.pData[0] - 1);
    if (gAtSetting.sim[sim].cnmi_ds == 1) {
        // 24 octets cover the longest prefix: "+CDSDS: 65535" with its line end takes 15. Each
        // TPDU octet adds two hex digits, and one octet is for the terminator.
        const size_t n = 24 + size_t(tpduLen) * 2 + 1;
        char *out = static_cast<char *>(malloc(n));
        if (out != nullptr) {
            int at = snprintf(out, n, sim == 1 ? "+CDSDS: %u\r\n" : "+CDS: %u\r\n", unsigned(tpduLen));
            for (uint16_t i = 0; i < tpduLen && at + 3 <= int(n); i++)
                at += snprintf(out + at, n - size_t(at), "%02X", tpdu[i]);
            urcText(sim, out);
            free(out);
        }
    }
    // The application gets the report whatever the host's setting is; that setting governs only
    // the printed line above.
    zv_sms_report_s report;
    if (atSmsDecodeStatusReport(tpdu, tpduLen, &report))
        callback(sim, ZV_SMS_REPORT_IND, &report);
    else
        OSI_LOGI("sim%d: status report malformed", sim);
}

void onStatusReportText(uint8_t sim, const CFW_SMS_TXT_STATUS_IND &r)
{
    ack(sim);
    char ra[sizeof r.ra + 1] = {};
    memcpy(ra, r.ra, r.ra_size < sizeof ra - 1 ? r.ra_size : sizeof ra - 1);
    if (gAtSetting.sim[sim].cnmi_ds == 1) {
        char out[200];
        const TM_SMS_TIME_STAMP &a = r.scts, &b = r.dt;
        snprintf(out, sizeof out,
                 "%s: %u,%u,\"%s\",%u,\"%u/%02u/%02u,%02u:%02u:%02u%+03d\",\"%u/%02u/%02u,%02u:%02u:%02u%+03d\",%u",
                 sim == 1 ? "+CDSDS" : "+CDS", r.fo, r.mr, ra, r.tora, a.uYear % 100u, a.uMonth, a.uDay, a.uHour,
                 a.uMinute, a.uSecond, a.iZone, b.uYear % 100u, b.uMonth, b.uDay, b.uHour, b.uMinute, b.uSecond,
                 b.iZone, r.st);
        urcText(sim, out);
    }
    zv_sms_report_s report = {};
    memcpy(report.ra, ra, sizeof report.ra - 1);
    report.ra_size = r.ra_size;
    report.tora = r.tora;
    report.fo = r.fo;
    report.mr = r.mr;
    report.st = r.st;
    // The two time-stamp types are distinct but equally laid out, so they are copied as bytes. A
    // static assertion in atSmsDecodeStatusReport guards their size.
    memcpy(&report.scts, &r.scts, sizeof report.scts);
    memcpy(&report.dt, &r.dt, sizeof report.dt);
    callback(sim, ZV_SMS_REPORT_IND, &report);
}

// ---- cell broadcast ----

struct CbPage {
    // Link to the next record. New records go in at the head, so the tail is the one kept longest.
    CbPage *iter;
    uint16_t msg_id;
    uint16_t msg_code;
    uint8_t alphabet;
    uint8_t page_total_num;
    uint8_t textAt;    // first text octet of a page
    uint8_t textShift; // bit offset of the text in it (7-bit)
    // Zero means the page has not arrived. A real page cannot be confused with that, because pages
    // shorter than the 6-octet header are refused before they get here.
    uint8_t cur_page_len[kCbPagesMax];
    uint8_t page_arr[kCbPagesMax][kCbPageBytes];
};

CbPage *gAtCbPageMsgList[2];

struct CbDcs {
    uint8_t alphabet = AT_SMS_DEFAULT_ALPHABET;
    uint8_t textAt = 6;
    uint8_t textShift = 0;
};

// Chooses alphabet and text position from the page's data coding scheme. The page buffer is a
// zeroed 88 octets, so reading octets 6 and 7 stays inside it even when only the header was
// received.
CbDcs cbDcs(const uint8_t *page)
{
    const uint8_t dcs = page[4];
    CbDcs d;
    // Bits 3 and 2 of the scheme name the alphabet. For 0x48 they are 2, which selects UCS2.
    auto alphabetBits = [&](uint8_t bits) {
        d.alphabet = bits == 0 ? AT_SMS_DEFAULT_ALPHABET : bits == 1 ? AT_SMS_8_BIT_ALPHBET
                                                       : bits == 2 ? AT_SMS_UCS2_ALPHABET
                                                                   : AT_SMS_RESERVED_ALPHABET;
    };
    if (dcs <= 0x0F) {
        d.alphabet = AT_SMS_DEFAULT_ALPHABET;
    } else if (dcs == 0x10) {
        d.alphabet = AT_SMS_DEFAULT_ALPHABET;
        // The text follows two language letters and a carriage return, three septets or 21 bits:
        // two whole octets after the header, then 5 bits into the next one.
        d.textAt = 8;
        d.textShift = 5;
        OSI_LOGI("SMSCB:language id = %c%c", page[6] & 0x7F, ((page[6] >> 7) | (page[7] << 1)) & 0x7F);
    } else if (dcs == 0x11) {
        d.alphabet = AT_SMS_UCS2_ALPHABET;
        // Here the language letters fill exactly two octets and the UCS2 text starts on an octet
        // boundary, so there is no shift.
        d.textAt = 8;
        OSI_LOGI("SMSCB:language id = %c%c", page[6] & 0x7F, ((page[6] >> 7) | (page[7] << 1)) & 0x7F);
    } else if (dcs <= 0x1F) {
        d.alphabet = AT_SMS_RESERVED_ALPHABET;
    } else if (dcs <= 0x24) {
        d.alphabet = AT_SMS_DEFAULT_ALPHABET;
    } else if (dcs <= 0x3F) {
        d.alphabet = AT_SMS_RESERVED_ALPHABET;
    } else if (dcs <= 0x7F) {
        // Bit 5 marks compressed text, which is not decoded: the reserved alphabet makes
        // decodeCbPage return no characters.
        if (dcs & 0x20)
            d.alphabet = AT_SMS_RESERVED_ALPHABET;
        else
            alphabetBits((dcs >> 2) & 3);
    } else if (dcs <= 0x8F || (dcs >= 0xA0 && dcs <= 0xBF)) {
        d.alphabet = AT_SMS_RESERVED_ALPHABET;
    } else if (dcs <= 0x9F) {
        alphabetBits((dcs >> 2) & 3);
    } else if (dcs <= 0xEF) {
        if (dcs >= 0xE0)
            OSI_LOGI("MNSMSCB:code Defined by the WAP Forum.");
        d.alphabet = AT_SMS_DEFAULT_ALPHABET;
    } else {
        // In the last group bit 2 alone decides: 0xF4 is 8-bit data, 0xF1 the default alphabet.
        d.alphabet = (dcs & 0x04) ? AT_SMS_8_BIT_ALPHBET : AT_SMS_DEFAULT_ALPHABET;
    }
    return d;
}

// One page's text into out (at most 93 characters); its length.
unsigned decodeCbPage(const uint8_t *page, unsigned len, const CbDcs &d, uint8_t *out)
{
    if (d.alphabet == AT_SMS_RESERVED_ALPHABET || len <= d.textAt)
        return 0;
    const uint8_t *text = page + d.textAt;
    const unsigned octets = len - d.textAt;
    if (d.alphabet == AT_SMS_DEFAULT_ALPHABET) {
        // Goes in as the room in out and comes back as the number of characters written.
        uint16_t n = kCbPageChars;
        if (!atSmsUnpack7bitsTo8bits(text, uint16_t(octets), d.textShift, out, &n))
            return 0;
        return n;
    }
    const unsigned n = octets > kCbPageChars ? kCbPageChars : octets;
    memcpy(out, text, n);
    return n;
}

// Strips trailing 0x2B octets but never cuts into the 6-octet header. A page of 88 octets that
// ends in ten of them comes back as 78.
unsigned withoutPadding(const uint8_t *page, unsigned len)
{
    while (len > 6 && page[len - 1] == 0x2B)
        len--;
    return len;
}

void cbOutput(uint8_t sim, const uint8_t *text, unsigned len)
{
    urc(sim, reinterpret_cast<const char *>(text), len);
}

void freeCbRecord(uint8_t sim, CbPage *victim)
{
    // Walks the links rather than the records, so the head needs no special case. A record that is
    // not on this SIM's list is neither unlinked nor freed.
    CbPage **at = &gAtCbPageMsgList[sim];
    while (*at != nullptr && *at != victim)
        at = &(*at)->iter;
    if (*at == victim) {
        *at = victim->iter;
        free(victim);
    }
}

// Files one page of a multi-page message and prints the message once its last missing page is in,
// in whatever order the pages came. Expects current between 1 and total, and total at most 15, as
// _onEV_CFW_CB_PAGE_IND ensures.
void keepCbPage(uint8_t sim, const uint8_t *page, unsigned len, const CbDcs &d, uint8_t current, uint8_t total)
{
    // The message code is ten bits: the low six of the first octet and the high four of the
    // second. 0x41 and 0x23 give 0x012.
    const uint16_t code = uint16_t(((page[0] & 0x3F) << 4) | (page[1] >> 4));
    const uint16_t id = uint16_t(page[2] << 8 | page[3]);
    CbPage *rec = gAtCbPageMsgList[sim];
    unsigned count = 0;
    CbPage *last = nullptr;
    for (; rec != nullptr; rec = rec->iter) {
        if (rec->alphabet == d.alphabet && rec->msg_code == code && rec->msg_id == id && rec->page_total_num == total)
            break;
        count++;
        last = rec;
    }
    if (rec == nullptr) {
        // After a search without a match, last is the tail and therefore the oldest record. It is
        // dropped before the new one is allocated, which keeps the list at eight at most.
        if (count >= kCbMessagesMax && last != nullptr) {
            OSI_LOGI("SMSCB: dropping an incomplete message %d", last->msg_id);
            freeCbRecord(sim, last);
        }
        // Zeroed memory matters: the page lengths must start at 0 to count as missing.
        rec = static_cast<CbPage *>(calloc(1, sizeof(CbPage)));
        if (rec == nullptr) {
            OSI_LOGI("Page info malloc fail, no enough memory");
            return;
        }
        rec->msg_id = id;
        rec->msg_code = code;
        rec->alphabet = d.alphabet;
        rec->page_total_num = total;
        rec->textAt = d.textAt;
        rec->textShift = d.textShift;
        rec->iter = gAtCbPageMsgList[sim];
        gAtCbPageMsgList[sim] = rec;
    }
    const unsigned i = current - 1u;
    // Cells repeat their broadcasts; the first copy of a page is kept and later ones are ignored.
    if (rec->cur_page_len[i] != 0)
        return;
    // Only the last page is expected to be part empty. In the earlier ones a trailing 0x2B is kept
    // as content.
    const unsigned kept = current == total ? withoutPadding(page, len) : len;
    memcpy(rec->page_arr[i], page, kept);
    rec->cur_page_len[i] = uint8_t(kept);
    for (unsigned p = 0; p < total; p++) {
        if (rec->cur_page_len[p] == 0)
            return;
    }
    // Sized for the most characters each page can give: 15 pages need 1396 octets. If this fails
    // the text is lost, but the record is still freed below.
    uint8_t *text = static_cast<uint8_t *>(calloc(size_t(total) * kCbPageChars + 1, 1));
    if (text != nullptr) {
        unsigned at = 0;
        CbDcs rd;
        rd.alphabet = rec->alphabet;
        rd.textAt = rec->textAt;
        rd.textShift = rec->textShift;
        for (unsigned p = 0; p < total; p++)
            at += decodeCbPage(rec->page_arr[p], rec->cur_page_len[p], rd, text + at);
        cbOutput(sim, text, at);
        free(text);
    }
    // With the record gone, a later repeat of the same broadcast starts a new one and is printed
    // again once complete.
    freeCbRecord(sim, rec);
}

} // namespace
} // namespace ats::sms

using namespace ats::sms;

extern "C" {

char *atSmsStrDupBounded(const char *s, size_t max)
{
    if (s == nullptr)
        return nullptr;
    size_t n = 0;
    // The bound is tested before the character is read, so the source needs no terminator within
    // max. The caller frees the result; it is null for a null source or when memory runs out.
    while (n < max && s[n] != 0)
        n++;
    char *out = static_cast<char *>(malloc(n + 1));
    if (out != nullptr) {
        memcpy(out, s, n);
        out[n] = 0;
    }
    return out;
}

void atSmsSetUrcObserver(atSmsUrcObserver_t observer) { gUrcObserver = observer; }

void _onEV_CFW_NEW_EMS_SMS_IND(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    const void *block = reinterpret_cast<const void *>(uintptr_t(event->param1));
    const void *emsBlock = reinterpret_cast<const void *>(uintptr_t(event->param2));
    const bool hasBlocks = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0;
    const bool hasEms = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR2) != 0;
    // Two limits: the number of SIMs this model has, and the two entries of the per-SIM arrays.
    // The blocks are released even for a refused SIM.
    if (sim >= zv_model_feature_ctx.sim_count || sim >= 2) {
        freeBlocks(event);
        return;
    }
    // Without a readable node there is nothing to show, but the message is still acknowledged so
    // that the network does not keep sending it.
    if (!hasBlocks || block == nullptr || type != 0) {
        OSI_LOGI("sim%d: new message without node (type 0x%x)", sim, type);
        ack(sim);
        freeBlocks(event);
        return;
    }
    // The block is the node and as much of its record as the modem sends.
    CFW_SMS_NODE_EX ex;
    // The block may be shorter than the record. Clearing first makes fields beyond the copied part
    // read as zero instead of stack contents.
    memset(&ex, 0, sizeof ex);
    memcpy(&ex, block, AT_SMS_NEW_IND_BLOCK);
    CFW_EMS_INFO ems = {};
    if (hasEms && emsBlock != nullptr)
        memcpy(&ems, emsBlock, sizeof ems);
    // From here on only the stack copies are used, so no handler below has to release anything.
    freeBlocks(event);
    const CFW_EMS_INFO *info = hasEms ? &ems : nullptr;
    switch (ex.node.nType) {
    case AT_SMS_NODE_NEW_TEXT:
    case AT_SMS_NODE_TEXT_IND:
    case AT_SMS_NODE_NEW_TEXT_NO_HRD:
        onTextDeliver(sim, ex.node.nType == AT_SMS_NODE_TEXT_IND ? AT_SMS_NODE_TEXT_IND : AT_SMS_NODE_NEW_TEXT_NO_HRD,
                      ex, info);
        break;
    case AT_SMS_NODE_NEW_PDU:
        onPduDeliver(sim, ex.node, ex.info.uPDUV2, info);
        break;
    case AT_SMS_NODE_STATUS_PDU:
        onStatusReportPdu(sim, ex.info.uPDUV2);
        break;
    case AT_SMS_NODE_STATUS_TEXT:
        onStatusReportText(sim, ex.info.uTxtStatusInd);
        break;
    default:
        // An unknown node type is refused with a cause, so the sender's side learns that it was
        // not taken.
        reject(sim, kCauseProtocolError);
        break;
    }
}

// Runs when the host let the confirmation time pass. It switches direct delivery off, so later
// messages are stored and announced instead of waiting again, and acknowledges the pending one in
// the host's place.
void NewSms_TimerCB(void *ctx)
{
    const uint8_t sim = uint8_t(uintptr_t(ctx));
    if (sim >= 2)
        return;
    OSI_LOGI("sim%d: no confirmation from the host", sim);
    atSimSetting_t &s = gAtSetting.sim[sim];
    s.cnmi_mt = 0;
    s.cnmi_ds = 0;
    ack(sim);
    atCfwSimCtx_t &c = gAtCfwCtx.sim[sim];
    // Clearing the pointer after the deletion makes startCnmaWait create a fresh timer instead of
    // starting a deleted one.
    if (c.newsms_timer != nullptr) {
        osiTimerDelete(static_cast<osiTimer_t *>(c.newsms_timer));
        c.newsms_timer = nullptr;
    }
    c.is_waiting_cnma = false;
    if (CFW_CfgSetNewSmsOptionMT(0, 4, simId(sim)) != 0)
        OSI_LOGI("set new sms mt fail");
}

void _onEV_CFW_SMS_INFO_IND(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    if (sim >= zv_model_feature_ctx.sim_count || sim >= 2)
        return;
    if (type == kTypeError) {
        if ((event->param2 & 0xFF) != 3)
            OSI_LOGI("invalid type");
        return;
    }
    if (type != 0)
        return;
    const atSimSetting_t &s = gAtSetting.sim[sim];
    // Bit 1 stands for a full SIM store, bit 0 for a full module store. As a reference, it changes
    // the shared context directly.
    uint8_t &full = gAtCfwCtx.sim[sim].sms_memfull;
    if (event->param1 == 0) {
        if (s.cpms_mem1 & 2)
            full &= uint8_t(~2u);
        else if (s.cpms_mem1 & (1 | 8))
            full &= uint8_t(~1u);
        return;
    }
    if (event->param1 != 1 && event->param1 != 2)
        return;
    const char *store = nullptr;
    // The SIM store is looked at first: with mem2 set to 2 and mem3 to 1, only "SM" is marked and
    // reported.
    if ((s.cpms_mem2 & 2) || (s.cpms_mem3 & 2)) {
        full |= 2;
        store = "SM";
    } else if ((s.cpms_mem2 & (1 | 8)) || (s.cpms_mem3 & (1 | 8))) {
        full |= 1;
        store = "ME";
    }
    if (store != nullptr) {
        char text[40];
        snprintf(text, sizeof text, sim == 1 ? "+ZINDDS: \"smsfull\",\"%s\"" : "+ZIND: \"smsfull\",\"%s\"", store);
        urcText(sim, text);
    }
    zv_sms_new_s state = {0, s.cpms_mem1 == 8 ? uint8_t(1) : s.cpms_mem1};
    callback(sim, ZV_SMS_MEM_FULL_IND, &state);
}

void _onEV_CFW_CB_MSG_IND(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_TYPE(event->param3);
    const unsigned count = event->param2 & 0xFF;
    if (sim >= 2 || count == 0 || count > kCbPagesMax)
        return;
    uint8_t *out = static_cast<uint8_t *>(calloc(size_t(count) * kCbPageChars, 1));
    if (out == nullptr)
        return;
    unsigned at = 0;
    for (unsigned i = 0; i < count; i++) {
        CFW_SMS_CB_MSG_NODE_T node;
        // One unreadable node discards the whole message, so the host does not get a text with a
        // gap in it.
        if (CFW_SmsCbGetNode(reinterpret_cast<void *>(uintptr_t(event->param1)), uint8_t(i), uint8_t(count), &node,
                             simId(sim)) != 0) {
            OSI_LOGI("SMSCB: node %d of %d not read", i, count);
            free(out);
            return;
        }
        const unsigned n = node.len > sizeof node.data ? sizeof node.data : node.len;
        memcpy(out + at, node.data, n);
        at += n;
    }
    cbOutput(sim, out, at);
    free(out);
}

void _onEV_CFW_CB_PAGE_IND(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    const uint8_t *block = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    const bool hasBlock = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0 && block != nullptr;
    // The block: its length octet, then the page.
    uint8_t page[kCbPageBytes] = {};
    unsigned len = 0;
    if (hasBlock && (event->param2 & 0xFFFF) >= 1) {
        const unsigned blockLen = event->param2 & 0xFFFF;
        len = block[0];
        if (len > kCbPageBytes)
            len = kCbPageBytes;
        // The length octet is trusted neither beyond the page size nor beyond the block. A block
        // of 50 octets whose first octet says 88 yields 49.
        if (len > blockLen - 1)
            len = blockLen - 1;
        memcpy(page, block + 1, len);
    }
    freeBlocks(event);
    if (type != 0 || sim >= 2 || sim >= zv_model_feature_ctx.sim_count || len < 6)
        return;
    const CbDcs d = cbDcs(page);
    uint8_t current = 1, total = 1;
    const uint8_t param = page[5];
    // The high four bits are the page's number, the low four the total: 0x23 is page 2 of 3. If
    // either is zero, the page counts as 1 of 1; 0x32 is refused below.
    if (param >= 16 && (param & 0x0F) != 0) {
        current = param >> 4;
        total = param & 0x0F;
    }
    if (current > total || current == 0) {
        OSI_LOGI("SMSCB: Total page number is less than current page number!!!");
        return;
    }
    // A single page needs no record: it is decoded on the stack and printed at once.
    if (total == 1) {
        uint8_t text[kCbPageChars + 1] = {};
        const unsigned n = decodeCbPage(page, withoutPadding(page, len), d, text);
        cbOutput(sim, text, n);
        return;
    }
    keepCbPage(sim, page, len, d, current, total);
}

unsigned atSmsCbPendingCount(uint8_t nSim)
{
    unsigned n = 0;
    for (CbPage *p = nSim < 2 ? gAtCbPageMsgList[nSim] : nullptr; p != nullptr; p = p->iter)
        n++;
    return n;
}

uint32_t atCfwSmsInit(uint16_t nUTI, uint8_t nSim)
{
    (void)nUTI;
    if (nSim >= 2)
        return 320;
    // The list is variable in length and the final 0 ends it. The handlers are in place before the
    // set-up below switches indications on.
    atEventsRegister(EV_CFW_NEW_SMS_IND, _onEV_CFW_NEW_EMS_SMS_IND, EV_CFW_NEW_EMS_IND, _onEV_CFW_NEW_EMS_SMS_IND,
                     EV_CFW_CB_MSG_IND, _onEV_CFW_CB_MSG_IND, EV_CFW_CB_PAGE_IND, _onEV_CFW_CB_PAGE_IND,
                     EV_CFW_SMS_INFO_IND, _onEV_CFW_SMS_INFO_IND, 0);
    const CFW_SIM_ID sim = simId(nSim);
    const atSimSetting_t &s = gAtSetting.sim[nSim];
    CFW_SMS_PARAMETER param;
    uint8_t option = 0, storage = 0;
    CFW_SMS_STORAGE_INFO info;
    // The chain stops at the first failure. Its order matters: the current option must be read
    // before it is written back with 0x40 added. The combined store (8) is set as the module store
    // (1).
    if (CFW_CfgSetSmsShowTextModeParam(1, sim) != 0 || CFW_CfgSetSmsOverflowInd(1, sim) != 0 ||
        CFW_CfgGetSmsParam(&param, 0, sim) != 0 || CFW_CfgGetNewSmsOption(&option, &storage, sim) != 0 ||
        CFW_CfgSetNewSmsOption(uint8_t(option | 0x40), s.cpms_mem3 == 8 ? 1 : s.cpms_mem3, sim) != 0 ||
        CFW_CfgSetNewSmsOptionMT(uint8_t(s.cnmi_mt & 3), 4, sim) != 0 ||
        CFW_CfgGetSmsStorageInfo(&info, AT_SMS_STORE_ME, sim) != 0) {
        OSI_LOGI("sim%d: SMS set-up failed", nSim);
        return 320;
    }
    if (zv_sms_get_me_erase_flag()) {
        OSI_LOGI("sim%d: module store erased on request", nSim);
        if (CFW_SmsDeleteMessage(1, 128, 1, 1, cfwRequestNoWaitUTI(), sim) != 0)
            return 320;
    }
    // Only success counts here; it shows that the SIM's store can be reached before the group is
    // declared ready.
    if (CFW_CfgGetSmsStorageInfo(&info, AT_SMS_STORE_SM, sim) != 0)
        return 320;
    if (CFW_CfgSetSmsFormat(s.cmgf, sim) != 0 || CFW_SmsSetClass0StorageStatus(s.class0_sms_save, sim) != 0)
        return 300;
    if (CFW_SetMoSmsRetryCount(gAtSetting.smc_count, gAtSetting.smr_count, sim) != 0)
        return 320;
    // Ready is set before the application hears of it, so a handler that uses SMS straight away
    // finds the group usable.
    zorv_sms_set_ready(nSim, true);
    OSI_LOGI("sim%d: SMS ready", nSim);
    callback(nSim, ZV_SMS_INIT_OK_IND, nullptr);
    return 0;
}

void atCfwSmsInitEx(void)
{
    // After a PSM restore the SIM's SMS initialisation does not run again:
    // the indications are taken from the start.
    if (osiGetBootMode() != OSI_BOOTMODE_PSM_RESTORE)
        return;
    atEventsRegister(EV_CFW_NEW_SMS_IND, _onEV_CFW_NEW_EMS_SMS_IND, EV_CFW_NEW_EMS_IND, _onEV_CFW_NEW_EMS_SMS_IND,
                     EV_CFW_CB_MSG_IND, _onEV_CFW_CB_MSG_IND, EV_CFW_CB_PAGE_IND, _onEV_CFW_CB_PAGE_IND,
                     EV_CFW_SMS_INFO_IND, _onEV_CFW_SMS_INFO_IND, 0);
}

} // extern "C"
