/* The modem's world, messaging and calls: SMS sent and received (incoming
 * messages kept in the module-side store when the firmware chose ME storage,
 * through the modem's calls into this processor), cell-broadcast settings,
 * (voice calls and the supplementary services: world_cc.cpp).
 *
 * Incoming SMS indications carry a 256-byte block: the CFW_SMS_NODE of the
 * message (storage, status, index, type 7 for PDU), then its
 * CFW_SMS_PDU_INFO_V2. Guarded by the chip lock. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <functional>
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

namespace rpcw = ::sim::modem::rpc;
namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

constexpr uint32_t kErrInvalidParameter = 0x10000003u;
constexpr uint32_t kErrNotRegistered = 0x10080010u;
constexpr uint32_t kErrNoSim = 0x10000020u;
constexpr uint8_t kTypeError = 0xF0;

constexpr uint32_t kEvSmsSendRsp = 770;
constexpr uint32_t kEvSmsDeleteRsp = 771;
constexpr uint32_t kEvSmsInitRsp = 772;
constexpr uint32_t kEvSmsSetParamRsp = 773;
constexpr uint32_t kEvSmsStorageInfoRsp = 776;
constexpr uint8_t kSmsTypePdu = 7;
constexpr uint8_t kStorageUnread = 1; /* storage-form status of a new message */

uint32_t param3(unsigned sim, uint8_t type, uint16_t uti) { return CFW_EVENT_PARAM3(sim, type, uti); }

bool inService(const SimWorld *s)
{
    return s != nullptr && simReady(*s) && (s->reg == Reg::Home || s->reg == Reg::Roaming);
}

/* ---- PDUs ---- */

bool dialString(const std::string &number)
{
    const size_t start = !number.empty() && number[0] == '+' ? 1 : 0;
    if (number.size() <= start || number.size() - start > 20)
        return false;
    for (size_t i = start; i < number.size(); i++) {
        if (number[i] < '0' || number[i] > '9')
            return false;
    }
    return true;
}

/* The GSM default alphabet's code of an ASCII character, or -1. */
int gsm7(char ch)
{
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))
        return ch;
    if (ch == '@')
        return 0x00;
    if (ch == '$')
        return 0x02;
    if (ch == '_')
        return 0x11;
    if (ch == '\n' || ch == '\r')
        return ch;
    if (strchr(" !\"#%&'()*+,-./:;<=>?", ch) != nullptr && ch != 0)
        return ch;
    return -1;
}

void appendAddress(std::vector<uint8_t> &pdu, const std::string &number)
{
    const bool intl = number[0] == '+';
    const std::string digits = intl ? number.substr(1) : number;
    pdu.push_back(uint8_t(digits.size()));
    pdu.push_back(intl ? 0x91 : 0x81);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const uint8_t lo = uint8_t(digits[i] - '0');
        const uint8_t hi = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0xF;
        pdu.push_back(uint8_t(hi << 4 | lo));
    }
}

/* An SMS-DELIVER in the modem's form (service-centre address first). */
bool deliverPdu(const std::string &sender, const std::string &text, std::vector<uint8_t> &pdu)
{
    if (text.size() > 160)
        return false;
    std::vector<uint8_t> septets;
    for (char ch : text) {
        const int c = gsm7(ch);
        if (c < 0)
            return false;
        septets.push_back(uint8_t(c));
    }
    pdu = {0x07, 0x91, 0x10, 0x32, 0x54, 0x76, 0x98, 0xF0}; /* service centre +01234567890 */
    pdu.push_back(0x04);                                    /* SMS-DELIVER, no more messages */
    appendAddress(pdu, sender);
    pdu.push_back(0x00);                                            /* PID */
    pdu.push_back(0x00);                                            /* DCS: GSM 7-bit */
    const uint8_t scts[] = {0x62, 0x21, 0x41, 0x21, 0x00, 0x00, 0x00}; /* 2026-12-14 12:00:00 UTC */
    pdu.insert(pdu.end(), scts, scts + sizeof scts);
    pdu.push_back(uint8_t(septets.size()));
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t s : septets) {
        acc |= uint32_t(s) << bits;
        bits += 7;
        while (bits >= 8) {
            pdu.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0)
        pdu.push_back(uint8_t(acc));
    return true;
}

