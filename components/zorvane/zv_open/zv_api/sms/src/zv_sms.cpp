// The SMS family: sending (PDUs, or text split and encoded here), reading and
// deleting stored messages, the service centre, the stores, the one SMS
// callback, the module-store size and its erase request. Modem requests
// follow the synchronous pattern: a request state on the heap, a binary
// semaphore, a UTI answered on "ZUTIHandle", the UTI released before the
// state goes away, so a late answer never finds it.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'M', 'S')

#include "zv_sms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_sms.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "vfs.h"
#include "zorv_at_event.h"
#include "zorv_dial_string.h"
#include "zv_open_internal.h"
#include "zv_sms_pdu.h"

extern "C" {
// One slot serves both SIMs, as the handler gets the SIM number. A later registration replaces the
// earlier handler, and registering NULL turns the callback off.
zv_sms_event_handler_t zv_sms_callback = nullptr;
}

namespace {

constexpr uint32_t kWaitMs = 20000;
// A send gets six times the wait of the other requests. It applies to one PDU, so a split text can
// block its caller this long for every part.
constexpr uint32_t kSendWaitMs = 120000;
// The param2 of a failed delete answer that deleteAnswer turns into success, so deleting what is
// already gone is no error to the caller.
constexpr uint32_t kDeleteNothingToDo = 0x10100142u;
// Counted in bytes of the UTF-8 input, so a two-byte character uses two of them. 960 ASCII letters
// make 7 parts of at most 153 septets.
constexpr size_t kGsmTextMax = 960;
// Counted in characters, not bytes. 420 characters of one UTF-16 unit each make 7 parts of at most
// 67 units.
constexpr int kUcs2CharsMax = 420;
constexpr size_t kPduMax = AT_SMS_PDU_LEN_MAX;
const char kMeSizeFile[] = "/config/sms_me_size.nv";
// Shares the 16-bit word of the size file with the size in the low 15 bits: 0x80C8 is size 200
// with an erase request pending.
constexpr uint16_t kEraseBit = 0x8000;

// Indexed by SIM. zorv_sms_set_ready and zorv_sms_cfw_init write it; the calls that go to the
// modem refuse to run while it is false.
bool gSmsReady[2];

struct zv_sms_ctx_s;
using AnswerFn = void (*)(zv_sms_ctx_s &c, const osiEvent_t *event);

// State of one modem request, owned by request(). The answer handler writes it on the answering
// thread and the requesting thread reads it after the wait, so the semaphore is what orders the
// two.
struct zv_sms_ctx_s {
    uint32_t err;
    uint16_t uti;
    uint8_t sim;
    // The caller's record, borrowed for a read and NULL for other requests; it has to stay valid
    // until request() returns.
    zv_sms_recv_s *msg;
    osiSemaphore_t *wait_sema;
    uint8_t mr;
    // Interprets the answer event. It must set err and dispose of the event's blocks, since
    // onAnswer does neither.
    AnswerFn answer;
};

// The second bound is the size of gSmsReady, so it holds even if the model announces more SIMs.
bool simOk(uint8_t nSim)
{
    if (nSim >= zv_model_feature_ctx.sim_count || nSim >= 2) {
        ZV_LOG("ERROR PARA!");
        return false;
    }
    return true;
}

// Indexes gSmsReady without a range check, so simOk must have accepted the SIM first.
bool ready(uint8_t nSim)
{
    if (!gSmsReady[nSim]) {
        ZV_LOG("SMS not init!");
        return false;
    }
    return true;
}

// The module store is shared by both SIMs: SIM 0 has slots 1 to half(), SIM 1 the same number
// after them. With 200 slots, SIM 1 starts at slot 101. An odd count rounds down.
uint16_t half() { return uint16_t(zorv_sms_count / 2); }

// The store behind an AT store value: 1 and 8 the module, 2 the SIM.
uint8_t storeOf(uint8_t mem) { return mem == 2 ? AT_SMS_STORE_SM : AT_SMS_STORE_ME; }

void onAnswer(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<zv_sms_ctx_s *>(ctx);
    if (c == nullptr) {
        ZV_LOG("ERROR");
        return;
    }
    // The handler has to finish before the release: once the semaphore is given, request() may
    // copy the result and free the context.
    c->answer(*c, event);
    osiSemaphoreRelease(c->wait_sema);
}

void freeAnswerBlocks(const osiEvent_t *event)
{
    // A parameter may be a plain number or a heap pointer. The mask tells which, so a message
    // reference or an error code is not freed as if it were a pointer.
    const uint32_t blocks = rpcEventBlocks(event);
    if (blocks & RPC_EVENT_BLOCK_PAR1)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param1)));
    if (blocks & RPC_EVENT_BLOCK_PAR2)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param2)));
}

