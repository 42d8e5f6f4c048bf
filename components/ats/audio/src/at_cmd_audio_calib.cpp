/* The audio calibration commands: each checks its parameters, hands them to
 * one synchronous modem call and turns the answer into an information text
 * and a final result. The calibration texts are the modem's and opaque
 * here. Also +AUDCH, the audio path. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'A', 'U')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ats_audio.h"
#include "audio_device.h"
#include "cfw_rpc_api.h"

namespace {

// Serves the calibration commands from a table: each entry point passes its own row to
// handleCalib, which does the parsing, buffer handling and replies, and callModem picks the modem
// function the row names. A new command of the same shape therefore needs a row, a Call value with
// its case, and an entry point. The audio path command stands apart, with its own parsing and
// direct calls to the audio device. No state is kept here between commands.
constexpr int kCmeNotAllowed = 3;
constexpr int kCmeNotSupported = 4;
constexpr int kCmeReadExec = 52;
constexpr int kCmeBadParam = 53;
constexpr size_t kResultMsgSize = 900;
constexpr size_t kOutSize = 1024;

/* The shape of one calibration command: its numeric parameters with their
 * upper bounds (the first of +CAIET's 16-bit pair marks them), the test
 * text and the modem call. */
enum class Call { Codec, Vqe, Pre, Post, Nxp, WriteFlash, ExportImport, DumpPcm, Version };

struct Calib {
    const char *test;
    Call call;
    uint8_t numbers;   /* numeric parameters before the text */
    uint32_t max[4];   /* their ranges (0..max); a 16-bit field: 0xFFFF */
    bool wide[4];      /* read as 16 bits rather than 8 */
};

// Three numbers and then the text, so the command takes exactly four parameters. The test string
// repeats the bounds by hand and must be changed along with them.
const Calib kCaccp = {"+CACCP: (0-6),(0-5),(0-7),", Call::Codec, 3, {6, 5, 7}, {}};
const Calib kCavqe = {"+CAVQE: (0-5),(0-5),(0-17),", Call::Vqe, 3, {5, 5, 17}, {}};
const Calib kCapre = {"+CAPRE: (0-5),(0-5),(0-5),", Call::Pre, 3, {5, 5, 5}, {}};
const Calib kCapost = {"+CAPOST: (0-5),(0-5),(0-5),", Call::Post, 3, {5, 5, 5}, {}};
const Calib kCanxp = {"+CANXP: (0-5),(0-5),(0-7),", Call::Nxp, 3, {5, 5, 7}, {}};
// A bound of 0 leaves 0 as the one value that passes the range check.
const Calib kCawtf = {"+CAWTF: (0),(0),", Call::WriteFlash, 2, {0, 0}, {}};
// The only row with 16-bit fields. Their bound of 0xFFFF equals the cut width, so the range check
// refuses nothing there.
const Calib kCaiet = {"+CAIET: (0),(0-1),,,", Call::ExportImport, 4, {0, 1, 0xFFFF, 0xFFFF}, {false, false, true, true}};
const Calib kCadtf = {"+CADTF: (0),(0-1),", Call::DumpPcm, 2, {0, 1}, {}};
const Calib kCavct = {"+CAVCT: (0),(0),", Call::Version, 2, {0, 0}, {}};

// The row's call decides how many entries of n are used. The caller zeroes the array, so reading
// n[2] is defined even for commands with two numbers.
uint32_t callModem(const Calib &c, uint8_t *code, uint8_t *hasMsg, uint8_t *msg, const uint32_t *n, uint8_t *text,
                   uint16_t len)
{
    uint8_t a = uint8_t(n[0]), b = uint8_t(n[1]), x = uint8_t(n[2]);
    switch (c.call) {
    case Call::Codec:
        return CSW_SetAudioCodecCalibParam(code, hasMsg, msg, a, b, x, text, len);
    case Call::Vqe:
        return CSW_SetAudioZspVqeCalibParam(code, hasMsg, msg, a, b, x, text, len);
    case Call::Pre:
        return CSW_SetAudioZspPreProcessCalibParam(code, hasMsg, msg, a, b, x, text, len);
    case Call::Post:
        return CSW_SetAudioZspPostProcessCalibParam(code, hasMsg, msg, a, b, x, text, len);
    case Call::Nxp:
        return CSW_SetAudioZspNxpCalibParam(code, hasMsg, msg, a, b, x, text, len);
    case Call::WriteFlash:
        return CSW_WriteCalibParamToFlash(code, hasMsg, msg, a, b, text, len);
    case Call::ExportImport:
        return CSW_ExportCalibOrImportCalibFlashParam(code, hasMsg, msg, a, b, uint16_t(n[2]), uint16_t(n[3]), text,
                                                      len);
    case Call::DumpPcm:
        return CSW_DumpPcmDataToTflash(code, hasMsg, msg, a, b, text, len);
    case Call::Version:
        return CSW_VersionControl(code, hasMsg, msg, a, b, text, len);
    }
    // Reached only if no case matches. The non-zero result with code still 0 makes handleCalib
    // report "ERROR 255".
    return 1;
}