bool hexBytes(const std::string &hex, std::vector<uint8_t> &out)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v;
        if (sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1 || !isxdigit((unsigned char)hex[i]) ||
            !isxdigit((unsigned char)hex[i + 1]))
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

void sendNewSms(unsigned sim, uint8_t storage, uint16_t index, const std::vector<uint8_t> &pdu)
{
    uint8_t block[256] = {};
    CFW_SMS_NODE node{};
    node.nStorage = storage;
    node.nStatus = kStorageUnread;
    node.nConcatCurrentIndex = index;
    node.nType = kSmsTypePdu;
    CFW_SMS_PDU_INFO_V2 info{};
    info.nDataSize = uint16_t(pdu.size());
    info.nStatus = kStorageUnread;
    memcpy(info.pData, pdu.data(), pdu.size());
    memcpy(block, &node, sizeof node);
    memcpy(block + sizeof node, &info, sizeof info);
    rpcw::cfw::sendEvent_EV_CFW_NEW_SMS_IND(0, 0, param3(sim, 0, 0), block, nullptr);
}

std::string numberOf(const CFW_DIALNUMBER_V2 *n)
{
    std::string out = n->nType == 145 ? "+" : "";
    for (unsigned i = 0; i < n->nDialNumberSize && i < sizeof n->pDialNumber; i++) {
        const uint8_t b = n->pDialNumber[i];
        for (uint8_t d : {uint8_t(b & 0xF), uint8_t(b >> 4)}) {
            if (d <= 9)
                out += char('0' + d);
        }
    }
    return out;
}

/* ---- SMS handlers ---- */

#define SIM_VALUE_SETTER(call, field)                                                                                \
    cfw::calls().call = [](uint8_t v, CFW_SIM_ID sim) -> uint32_t {                                                 \
        SimWorld *s = simWorld(sim);                                                                                 \
        if (s == nullptr)                                                                                            \
            return kErrInvalidParameter;                                                                             \
        (void)v, (void)s;                                                                                            \
        field;                                                                                                       \
        return 0;                                                                                                    \
    }

struct SmsSettings {
    uint8_t option = 0, format = 0, optionMt = 0, storageMt = 1;
    CFW_SMS_PARAMETER param{};
};
SmsSettings gSms[kSims];