// One modem request and its wait; `issue` gets the UTI and returns the
// modem's immediate verdict.
template <typename Issue>
uint32_t request(uint8_t sim, AnswerFn answer, uint32_t waitMs, zv_sms_recv_s *msg, uint8_t *mr, Issue issue)
{
    auto *c = static_cast<zv_sms_ctx_s *>(calloc(1, sizeof(zv_sms_ctx_s)));
    if (c == nullptr) {
        ZV_LOG("ERROR MALLOC!");
        return ZV_SMS_NO_MEMORY_ERR;
    }
    c->sim = sim;
    c->msg = msg;
    c->answer = answer;
    // Failure is the starting value; success has to be set by the answer handler.
    c->err = ZV_SMS_ERROR;
    // Created empty, with room for one release, so the wait blocks until onAnswer has run, and an
    // answer that arrives before the wait starts is not lost.
    c->wait_sema = osiSemaphoreCreate(1, 0);
    if (c->wait_sema == nullptr) {
        ZV_LOG("ERROR SEMA!");
        free(c);
        return ZV_SMS_SEM_CREATE_ERR;
    }
    osiThread_t *answers = atEngineGetThreadId();
    c->uti = cfwRequestUTIEx(onAnswer, c, answers, true);
    uint32_t rc;
    // A nonzero verdict means the request was not accepted, so there is no answer to wait for. The
    // UTI is still given back before the context it points to is freed.
    if (issue(c->uti) != 0) {
        rc = ZV_SMS_ERROR;
        cfwReleaseUTI(c->uti);
    } else if (!cfwWaitAnswer(c->uti, c, answers, c->wait_sema, waitMs)) {
        // No answer's callback runs with the context (nor the caller's
        // message record) once the wait is over.
        ZV_LOG("ERROR SEMA!");
        rc = ZV_SMS_SEM_TIMEOUT_ERR;
    } else {
        rc = c->err;
        // Copied after any answer, so it is 0 when the send failed: the context is zeroed and
        // sendAnswer sets the reference on success alone.
        if (mr != nullptr)
            *mr = c->mr;
    }
    osiSemaphoreDelete(c->wait_sema);
    free(c);
    return rc;
}

// Type 0 is success and anything else becomes the general error. The event's blocks are given up
// here, so code that runs after this call may use the event's own values but not memory they point
// to.
void plainAnswer(zv_sms_ctx_s &c, const osiEvent_t *event)
{
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    if (type != 0)
        ZV_LOG("nType:%d", type);
    c.err = type == 0 ? ZV_SMS_SUCCESS : ZV_SMS_ERROR;
    freeAnswerBlocks(event);
}

void sendAnswer(zv_sms_ctx_s &c, const osiEvent_t *event)
{
    plainAnswer(c, event);
    if (c.err == ZV_SMS_SUCCESS) {
        // The message reference is the low octet of param1 itself, not something in a block, so it
        // can still be read after plainAnswer.
        c.mr = uint8_t(event->param1);
        ZV_LOG("MR:%d", c.mr);
    }
}

void deleteAnswer(zv_sms_ctx_s &c, const osiEvent_t *event)
{
    plainAnswer(c, event);
    if (c.err != ZV_SMS_SUCCESS && event->param2 == kDeleteNothingToDo)
        c.err = ZV_SMS_SUCCESS;
}

// Returning max means "max or more", so callers that must detect an over-long text pass their
// limit plus one.
size_t strnlen_bounded(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0)
        n++;
    return n;
}

bool hexToBytes(const char *hex, uint8_t *out, size_t room, uint16_t *size)
{
    // One digit more than fits is looked at. With room for 2 bytes the limit is 5: a text of 6
    // digits gives 5, which is odd and refused, instead of being cut to 4 and accepted.
    const size_t n = strnlen_bounded(hex, room * 2 + 1);
    if (n == 0 || n % 2 != 0 || n / 2 > room)
        return false;
    // A count other than n / 2 means the text did not convert completely. The size is written on
    // success alone.
    if (cfwHexStrToBytes(hex, unsigned(n), out) != int(n / 2))
        return false;
    *size = uint16_t(n / 2);
    return true;
}

void stampOf(const TM_SMS_TIME_STAMP &t, zv_sms_time_stamp_s *out)
{
    // Accepts a full or a two-digit year: 2024 and 24 both give 24.
    out->uYear = uint16_t(t.uYear % 100);
    out->uMonth = t.uMonth;
    out->uDay = t.uDay;
    out->uHour = t.uHour;
    out->uMinute = t.uMinute;
    out->uSecond = t.uSecond;
    out->iZone = t.iZone;
}

// Translates through the table shared with the AT side. ZV_SMS_STATUS_ALL doubles as the answer
// for a status that has no row or maps above 3.
zv_sms_status_e statusOf(uint16_t modemStatus)
{
    for (const smsValueIntegerMap_t &row : gSmsStatusCfwToAt) {
        if (row.value1 == modemStatus)
            return row.value2 <= 3 ? zv_sms_status_e(row.value2) : ZV_SMS_STATUS_ALL;
    }
    return ZV_SMS_STATUS_ALL;
}

