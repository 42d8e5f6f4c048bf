/* The application image's short messages over the open API's SMS family. */
#include "vessik_sms.h"

#include <string.h>

#include "zv_sms.h"
#include "zv_sms_pdu.h"

namespace {

// The length of a text of at most `max` characters (no terminator needed).
size_t boundedLength(const char *text, size_t max)
{
    size_t n = 0;
    // The bound is tested first, so text[max] is never read.
    while (n < max && text[n] != 0)
        n++;
    return n;
}

constexpr size_t kPduText = 512;

Vessik_SMSCallback volatile g_sms_callback = nullptr;

// An unknown store gives null: onSms then leaves the name empty, while fillMem fails.
const char *storeName(uint8_t mem) { return mem == ZV_SMS_STOR_ME ? "ME" : mem == ZV_SMS_STOR_SM ? "SM" : nullptr; }

int storeNumber(const char *name)
{
    // Five characters take in the terminator, so "SMX" does not match, and the comparison stays
    // inside the five-byte fields of the set structure. Case matters.
    if (strncmp(name, "SM", 5) == 0)
        return ZV_SMS_STOR_SM;
    if (strncmp(name, "ME", 5) == 0)
        return ZV_SMS_STOR_ME;
    return -1;
}

// Turns the platform's event into the image's callback. Other events, and any that arrive without
// data or a callback, are dropped.
void onSms(uint8_t sim, uint32_t event_id, void *data)
{
    Vessik_SMSCallback cb = g_sms_callback;
    if (event_id != ZV_SMS_NEW_MSG_IND || data == nullptr || cb == nullptr)
        return;
    const auto *n = static_cast<const zv_sms_new_s *>(data);
    // The event carries the modem's slot (from 1); the read and delete
    // functions take the store's index (from 0), as +CMTI shows it.
    if (n->index == 0)
        return;
    // The record lives on this stack, so the callback must copy what it wants to keep. Zero
    // filling also terminates the store's name.
    Vessik_SMSNewMsgInfoStruct info = {};
    info.index = uint8_t(n->index - 1);
    if (const char *name = storeName(n->mem))
        strncpy(info.mem, name, sizeof info.mem - 1);
    cb(sim, 1, &info);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pairs a store's name with its own used and total counts. storeName has already refused other
// stores, so whatever is not SM here is ME.
bool fillMem(Vessik_SMSMemInfoStruct &out, uint8_t mem, const zv_sms_stor_info_s &info)
{
    const char *name = storeName(mem);
    if (name == nullptr)
        return false;
    memset(&out, 0, sizeof out);
    strncpy(out.mem, name, sizeof out.mem - 1);
    out.current_nums = mem == ZV_SMS_STOR_SM ? info.sm_used : info.me_used;
    out.max_nums = mem == ZV_SMS_STOR_SM ? info.sm_total : info.me_total;
    return true;
}

// Serves both the text and the PDU send function: number and body are passed as plain text, and
// `code` selects the alphabet.
int send(uint8_t sim, Vessik_SMSSendMsgInfoStruct *msg)
{
    if (msg == nullptr || msg->phone_num == nullptr || msg->msg == nullptr)
        return -1;
    return zv_sms_send_pdu_msg(sim, msg->phone_num, msg->msg, msg->code) == 0 ? 0 : -1;
}

bool decode(const char *pdu, ZV_SMS_STATUS_INFO *info)
{
    // Cleared before the null check, so the result holds zeros even when no PDU was given.
    memset(info, 0, sizeof *info);
    // At most 512 characters are handed to the decoder; a negative result means failure.
    return pdu != nullptr && pdu_decode(info, pdu, int(boundedLength(pdu, kPduText))) >= 0;
}

} // namespace

extern "C" {

int Vessik_SMS_Init(Vessik_SMSInitStruct *init)
{
    // A null record or a null callback in it turns delivery off, as onSms then drops each event.
    // The pointer is set before registration so that the first event finds it.
    g_sms_callback = init != nullptr ? init->user_cb : nullptr;
    zv_sms_callback_register(onSms);
    return 0;
}

int Vessik_SMS_SendTextMsg(uint8_t sim, Vessik_SMSSendMsgInfoStruct *msg) { return send(sim, msg); }

int Vessik_SMS_SendPDUMsg(uint8_t sim, Vessik_SMSSendMsgInfoStruct *msg) { return send(sim, msg); }

int Vessik_SMS_DecodePdu(Vessik_SMSStatusInfo *status, const char *pdu)
{
    ZV_SMS_STATUS_INFO info;
    if (status == nullptr || !decode(pdu, &info))
        return -1;
    memset(status, 0, sizeof *status);
    // One byte less than the field is copied after the zero fill, so number and time end in a
    // zero. The body is copied at full size and may have none; its length is in body_len.
    memcpy(status->number, info.number, sizeof status->number - 1);
    memcpy(status->body, info.body, sizeof status->body);
    memcpy(status->time, info.time, sizeof status->time - 1);
    // A negative length becomes 0, as the plain cast to unsigned would make it huge.
    status->body_len = info.body_len > 0 ? uint32_t(info.body_len) : 0;
    return 0;
}

int Vessik_SMS_ReadTextMsg(uint8_t sim, uint8_t index, Vessik_SMSRecvMsgInfoStruct *msg)
{
    if (msg == nullptr || msg->msg_buf == nullptr)
        return -1;
    char pdu[kPduText] = {};
    // The message is read as a PDU and decoded here. The size passed leaves out the last byte,
    // which stays zero as the terminator.
    if (zv_sms_read_msg(sim, index, pdu, sizeof pdu - 1, ZV_SMS_FORMAT_PDU) != 0)
        return -1;
    ZV_SMS_STATUS_INFO info;
    if (!decode(pdu, &info))
        return -1;
    memset(msg->phone_num, 0, sizeof msg->phone_num);
    memcpy(msg->phone_num, info.number, sizeof msg->phone_num - 1);
    const uint32_t body = info.body_len > 0 ? uint32_t(info.body_len) : 0;
    // The copy is limited to the caller's buffer, but buf_len returns the full length. A body of
    // 160 with a buffer of 100 copies 100 and reports 160, which tells the caller it was cut. No
    // terminator is added.
    const uint32_t n = body < msg->buf_len ? body : msg->buf_len;
    memcpy(msg->msg_buf, info.body, n);
    msg->buf_len = body;
    return 0;
}

int Vessik_SMS_ReadPDUMsg(uint8_t sim, uint8_t index, Vessik_SMSRecvMsgInfoStruct *msg)
{
    // The platform takes a 16-bit size, so larger values are refused; 65536 would turn into 0 in
    // the cast below.
    if (msg == nullptr || msg->msg_buf == nullptr || msg->buf_len == 0 || msg->buf_len > 0xFFFF)
        return -1;
    return zv_sms_read_msg(sim, index, msg->msg_buf, uint16_t(msg->buf_len), ZV_SMS_FORMAT_PDU) == 0 ? 0 : -1;
}

int Vessik_SMS_DeleteMsg(uint8_t sim, uint8_t index) { return zv_sms_delete_msg(sim, index) == 0 ? 0 : -1; }

int Vessik_SMS_DeleteMsg_Ex(uint8_t sim, uint8_t index, uint8_t mode)
{
    // A mode above ZV_SMS_DELETE_ALL is passed on as 5 and not refused.
    const uint8_t m = mode <= ZV_SMS_DELETE_ALL ? mode : 5;
    return zv_sms_delete_msg_ex(sim, index, ZV_SMS_DELETE_MODE(m)) == 0 ? 0 : -1;
}

int Vessik_SMS_GetCenterAddress(uint8_t sim, char *buffer, uint32_t len)
{
    if (buffer == nullptr)
        return -1;
    // The low eight bits of the length are passed, so the platform is told of at most 255 bytes.
    return zv_sms_get_center_address(sim, buffer, uint16_t(len & 0xFF)) == 0 ? 0 : -1;
}

int Vessik_SMS_SetCenterAddress(uint8_t sim, const char *address)
{
    return zv_sms_set_center_address(sim, address) == 0 ? 0 : -1;
}

int Vessik_SMS_GetSavingLocation(uint8_t sim, Vessik_SMSMemGetInfoStruct *info)
{
    zv_sms_mem_info_s mem = {};
    zv_sms_stor_info_s stor = {};
    if (info == nullptr || zv_sms_get_storage(sim, &mem) != 0 || zv_sms_get_storage_info(sim, &stor) != 0)
        return -1;
    // The stores are filled in order and the first unknown one ends the work, so earlier entries
    // may already be written when -1 is returned.
    return fillMem(info->mem1, mem.mem1, stor) && fillMem(info->mem2, mem.mem2, stor) &&
                   fillMem(info->mem3, mem.mem3, stor)
               ? 0
               : -1;
}

int Vessik_SMS_SetSavingLocation(uint8_t sim, Vessik_SMSMemSetInfoStruct *info)
{
    if (info == nullptr)
        return -1;
    const int m1 = storeNumber(info->mem1), m2 = storeNumber(info->mem2), m3 = storeNumber(info->mem3);
    // All three names are checked before the platform is called, so one wrong name changes no
    // store.
    if (m1 < 0 || m2 < 0 || m3 < 0)
        return -1;
    return zv_sms_set_storage(sim, uint8_t(m1), uint8_t(m2), uint8_t(m3)) == 0 ? 0 : -1;
}

int Vessik_SMS_GetPDUMsgLength(const char *pdu)
{
    if (pdu == nullptr)
        return -1;
    const int hi = hexDigit(pdu[0]);
    // The second digit is read only if the first was valid, which keeps an empty string from being
    // read past its terminator.
    const int lo = hi < 0 ? -1 : hexDigit(pdu[1]);
    if (lo < 0)
        return -1;
    const int sc = hi * 16 + lo;
    // The first octet gives the length of the service centre address, which is not part of the
    // TPDU; it and the octet itself are taken off. A PDU of 56 digits starting with 07 has 28
    // octets, so the result is 28 - 7 - 1 = 20.
    return int(boundedLength(pdu, kPduText * 2) / 2) - sc - 1;
}

int Vessik_SMS_GetMsgIndex(uint8_t sim)
{
    zv_sms_mem_info_s mem = {};
    zv_sms_stor_info_s stor = {};
    if (zv_sms_get_storage(sim, &mem) != 0 || zv_sms_get_storage_info(sim, &stor) != 0)
        return -1;
    // The result is the number of messages held in the first store, not the slot of a particular
    // message.
    if (mem.mem1 == ZV_SMS_STOR_SM)
        return stor.sm_used;
    if (mem.mem1 == ZV_SMS_STOR_ME)
        return stor.me_used;
    return -1;
}

// The mode has no effect here: both send functions go through the same PDU call whatever value is
// given.
int Vessik_SMS_SetMsgMode(uint8_t mode)
{
    (void)mode;
    return 0;
}

int Vessik_SMS_SetCodeMode(uint8_t mode)
{
    (void)mode;
    return 0;
}

int Vessik_SMS_SetReceiveDealMode(uint8_t mode)
{
    (void)mode;
    return 0;
}

} // extern "C"