// Answers every path with one final result. Test prints the row's text, set runs the modem call,
// and any other type is refused with 52.
void handleCalib(atCommand_t *cmd, const Calib &c)
{
    if (cmd->type == AT_CMD_TEST) {
        char out[kOutSize];
        snprintf(out, sizeof(out), "%s", c.test);
        atCmdRespInfoText(cmd->engine, out);
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kCmeReadExec);
    // The extra one is the text, which must be present after the numbers.
    if (cmd->param_count != c.numbers + 1)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    uint32_t n[4] = {};
    bool ok = true;
    for (uint8_t i = 0; i < c.numbers && ok; i++) {
        /* Read as unsigned and cut to the field's width before the range. */
        uint32_t v = zorv_atParamUint(cmd->params[i], &ok);
        // With +CACCP, a first value of 7 stays 7 and is refused against the bound 6, while 259 is
        // cut to 3 and accepted.
        v = c.wide[i] ? (v & 0xFFFF) : (v & 0xFF);
        ok = ok && v <= c.max[i];
        n[i] = v;
    }
    // The text is read only when all the numbers passed, so a bad number cannot be hidden by a
    // good text.
    const char *text = ok ? zorv_atParamStr(cmd->params[c.numbers], &ok) : nullptr;
    if (!ok || text == nullptr)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    size_t len = strlen(text);
    // The modem calls take the length as 16 bits; a longer text would have its length cut short by
    // the cast below.
    if (len > 0xFFFF)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    // Gives the modem call a writable buffer of its own. The extra zeroed byte keeps the copy
    // terminated, and an empty text still gets a valid one-byte block.
    auto *copy = static_cast<uint8_t *>(calloc(1, len + 1));
    // One byte more than the message size, leaving room for the terminator written before the text
    // is printed.
    auto *msg = static_cast<uint8_t *>(calloc(1, kResultMsgSize + 1));
    if (copy == nullptr || msg == nullptr) {
        free(copy);
        free(msg);
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    }
    memcpy(copy, text, len);
    uint8_t code = 0, hasMsg = 0;
    uint32_t rc = callModem(c, &code, &hasMsg, msg, n, copy, uint16_t(len));
    // The call is synchronous, so the copy is no longer needed once it returns.
    free(copy);
    // A code the modem did supply is kept even when the call failed; only a failure with code 0
    // becomes 255, so it cannot pass for success.
    if (rc != 0 && code == 0)
        code = 0xFF; /* the call itself failed: no answer to report */
    if (code == 0) {
        if (hasMsg != 0) {
            // Ends the message at the last byte of the buffer, so printing stops there even if the
            // modem filled all 900 bytes.
            msg[kResultMsgSize] = 0;
            atCmdRespInfoText(cmd->engine, reinterpret_cast<const char *>(msg));
        }
        free(msg);
        return atCmdRespOK(cmd->engine);
    }
    free(msg);
    char out[32];
    // The modem's code goes out as an information text, for example "ERROR 255", ahead of the
    // fixed final error 53.
    snprintf(out, sizeof(out), "ERROR %d", int(code));
    atCmdRespInfoText(cmd->engine, out);
    atCmdRespCmeError(cmd->engine, kCmeBadParam);
}

} // namespace

extern "C" {

void atCmdHandleCACCP(atCommand_t *cmd) { handleCalib(cmd, kCaccp); }
void atCmdHandleCAVQE(atCommand_t *cmd) { handleCalib(cmd, kCavqe); }
void atCmdHandleCAPRE(atCommand_t *cmd) { handleCalib(cmd, kCapre); }
void atCmdHandleCAPOST(atCommand_t *cmd) { handleCalib(cmd, kCapost); }
void atCmdHandleCANXP(atCommand_t *cmd) { handleCalib(cmd, kCanxp); }
void atCmdHandleCAWTF(atCommand_t *cmd) { handleCalib(cmd, kCawtf); }
void atCmdHandleCAIET(atCommand_t *cmd) { handleCalib(cmd, kCaiet); }
void atCmdHandleCADTF(atCommand_t *cmd) { handleCalib(cmd, kCadtf); }
void atCmdHandleCAVCT(atCommand_t *cmd) { handleCalib(cmd, kCavct); }

// Reads back or sets the output and input of the audio device. In a set the input is optional, and
// leaving it out keeps the current one.
void atCmdHandleAUDCH(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST) {
        atCmdRespInfoText(cmd->engine, "+AUDCH: (0-2),(0,1,3,4)");
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->type == AT_CMD_READ) {
        char out[32];
        snprintf(out, sizeof(out), "+AUDCH: %d,%d", int(audevGetOutput()), int(audevGetInput()));
        atCmdRespInfoText(cmd->engine, out);
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kCmeNotSupported);
    if (GetPlayAudioStatus() == 1 || GetRecorderAudioStatus() == 1)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    if (cmd->param_count == 0 || cmd->param_count > 2)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    // The inputs have a gap at 2, so they are checked against a list, while the outputs 0 to 2
    // form a plain range.
    static const uint32_t kInputs[] = {0, 1, 3, 4};
    bool ok = true;
    uint32_t out = zorv_atParamUintInRange(cmd->params[0], 0, 2, &ok);
    uint32_t in = 0;
    if (ok && cmd->param_count == 2)
        in = zorv_atParamUintInList(cmd->params[1], kInputs, 4, &ok);
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    // The output is set first, and if the device refuses it the input is not tried. A refusal by
    // the device answers 3, unlike a bad parameter, which answers 53.
    if (!audevSetOutput(audevOutput_t(out)) ||
        (cmd->param_count == 2 && !audevSetInput(audevInput_t(in))))
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    atCmdRespOK(cmd->engine);
}

} // extern "C"