// Fills the caller's record from a read node (on "ZUTIHandle").
uint32_t zv_sms_set_msg(zv_sms_ctx_s &c, const CFW_SMS_NODE_EX &ex)
{
    zv_sms_recv_s *msg = c.msg;
    memset(msg, 0, sizeof *msg);
    const uint8_t type = uint8_t(ex.node.nType);
    // A working copy, since the PDU length below is corrected in place before the text is made
    // from it.
    CFW_SMS_INFO_UNION info = ex.info;
    if (type == AT_SMS_NODE_PDU) {
        // The length comes from the modem, so it is limited to the array before anything reads
        // that many octets.
        uint16_t len = info.uPDUV2.nDataSize > sizeof info.uPDUV2.pData ? uint16_t(sizeof info.uPDUV2.pData)
                                                                         : info.uPDUV2.nDataSize;
        if (!atSmsIsPduValid(info.uPDUV2.pData, &len, true)) {
            ZV_LOG("check PDU err");
            return ZV_SMS_ERROR;
        }
        // The validity check takes the length by pointer and may change it; both the parser and
        // the hex text below must use the resulting value.
        info.uPDUV2.nDataSize = len;
        if (zv_sms_parse_pdu(info.uPDUV2.pData, len, 1, msg) != ZV_SMS_SUCCESS) {
            ZV_LOG("check PDU err");
            return ZV_SMS_ERROR;
        }
    }
    char *text = nullptr;
    int textLen = 0;
    // The text is on the heap and belongs to this function, so it is freed on the failure path as
    // well as after the copy into the record.
    if (!_smsNodeDataStr(type, &info, &text, &textLen, c.sim) || text == nullptr) {
        ZV_LOG("data is null");
        free(text);
        return ZV_SMS_ERROR;
    }
    // Undoes the slot arithmetic of zv_sms_read_msg_ex. With 100 slots per SIM, slot 103 of SIM 1
    // becomes 3 and is reported as index 2. Slot 0 also gives index 0 rather than wrapping.
    unsigned slot = ex.node.nConcatCurrentIndex;
    if (ex.node.nStorage == AT_SMS_STORE_ME && slot > unsigned(c.sim) * half())
        slot -= unsigned(c.sim) * half();
    msg->index = uint8_t(slot > 0 ? slot - 1 : 0);
    msg->status = statusOf(ex.node.nStatus);
    // Text nodes carry these fields themselves. For a PDU node zv_sms_parse_pdu has already filled
    // them from the octets.
    if (type == AT_SMS_NODE_TEXT_WITH_HRD || type == AT_SMS_NODE_TEXT_NO_HRD) {
        const bool withHead = type == AT_SMS_NODE_TEXT_WITH_HRD;
        const uint8_t *oa = withHead ? info.uTxtDevliveredWithHRDV2.oa : info.uTxtDeliveredNoHRDV2.oa;
        const uint8_t oaSize = withHead ? info.uTxtDevliveredWithHRDV2.oa_size : info.uTxtDeliveredNoHRDV2.oa_size;
        // Zero-filled and one longer than the most that is copied, so the number ends in NUL even
        // if all 21 octets are used.
        char number[22] = {};
        memcpy(number, oa, oaSize < sizeof number - 1 ? oaSize : sizeof number - 1);
        // In UCS-2 hex a character takes 4 digits, so 21 characters need 84 plus the NUL, exactly
        // the size of oa. If the conversion gives nothing, the plain number is used.
        if (gAtSetting.cscs == 2) {
            char *hex = atSmsDataToUcs2Charset(reinterpret_cast<const uint8_t *>(number), uint16_t(strlen(number)));
            snprintf(msg->oa, sizeof msg->oa, "%s", hex != nullptr ? hex : number);
            free(hex);
        } else {
            snprintf(msg->oa, sizeof msg->oa, "%s", number);
        }
        msg->tooa = withHead ? info.uTxtDevliveredWithHRDV2.tooa : info.uTxtDeliveredNoHRDV2.tooa;
        stampOf(withHead ? info.uTxtDevliveredWithHRDV2.scts : info.uTxtDeliveredNoHRDV2.scts, &msg->scts);
        // A node without header details has no first octet or coding scheme to report, so both
        // read as 0.
        msg->fo = withHead ? info.uTxtDevliveredWithHRDV2.fo : 0;
        msg->dcs = withHead ? info.uTxtDevliveredWithHRDV2.dcs : 0;
        // For a read node the index fields carry concatenation data: the previous index is the
        // reference, the next index holds the sequence in its high octet and the total in its low
        // one. 0x0203 is part 2 of 3.
        if (ex.node.nConcatPrevIndex == 0xFFFF) {
            msg->uid = 0xFFFF;
            msg->msg_seg = msg->msg_total = 1;
        } else {
            msg->uid = ex.node.nConcatPrevIndex;
            msg->msg_total = uint8_t(ex.node.nConcatNextIndex & 0xFF);
            msg->msg_seg = uint8_t(ex.node.nConcatNextIndex >> 8);
        }
        msg->dataLen = withHead ? info.uTxtDevliveredWithHRDV2.length : info.uTxtDeliveredNoHRDV2.length;
    }
    snprintf(msg->data, sizeof msg->data, "%s", text);
    free(text);
    ZV_LOG("oa=%s,tooa=%u,status=%d,fo=0x%x,dcs=0x%x,uid=%u,total=%u,seg=%u,dataLen=%d,data=%s", msg->oa, msg->tooa,
           msg->status, msg->fo, msg->dcs, msg->uid, msg->msg_total, msg->msg_seg, msg->dataLen, msg->data);
    return ZV_SMS_SUCCESS;
}

