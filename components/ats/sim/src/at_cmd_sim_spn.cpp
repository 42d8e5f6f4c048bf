// The service provider name (+ZSPN): EF SPN read from the card (its display
// condition and the name up to the first 0xFF), and in the execute form the
// registered operator's names and number beside it.
//
// A UCS-2 name (the three codings of TS 102 221 annex A) is shown as hex of
// its 16-bit characters; a coding that does not fit its field is an error,
// never a name read past the file.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'P')

#include <stdio.h>
#include <string.h>

#include "at_sim_internal.h"
#include "ats_sim.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"

using namespace atsim;

namespace {

constexpr uint16_t kEfSpn = 0x6F46;
constexpr uint8_t kSpnBytes = 17; // the display condition and 16 name bytes
constexpr size_t kNameBytes = 16;
constexpr size_t kUcs2Chars = 9;
constexpr int kCmeNotFound = 23;
constexpr size_t kOperatorNameMax = 32;

uint32_t callReadSpn(uint16_t uti, zv_at_cmd_t *cmd)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    const uint32_t id = CFW_GetStackSimFileID(kEfSpn, 0, sim);
    if (id > 0xFF)
        return 0x10000004u; // no such file on this card
    return CFW_SimReadBinary(uint8_t(id), 0, kSpnBytes, uti, sim);
}

} // namespace

extern "C" {

// A UCS-2 name in one of the three codings into big-endian 16-bit characters
// (at most 9); false for another tag or a count that does not fit.
bool converUCS2toStandard(uint8_t *dest, uint16_t *length, const uint8_t *src, uint16_t size)
{
    if (size == 0)
        return false;
    size_t out = 0;
    auto put = [&](uint16_t c) {
        dest[out++] = uint8_t(c >> 8);
        dest[out++] = uint8_t(c);
    };
    if (src[0] == 0x80) {
        const size_t n = size - 1u;
        if (n > 2 * kUcs2Chars)
            return false;
        memcpy(dest, src + 1, n);
        *length = uint16_t(n & ~size_t(1));
        return true;
    }
    if (src[0] != 0x81 && src[0] != 0x82)
        return false;
    const bool two = src[0] == 0x82;
    const size_t head = two ? 4 : 3;
    if (size < head)
        return false;
    const size_t count = src[1];
    if (count > kUcs2Chars || head + count > size)
        return false;
    const uint16_t base = two ? uint16_t(src[2] << 8 | src[3]) : uint16_t(src[2] << 7);
    for (size_t i = 0; i < count; i++) {
        const uint8_t b = src[head + i];
        put((b & 0x80) == 0 ? uint16_t(b) : uint16_t(base + (b & 0x7F)));
    }
    *length = uint16_t(out);
    return true;
}

} // extern "C"

namespace {

bool isRegistered(uint8_t sim)
{
    auto registeredStatus = [](uint8_t s) { return s != 0 && s != 2 && s != 3 && s != 4; };
    CFW_NW_STATUS_INFO st = {};
    if (CFW_NwGetStatus(&st, CFW_SIM_ID(sim)) == 0 && registeredStatus(st.nStatus))
        return true;
    st = {};
    return CFW_GprsGetstatus(&st, CFW_SIM_ID(sim)) == 0 && registeredStatus(st.nStatus);
}

// A text as the hex of its characters in UCS-2 (the operator names beside a
// UCS-2 SPN).
void textToUcs2Hex(const char *text, char *out, size_t outSize)
{
    size_t o = 0;
    out[0] = 0;
    for (size_t i = 0; text[i] != 0 && o + 5 < outSize; i++, o += 4)
        snprintf(out + o, outSize - o, "00%02X", unsigned(uint8_t(text[i])));
}

void nameOf(const uint8_t *name, char *out)
{
    size_t n = 0;
    if (name != nullptr) {
        while (n < kOperatorNameMax && name[n] != 0)
            n++;
        memcpy(out, name, n);
    }
    out[n] = 0;
}

void zspnRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    const uint8_t *data = answerBlock(event);
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeExecFailed);
    const size_t len = ev->nParam2 >> 16;
    if (data == nullptr || len == 0)
        return cme(cmd, kCmeNotFound);
    // The name: bytes 1..16 up to the first 0xFF, never past the answer.
    const uint8_t display = data[0] & 1;
    size_t nameLen = 0;
    while (nameLen < kNameBytes && 1 + nameLen < len && data[1 + nameLen] != 0xFF)
        nameLen++;
    const bool ucs2 = nameLen > 0 && (data[1] & 0x80) != 0;
    char name[2 * 2 * kUcs2Chars + 1] = "";
    if (ucs2) {
        uint8_t chars[2 * kUcs2Chars];
        uint16_t n = 0;
        if (!converUCS2toStandard(chars, &n, data + 1, uint16_t(nameLen)) ||
            !atSimBytesToHex(chars, n, name, sizeof name)) {
            OSI_LOGI("convert FALSE!");
            return cme(cmd, kCmeExecFailed);
        }
    } else {
        memcpy(name, data + 1, nameLen);
        name[nameLen] = 0;
    }
    char line[360]; // room for both names as UCS-2 hex, the SPN and the number
    if (cmd->type == AT_CMD_READ) {
        snprintf(line, sizeof line, "+ZSPN: \"%s\",%u", name, unsigned(display));
        return reply(cmd, line);
    }
    const uint8_t sim = simOf(cmd);
    if (!isRegistered(sim))
        return cme(cmd, kCmeNotAllowed);
    uint8_t id[6] = {}, mode = 0;
    uint8_t *mLong = nullptr, *mShort = nullptr;
    if (CFW_NwGetCurrentOperator(id, &mode, CFW_SIM_ID(sim)) != 0 || CFW_CfgNwGetOperatorName(id, &mLong, &mShort) != 0)
        return cme(cmd, kCmeExecFailed);
    char longName[kOperatorNameMax + 1], shortName[kOperatorNameMax + 1];
    nameOf(mLong, longName);
    nameOf(mShort, shortName);
    char digits[7] = "";
    for (size_t i = 0; i < 6 && id[i] <= 9; i++) {
        digits[i] = char('0' + id[i]);
        digits[i + 1] = 0;
    }
    if (ucs2) {
        char longHex[4 * kOperatorNameMax + 1], shortHex[4 * kOperatorNameMax + 1];
        textToUcs2Hex(longName, longHex, sizeof longHex);
        textToUcs2Hex(shortName, shortHex, sizeof shortHex);
        snprintf(line, sizeof line, "+ZSPN: \"%s\",\"%s\",\"%s\",%d,\"%s\"", longHex, shortHex, name, 1, digits);
    } else {
        snprintf(line, sizeof line, "+ZSPN: \"%s\",\"%s\",\"%s\",%d,\"%s\"", longName, shortName, name, 0, digits);
    }
    reply(cmd, line);
}

} // namespace

extern "C" void atCmdHandleZSPN(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_READ && cmd->type != AT_CMD_EXE)
        return cme(cmd, kCmeNotSupported);
    askCard(cmd, zspnRsp, callReadSpn);
}