void installSmsHandlers()
{
    for (SmsSettings &settings : gSms)
        settings = SmsSettings{};
    cfw::calls().CFW_CfgSetNewSmsOption = [](uint8_t option, uint8_t storage, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || (storage != kSmsStorageSim && storage != kSmsStorageMe))
            return kErrInvalidParameter;
        gSms[sim].option = option;
        s->newSmsStorage = storage;
        return 0;
    };
    cfw::calls().CFW_CfgGetNewSmsOption = [](uint8_t *option, uint8_t *storage, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        *option = gSms[sim].option;
        *storage = s->newSmsStorage;
        return 0;
    };
    cfw::calls().CFW_CfgSetNewSmsOptionMT = [](uint8_t option, uint8_t storage, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        gSms[sim].optionMt = option;
        gSms[sim].storageMt = storage;
        return 0;
    };
    cfw::calls().CFW_CfgGetNewSmsOptionMT = [](uint8_t *option, uint8_t *storage, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        *option = gSms[sim].optionMt;
        *storage = gSms[sim].storageMt;
        return 0;
    };
    SIM_VALUE_SETTER(CFW_CfgSetSmsOverflowInd, );
    SIM_VALUE_SETTER(CFW_CfgSetSmsShowTextModeParam, );
    SIM_VALUE_SETTER(CFW_SendMtSmsAckPPError, );
    cfw::calls().CFW_CfgSetSmsFormat = [](uint8_t format, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr || format > 1)
            return kErrInvalidParameter;
        gSms[sim].format = format;
        return 0;
    };
    cfw::calls().CFW_CfgGetSmsFormat = [](uint8_t *format, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        *format = gSms[sim].format;
        return 0;
    };
    cfw::calls().CFW_CfgSetSmsParam = [](CFW_SMS_PARAMETER *p, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        gSms[sim].param = *p;
        const unsigned simNo = sim;
        answerLater("CFW_CfgSetSmsParam", [=] { rpcw::sendEvent(kEvSmsSetParamRsp, 0, 0, param3(simNo, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_CfgGetSmsParam = [](CFW_SMS_PARAMETER *p, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        *p = gSms[sim].param;
        return 0;
    };
    cfw::calls().CFW_CfgSetSmsStorageInfo = [](CFW_SMS_STORAGE_INFO *, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        const unsigned simNo = sim;
        answerLater("CFW_CfgSetSmsStorageInfo",
                    [=] { rpcw::sendEvent(kEvSmsStorageInfoRsp, 0, 0, param3(simNo, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_CfgGetSmsStorageInfo = [](CFW_SMS_STORAGE_INFO *info, uint16_t, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        memset(info, 0, sizeof *info);
        info->totalSlot = kSimSmsSlots; /* the SIM's own storage: nothing kept there */
        info->storageId = kSmsStorageSim;
        return 0;
    };
    auto request = [](const char *call, uint32_t id, uint16_t uti, unsigned sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        answerLater(call, [=] { rpcw::sendEvent(id, 0, 0, param3(sim, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_SmsMoInit = [request](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return request("CFW_SmsMoInit", kEvSmsInitRsp, uti, sim);
    };
    cfw::calls().CFW_SmsInitComplete = [request](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return request("CFW_SmsInitComplete", kEvSmsInitRsp, uti, sim);
    };
    cfw::calls().CFW_GetSmsSeviceMode = []() -> uint8_t { return 0; };
    cfw::calls().CFW_SmsMtSmsPPAckReq = [](CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_SetMoSmsRetryCount = [](uint8_t, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_SmsCbGetNode = [](void *, uint8_t, uint8_t, CFW_SMS_CB_MSG_NODE_T *node, CFW_SIM_ID) -> uint32_t {
        memset(node, 0, sizeof *node);
        return 1; /* no cell broadcast page kept */
    };
    cfw::calls().CFW_SmsSetClass0StorageStatus = [](bool, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_SmsGetSpecialDcsFlag = []() -> bool { return false; };

    auto send = [](const char *call, const std::string &number, const uint8_t *data, uint16_t size, uint16_t uti,
                   unsigned sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || (size != 0 && data == nullptr) || size > 176)
            return kErrInvalidParameter;
        if (!simReady(*s))
            return kErrNoSim;
        if (!inService(s))
            return kErrNotRegistered;
        {
            HostAllocScope host;
            s->sent.push_back(SentSms{number, std::vector<uint8_t>(data, data + size)});
        }
        const uint32_t reference = uint32_t(s->sent.size() & 0xFF);
        answerLater(call, [=] { rpcw::sendEvent(kEvSmsSendRsp, reference, 0, param3(sim, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_SmsSendPduMessage = [send](uint8_t *data, uint16_t size, uint16_t uti,
                                                CFW_SIM_ID sim) -> uint32_t {
        return send("CFW_SmsSendPduMessage", "", data, size, uti, sim);
    };
    cfw::calls().CFW_SmsSendMessage_V2 = [send](CFW_DIALNUMBER_V2 *number, uint8_t *data, uint16_t size,
                                                uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return send("CFW_SmsSendMessage_V2", numberOf(number), data, size, uti, sim);
    };
    cfw::calls().CFW_SmsReadMessage = [](uint8_t storage, uint8_t, uint16_t index, uint16_t uti,
                                         CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr || storage != kSmsStorageMe)
            return kErrInvalidParameter;
        const unsigned simNo = sim;
        /* ME messages live on the application processor: ask it, then answer. */
        rpcw::cfw::callAp_CFW_MeReadMessageV2(
            0, index, [=](int error, const OPAR_CFW_MeReadMessageV2 *a) {
                if (error != 0 || a == nullptr || a->nType != 0) {
                    rpcw::cfw::sendEvent_EV_CFW_SMS_READ_MESSAGE_RSP(error != 0 || a == nullptr ? 0 : a->pErrcode, 0,
                                                                    param3(simNo, kTypeError, uti), nullptr, nullptr);
                    return;
                }
                CFW_SMS_NODE_EX node{};
                node.node.nStorage = kSmsStorageMe;
                node.node.nStatus = a->pData[0];
                node.node.nConcatCurrentIndex = index;
                node.node.nType = kSmsTypePdu;
                node.info.uPDUV2.nStatus = a->pData[0];
                node.info.uPDUV2.nDataSize = sizeof node.info.uPDUV2.pData;
                memcpy(node.info.uPDUV2.pData, a->pData + 1, sizeof node.info.uPDUV2.pData);
                rpcw::cfw::sendEvent_EV_CFW_SMS_READ_MESSAGE_RSP(0, 0, param3(simNo, 0, uti), &node, nullptr);
            });
        return 0;
    };
    cfw::calls().CFW_SmsDeleteMessage = [](uint16_t index, uint8_t status, uint8_t storage, uint8_t, uint16_t uti,
                                           CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr || storage != kSmsStorageMe)
            return kErrInvalidParameter;
        const unsigned simNo = sim;
        rpcw::cfw::callAp_CFW_MeDeleteMessageV2(
            sim, index, status, [=](int error, const OPAR_CFW_MeDeleteMessageV2 *a) {
                const bool ok = error == 0 && a != nullptr && a->nType == 0;
                rpcw::sendEvent(kEvSmsDeleteRsp, index, ok ? 0 : (a != nullptr ? a->pErrcode : 0),
                                param3(simNo, ok ? 0 : kTypeError, uti));
            });
        return 0;
    };
}

} // namespace

void installSms() { installSmsHandlers(); }

bool incomingSms(unsigned sim, const std::string &sender, const std::string &textOrPdu, bool pdu)
{
    Lock lock(chipLock());
    HostAllocScope host;
    SimWorld *s = simWorld(sim);
    if (!inService(s) || !sim::modem::released())
        return false;
    std::vector<uint8_t> bytes;
    if (pdu ? !hexBytes(textOrPdu, bytes) : !dialString(sender) || !deliverPdu(sender, textOrPdu, bytes))
        return false;
    if (bytes.size() > sizeof(CFW_SMS_PDU_INFO_V2{}.pData))
        return false;
    if (s->newSmsStorage != kSmsStorageMe) {
        sim::modem::post([sim, bytes] { sendNewSms(sim, kSmsStorageSim, 0, bytes); });
        return true;
    }
    /* ME storage: the module keeps it; the indication names where. */
    uint8_t record[184] = {};
    record[0] = kStorageUnread;
    memcpy(record + 1, bytes.data(), bytes.size());
    return rpcw::cfw::callAp_CFW_MeWriteMessageV2(
        CFW_SIM_ID(sim), 0, record, 0, 0, [sim, bytes](int error, const OPAR_CFW_MeWriteMessageV2 *a) {
            if (error != 0 || a == nullptr)
                return;
            if (a->nType != 0) {
                /* The store is full: the network is told memory exceeded. */
                rpcw::sendEvent(EV_CFW_SMS_INFO_IND, 1, a->pErrcode, param3(sim, 0, 0));
                return;
            }
            sendNewSms(sim, kSmsStorageMe, uint16_t(a->pErrcode), bytes);
        });
}

} // namespace sim::modem::world