// Any nonzero type is reported as "no message", whatever the modem's reason was. The blocks are
// released at the end on all three paths.
void readAnswer(zv_sms_ctx_s &c, const osiEvent_t *event)
{
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    const void *block = reinterpret_cast<const void *>(uintptr_t(event->param1));
    // Both tests are needed before the copy: without the mask bit, param1 is a number and not an
    // address.
    const bool hasBlock = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0 && block != nullptr;
    if (type != 0) {
        ZV_LOG("nType: 0x%x, No message to read", type);
        c.err = ZV_SMS_NO_MSG_ERR;
    } else if (!hasBlock) {
        ZV_LOG("pNode: %p", block);
        c.err = ZV_SMS_ERROR;
    } else {
        CFW_SMS_NODE_EX ex;
        // The node is copied out, so the record is built from local memory and the block can be
        // released afterwards regardless of the result.
        memcpy(&ex, block, sizeof ex);
        c.err = zv_sms_set_msg(c, ex);
    }
    freeAnswerBlocks(event);
}

bool storageInfo(uint8_t nSim, uint8_t store, CFW_SMS_STORAGE_INFO *info)
{
    memset(info, 0, sizeof *info);
    if (CFW_CfgGetSmsStorageInfo(info, store, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERROR CFW!");
        return false;
    }
    return true;
}

// Gives the raw word, erase bit included. A missing or short file clears `found`, and the value
// must then be ignored.
uint16_t readMeSize(bool *found)
{
    uint16_t value = 0;
    *found = vfs_sfile_read(kMeSizeFile, &value, sizeof value) == ssize_t(sizeof value);
    return value;
}

} // namespace

extern "C" {

void zorv_sms_set_ready(uint8_t nSim, bool ready)
{
    // A SIM number outside the array is ignored silently, as there is no result to report it with.
    if (nSim < 2)
        gSmsReady[nSim] = ready;
}

uint32_t zorv_sms_init(void)
{
    bool found = false;
    const uint16_t value = readMeSize(&found);
    if (!found)
        return ZV_SMS_ERROR;
    // The erase bit is masked off, so a pending erase request does not disturb the size: 0x80C8
    // loads 200. The request itself is left for zv_sms_get_me_erase_flag.
    const uint16_t size = value & 0x7FFF;
    // Slots are 8-bit towards the modem: a size that would put the second
    // SIM's slots above 255, or leave a SIM none, keeps the default.
    if (size < 2 || size > 2 * 255) {
        ZV_LOG("module store size %u refused", size);
        return ZV_SMS_ERROR;
    }
    zorv_sms_count = size;
    return ZV_SMS_SUCCESS;
}

bool zv_sms_get_me_erase_flag(void)
{
    bool found = false;
    uint16_t value = readMeSize(&found);
    if (!found || (value & kEraseBit) == 0)
        return false;
    // Just the top bit goes; the size is written back unchanged, 0x80C8 becoming 0x00C8.
    value = uint16_t(value & ~kEraseBit);
    // A failed write does not hide the request: the caller is still told to erase, and the next
    // call will find the bit set again.
    if (vfs_sfile_write(kMeSizeFile, &value, sizeof value) != ssize_t(sizeof value))
        ZV_LOG("erase request not cleared");
    return true;
}

void zorv_sms_cfw_init(void)
{
    if (osiGetBootMode() != OSI_BOOTMODE_PSM_RESTORE)
        return;
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count && sim < 2; sim++) {
        // The format comes from the SIM's AT setting, so the modem agrees with what the AT side
        // believes is selected.
        CFW_CfgSetSmsFormat(gAtSetting.sim[sim].cmgf, CFW_SIM_ID(sim));
        CFW_CfgSetSmsShowTextModeParam(1, CFW_SIM_ID(sim));
        gSmsReady[sim] = true;
    }
}

uint32_t zv_sms_callback_register(zv_sms_event_handler_t cb)
{
    zv_sms_callback = cb;
    return ZV_SMS_SUCCESS;
}

uint32_t zv_sms_send_pdu(uint8_t nSim, const char *pdu)
{
    if (!simOk(nSim) || pdu == nullptr)
        return ZV_SMS_PARA_ERR;
    if (!ready(nSim))
        return ZV_SMS_NOT_INIT_ERR;
    uint8_t bytes[kPduMax];
    uint16_t size = 0;
    if (!hexToBytes(pdu, bytes, sizeof bytes, &size))
        return ZV_SMS_PARA_ERR;
    // Room for the PDU plus a service-centre field of at most 12 octets: the length octet and up
    // to 11 that follow it.
    uint8_t full[kPduMax + 12];
    if (!atSmsPduAddSca(bytes, full, &size, nSim))
        return ZV_SMS_ERROR;
    // What the modem is given must be one well-formed SMS-SUBMIT.
    uint16_t checked = size;
    // The tests run in this order because the later ones index by full[0]. With a centre length of
    // 7 the first octet is full[8]: 0x11 has low bits 1 and passes as SMS-SUBMIT, 0x04 has 0 and
    // is refused.
    if (size > kPduMax || full[0] > 11 || full[0] + 1u >= size || (full[full[0] + 1] & 3) != 1 ||
        !atSmsIsPduValid(full, &checked, false))
        return ZV_SMS_PARA_ERR;
    // Format 0 is PDU. Reading sets its own format for every message too, so neither relies on
    // what the other left behind.
    if (CFW_CfgSetSmsFormat(0, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERROR CFW!");
        return ZV_SMS_ERROR;
    }
    uint8_t mr = 0;
    return request(nSim, sendAnswer, kSendWaitMs, nullptr, &mr, [&](uint16_t uti) {
        return CFW_SmsSendPduMessage(full, size, uti, CFW_SIM_ID(nSim));
    });
}

// Blocks until all parts are answered. The parts go out in order and the first failure ends the
// loop, so an error can mean that earlier parts were already sent. Bad arguments give ZV_SMS_ERROR
// here, not ZV_SMS_PARA_ERR.
uint32_t zv_sms_send_pdu_msg(uint8_t nSim, const char *phone_num, const char *data, uint8_t type)
{
    if (!simOk(nSim))
        return ZV_SMS_ERROR;
    if (phone_num == nullptr || phone_num[0] == 0 || data == nullptr || type > ZV_SMS_TEXT_UCS2) {
        ZV_LOG("input invalid parameter.");
        return ZV_SMS_ERROR;
    }
    // The bound of 3841 bytes lies above both limits: 420 characters of 4 bytes are 1680, so an
    // accepted text is never shortened by it.
    const size_t len = strnlen_bounded(data, kGsmTextMax * 4 + 1);
    // The GSM limit compares bytes; the UCS-2 limit compares characters and also refuses
    // ill-formed UTF-8, for which utf8len gives -1.
    if (type == ZV_SMS_TEXT_GSM ? len > kGsmTextMax : (utf8len(data) < 0 || utf8len(data) > kUcs2CharsMax)) {
        ZV_LOG("input invalid parameter.");
        return ZV_SMS_ERROR;
    }
    char centre[32];
    if (zv_sms_get_center_address(nSim, centre, sizeof centre) != ZV_SMS_SUCCESS) {
        ZV_LOG("get center num failed.");
        return ZV_SMS_ERROR;
    }
    // The type is passed on as it is, because the alphabet values of the two headers agree: 0 for
    // GSM, 1 for UCS-2.
    PDUS *pdus = zv_pdu_encode(centre, phone_num, data, int(len), type);
    if (pdus == nullptr)
        return ZV_SMS_ERROR;
    uint32_t rc = ZV_SMS_SUCCESS;
    for (int i = 0; i < pdus->count; i++) {
        if (zv_sms_send_pdu(nSim, pdus->PDU[i]) != ZV_SMS_SUCCESS) {
            ZV_LOG("zv_sms_send_pdu failed.");
            rc = ZV_SMS_ERROR;
            break;
        }
        // The pause follows every successful part, the last one included, so the call returns that
        // much later than the final answer.
        osiThreadSleep(pdus->count > 1 ? 150 : 500);
    }
    zv_pdus_free(pdus);
    ZV_LOG("send exit %u", (unsigned)rc);
    return rc;
}

uint32_t zv_sms_read_msg_ex(uint8_t nSim, uint8_t index, zv_sms_format_e format, zv_sms_recv_s *msg)
{
    if (!simOk(nSim) || msg == nullptr || (format != ZV_SMS_FORMAT_PDU && format != ZV_SMS_FORMAT_TEXT))
        return ZV_SMS_PARA_ERR;
    if (!ready(nSim))
        return ZV_SMS_NOT_INIT_ERR;
    const uint8_t store = storeOf(gAtSetting.sim[nSim].cpms_mem1);
    CFW_SMS_STORAGE_INFO info;
    if (!storageInfo(nSim, store, &info))
        return ZV_SMS_ERROR;
    // Index 255 is refused even in a larger store: its slot would be 256, which no longer fits the
    // 8 bits used towards the modem.
    if (index == 255 || index >= info.totalSlot) {
        ZV_LOG("totalSlot=%u,index=%u", info.totalSlot, index);
        return ZV_SMS_PARA_ERR;
    }
    // The API counts from 0 and the modem from 1, with SIM 1 behind SIM 0 in the module store: at
    // 100 slots per SIM, index 2 is slot 3 for SIM 0 and 103 for SIM 1. zv_sms_set_msg reverses
    // this.
    uint16_t slot = uint16_t(index + 1);
    if (store == AT_SMS_STORE_ME)
        slot = uint16_t(slot + nSim * half());
    // This must come before the read, as the format decides whether the message comes back as text
    // or as a PDU.
    if (CFW_CfgSetSmsFormat(uint8_t(format), CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERROR CFW!");
        return ZV_SMS_ERROR;
    }
    return request(nSim, readAnswer, kWaitMs, msg, nullptr, [&](uint16_t uti) {
        return CFW_SmsReadMessage(store, 1, slot, uti, CFW_SIM_ID(nSim));
    });
}

// Wraps zv_sms_read_msg_ex, which checks the SIM, index and format. The buffer is written on
// success alone, and a result longer than buf_len - 1 is cut without an error.
uint32_t zv_sms_read_msg(uint8_t nSim, uint8_t index, char *buf, uint16_t buf_len, zv_sms_format_e format)
{
    if (buf == nullptr || buf_len == 0)
        return ZV_SMS_PARA_ERR;
    auto *msg = static_cast<zv_sms_recv_s *>(calloc(1, sizeof(zv_sms_recv_s)));
    if (msg == nullptr) {
        ZV_LOG("ERROR MALLOC!");
        return ZV_SMS_NO_MEMORY_ERR;
    }
    const uint32_t rc = zv_sms_read_msg_ex(nSim, index, format, msg);
    if (rc == ZV_SMS_SUCCESS) {
        // Text format gives quoted fields such as "+123","24/03/05,14:07:09","Hello"; the time
        // zone is not included. PDU format gives the bare hex text.
        if (format == ZV_SMS_FORMAT_TEXT)
            snprintf(buf, buf_len, "\"%s\",\"%u/%02u/%02u,%02u:%02u:%02u\",\"%s\"", msg->oa, msg->scts.uYear,
                     msg->scts.uMonth, msg->scts.uDay, msg->scts.uHour, msg->scts.uMinute, msg->scts.uSecond,
                     msg->data);
        else
            snprintf(buf, buf_len, "%s", msg->data);
    }
    free(msg);
    return rc;
}

uint32_t zv_sms_delete_msg_ex(uint8_t nSim, uint8_t index, ZV_SMS_DELETE_MODE del_mode)
{
    // The cast makes a negative mode a large number, so one comparison covers both ends and also
    // bounds the index into kMasks.
    if (!simOk(nSim) || unsigned(del_mode) > ZV_SMS_DELETE_ALL)
        return ZV_SMS_PARA_ERR;
    if (!ready(nSim))
        return ZV_SMS_NOT_INIT_ERR;
    const uint8_t store = storeOf(gAtSetting.sim[nSim].cpms_mem1);
    CFW_SMS_STORAGE_INFO info;
    if (!storageInfo(nSim, store, &info))
        return ZV_SMS_ERROR;
    // Checked for every mode, although only deletion by index uses it; callers of the other modes
    // must still pass a valid index, such as 0.
    if (index >= info.totalSlot) {
        ZV_LOG("totalSlot=%u,index=%u", info.totalSlot, index);
        return ZV_SMS_PARA_ERR;
    }
    // One mask per delete mode, in the order of the enum, so a new mode needs its entry at the
    // matching place.
    static const uint8_t kMasks[] = {0x00, 0x02, 0x7A, 0x7E, 0x80};
    // Counts the records the mode covers. With 0 read and 3 sent, deleting read messages succeeds
    // at once without asking the modem, while deleting read and sent goes on.
    unsigned present = 0;
    switch (del_mode) {
    case ZV_SMS_DELETE_READ:
        present = info.readRecords;
        break;
    case ZV_SMS_DELETE_READ_SENT:
        present = info.readRecords + info.sentRecords;
        break;
    case ZV_SMS_DELETE_READ_SENT_UNSENT:
        present = info.readRecords + info.sentRecords + info.unsentRecords;
        break;
    case ZV_SMS_DELETE_ALL:
        present = info.readRecords + info.sentRecords + info.unsentRecords + info.unReadRecords;
        break;
    default:
        // Deletion by index always goes to the modem; whether the slot holds anything is judged
        // from the answer.
        present = 1;
        break;
    }
    if (present == 0)
        return ZV_SMS_SUCCESS;
    // Slot 0 stays for the bulk modes, where the mask does the selecting.
    uint16_t slot = 0;
    if (del_mode == ZV_SMS_DELETE_BY_INDEX) {
        slot = uint16_t(index + 1);
        if (store == AT_SMS_STORE_ME)
            slot = uint16_t(slot + nSim * half());
    }
    const uint8_t mask = kMasks[del_mode];
    return request(nSim, deleteAnswer, kWaitMs, nullptr, nullptr, [&](uint16_t uti) {
        return CFW_SmsDeleteMessage(slot, mask, store, 1, uti, CFW_SIM_ID(nSim));
    });
}

uint32_t zv_sms_delete_msg(uint8_t nSim, uint8_t index)
{
    return zv_sms_delete_msg_ex(nSim, index, ZV_SMS_DELETE_BY_INDEX);
}

uint32_t zv_sms_get_center_address(uint8_t nSim, char *address, uint16_t len)
{
    if (!simOk(nSim) || address == nullptr || len <= 1)
        return ZV_SMS_PARA_ERR;
    if (!ready(nSim))
        return ZV_SMS_NOT_INIT_ERR;
    CFW_SMS_PARAMETER param;
    if (CFW_CfgGetSmsParam(&param, 0, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERROR CFW!");
        return ZV_SMS_ERROR;
    }
    // nNumber: its octet count, the type of address, then the BCD digits.
    char digits[2 * sizeof param.nNumber + 2] = {};
    // The stored count includes the type-of-address octet: 7 means 6 octets of digits, up to 12
    // digits. Counts 0 and 1 both mean no digits, and the test avoids wrapping below zero.
    const uint8_t octets = param.nNumber[0] > 1 ? uint8_t(param.nNumber[0] - 1) : 0;
    // Two octets of the array precede the digits, so a count reaching past its end is refused
    // before the conversion reads it.
    if (octets > sizeof param.nNumber - 2 ||
        (octets > 0 && cfwBcdToDialString(&param.nNumber[2], octets, digits) < 0)) {
        ZV_LOG("ERROR CFW!");
        return ZV_SMS_ERROR;
    }
    // The '+' is added unless the conversion already gave one, whatever type of address is stored.
    // A short buffer cuts the number without an error.
    snprintf(address, len, "%s%s", digits[0] == '+' ? "" : "+", digits);
    ZV_LOG("address:%s", address);
    return ZV_SMS_SUCCESS;
}

uint32_t zv_sms_set_center_address(uint8_t nSim, const char *address)
{
    if (!simOk(nSim) || address == nullptr)
        return ZV_SMS_PARA_ERR;
    if (!ready(nSim))
        return ZV_SMS_NOT_INIT_ERR;
    const char *digits = address[0] == '+' ? address + 1 : address;
    // Looking at 21 characters is enough to tell a number of 20 digits from a longer one.
    const size_t n = strnlen_bounded(digits, 21);
    if (n == 0 || n > 20)
        return ZV_SMS_PARA_ERR;
    for (size_t i = 0; i < n; i++) {
        if (digits[i] < '0' || digits[i] > '9')
            return ZV_SMS_PARA_ERR;
    }
    CFW_SMS_PARAMETER param;
    // The current parameters are read first, because the whole record is written back and the
    // other settings in it must keep their values.
    if (CFW_CfgGetSmsParam(&param, 0, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERROR CFW!");
        return ZV_SMS_ERROR;
    }
    // Clears leftovers of a longer previous number; 0xF is the filler for unused BCD digits.
    memset(param.nNumber, 0xFF, sizeof param.nNumber);
    const int octets = cfwDialStringToBcd(digits, unsigned(n), &param.nNumber[2]);
    if (octets <= 0)
        return ZV_SMS_PARA_ERR;
    // The count covers the type octet as well: 11 digits take 6 octets, so 7 is stored.
    // zv_sms_get_center_address subtracts it again.
    param.nNumber[0] = uint8_t(octets + 1);
    // 145 (0x91) is the international type of address, set whether or not the caller wrote a '+'.
    param.nNumber[1] = 145;
    param.nSaveToSimFlag = 1;
    return request(nSim, plainAnswer, kWaitMs, nullptr, nullptr,
                   [&](uint16_t uti) { return CFW_CfgSetSmsParam(&param, uti, CFW_SIM_ID(nSim)); });
}

uint32_t zv_sms_get_storage_info(uint8_t nSim, zv_sms_stor_info_s *stor_info)
{
    if (!simOk(nSim) || stor_info == nullptr)
        return ZV_SMS_PARA_ERR;
    if (!ready(nSim))
        return ZV_SMS_NOT_INIT_ERR;
    CFW_SMS_STORAGE_INFO sm, me;
    uint8_t option = 0, storage = 0;
    // All three queries must succeed before the caller's record is touched, so a failure leaves it
    // as it was.
    if (!storageInfo(nSim, AT_SMS_STORE_SM, &sm) || !storageInfo(nSim, AT_SMS_STORE_ME, &me) ||
        CFW_CfgGetNewSmsOption(&option, &storage, CFW_SIM_ID(nSim)) != 0)
        return ZV_SMS_ERROR;
    stor_info->sm_used = sm.usedSlot;
    stor_info->sm_total = sm.totalSlot;
    stor_info->sm_unread = sm.unReadRecords;
    stor_info->me_used = me.usedSlot;
    stor_info->me_total = me.totalSlot;
    stor_info->me_unread = me.unReadRecords;
    stor_info->new_sms_storage = storage;
    return ZV_SMS_SUCCESS;
}

uint32_t zv_sms_set_storage(uint8_t nSim, uint8_t mem1, uint8_t mem2, uint8_t mem3)
{
    auto valid = [](uint8_t m) { return m == ZV_SMS_STOR_ME || m == ZV_SMS_STOR_SM; };
    if (!simOk(nSim) || !valid(mem1) || !valid(mem2) || !valid(mem3))
        return ZV_SMS_PARA_ERR;
    if (!ready(nSim))
        return ZV_SMS_NOT_INIT_ERR;
    uint8_t option = 0, storage = 0;
    // The present option is read so that it can be written back unchanged with the new receive
    // store.
    if (CFW_CfgGetNewSmsOption(&option, &storage, CFW_SIM_ID(nSim)) != 0 ||
        CFW_CfgSetNewSmsOption(option, mem3, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERROR CFW!");
        return ZV_SMS_ERROR;
    }
    // The settings change after the modem has accepted, so a failure keeps the old stores. From
    // here on mem1 selects the store that reading and deleting use.
    atSimSetting_t &s = gAtSetting.sim[nSim];
    s.cpms_mem1 = mem1;
    s.cpms_mem2 = mem2;
    s.cpms_mem3 = mem3;
    return ZV_SMS_SUCCESS;
}

// Needs no ready check, since it reads the settings and does not ask the modem.
uint32_t zv_sms_get_storage(uint8_t nSim, zv_sms_mem_info_s *mem_info)
{
    if (!simOk(nSim) || mem_info == nullptr)
        return ZV_SMS_PARA_ERR;
    const atSimSetting_t &s = gAtSetting.sim[nSim];
    mem_info->mem1 = s.cpms_mem1;
    mem_info->mem2 = s.cpms_mem2;
    mem_info->mem3 = s.cpms_mem3;
    return ZV_SMS_SUCCESS;
}

uint32_t zv_sms_parse_pdu(const void *pdu, uint16_t pduLen, uint8_t type, zv_sms_recv_s *msg)
{
    // The record is not cleared here: fields the PDU does not carry, such as the time stamp of an
    // SMS-SUBMIT, keep the caller's values, and a refusal can leave it partly filled.
    if (pdu == nullptr || msg == nullptr || pduLen == 0)
        return ZV_SMS_PARA_ERR;
    uint8_t bytes[kPduMax];
    uint16_t len = 0;
    if (type == 0) {
        char hex[2 * kPduMax + 1];
        if (pduLen > 2 * kPduMax)
            return ZV_SMS_PARA_ERR;
        // The input need not end in NUL, so it is copied and terminated before the conversion.
        // Here pduLen counts hex digits, two per octet.
        memcpy(hex, pdu, pduLen);
        hex[pduLen] = 0;
        if (!hexToBytes(hex, bytes, sizeof bytes, &len))
            return ZV_SMS_PARA_ERR;
    } else if (type == 1) {
        if (pduLen > kPduMax)
            return ZV_SMS_PARA_ERR;
        memcpy(bytes, pdu, pduLen);
        len = pduLen;
    } else {
        return ZV_SMS_PARA_ERR;
    }
    // Steps over the service centre: a length octet of 7 puts the first octet at 8, an empty
    // centre (0) at 1.
    int at = bytes[0] + 1;
    // Whether n more octets exist from the current position. Each group of fields is checked this
    // way before it is read, as the lengths come from the PDU itself.
    auto need = [&](int n) { return at + n <= int(len); };
    if (!need(2))
        return ZV_SMS_PARA_ERR;
    const uint8_t fo = bytes[at++];
    msg->fo = fo;
    const bool submit = (fo & 3) == 1;
    if (submit) {
        at++; // message reference
        if (!need(1))
            return ZV_SMS_PARA_ERR;
    }
    // The address length counts digits, not octets: 11 digits occupy 6 octets, and the extra 1 in
    // the check is the type of address.
    const uint8_t digits = bytes[at++];
    if (digits > 20 || !need(1 + (digits + 1) / 2))
        return ZV_SMS_PARA_ERR;
    msg->tooa = bytes[at++];
    char number[2 * 11 + 2];
    if (_smsNumberStr(&bytes[at], uint8_t((digits + 1) / 2), msg->tooa, number) < 0)
        return ZV_SMS_PARA_ERR;
    snprintf(msg->oa, sizeof msg->oa, "%s", number);
    at += (digits + 1) / 2;
    if (!need(2))
        return ZV_SMS_PARA_ERR;
    at++; // protocol identifier
    msg->dcs = bytes[at++];
    // Bits 2 and 3 of the coding scheme: 0 is the GSM alphabet, 1 is 8-bit data, 2 is UCS-2 and 3
    // is reserved. A scheme of 0x08 gives 2.
    const unsigned alphabet = (msg->dcs >> 2) & 3;
    if (alphabet == 3)
        return ZV_SMS_PARA_ERR;
    if (submit) {
        if (fo & 0x18)
            at++; // one validity-period octet
    } else {
        if (!need(7))
            return ZV_SMS_PARA_ERR;
        TM_SMS_TIME_STAMP t;
        zorv_time_bcd2stamp(&bytes[at], &t);
        stampOf(t, &msg->scts);
        at += 7;
    }
    if (!need(1))
        return ZV_SMS_PARA_ERR;
    const uint8_t udl = bytes[at++];
    unsigned octets;
    if (alphabet == 0) {
        if (udl > 160)
            return ZV_SMS_PARA_ERR;
        // The length counts septets here and is rounded up to octets: 160 septets give 140, 10
        // give 9. For the other alphabets it is already in octets.
        octets = (udl * 7u + 7) / 8;
    } else {
        if (udl > 140)
            return ZV_SMS_PARA_ERR;
        octets = udl;
    }
    if (!need(int(octets)))
        return ZV_SMS_PARA_ERR;
    msg->dataLen = uint16_t(octets);
    // The values of a single message, set first so that they stand unless a header below replaces
    // them.
    msg->uid = 0xFFFF;
    msg->msg_seg = msg->msg_total = 1;
    if ((fo & 0x40) && octets > 0) {
        const uint8_t udhl = bytes[at];
        // The header and its own length octet must fit in the user data; otherwise the subtraction
        // below would wrap.
        if (udhl + 1u > octets)
            return ZV_SMS_PARA_ERR;
        // 140 octets with a 5-octet header leave 140 - 5 - 1 = 134.
        msg->dataLen = uint16_t(octets - udhl - 1);
        // An element starts with an identifier and a length octet, so a shorter header has nothing
        // to read here.
        if (udhl >= 2) {
            const uint8_t iei = bytes[at + 1], iel = bytes[at + 2];
            (void)iei;
            if (iel == 3 && udhl >= 5) {
                msg->uid = bytes[at + 3];
                msg->msg_total = bytes[at + 4];
                msg->msg_seg = bytes[at + 5];
            } else if (iel == 4 && udhl >= 6) {
                msg->uid = uint16_t(bytes[at + 3] << 8 | bytes[at + 4]);
                msg->msg_total = bytes[at + 5];
                msg->msg_seg = bytes[at + 6];
            }
        }
    }
    return ZV_SMS_SUCCESS;
}

} // extern "C"
