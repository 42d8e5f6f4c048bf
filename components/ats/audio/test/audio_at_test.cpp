// The audio calibration commands and +AUDCH typed on UART1 and answered
// through the real engine and the modem model: test and read forms, ranges
// checked after the cut to 8 bits, the modem's answer code and text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "ats_audio.h"
#include "hal_shmem.h"
#include "sim_modem_world.h"

namespace {

using namespace attest;
namespace cfw = ::sim::modem::rpc::cfw;

struct CodecCall {
    uint8_t mode, path, ctrl;
    std::string param;
};
std::vector<CodecCall> gCodecCalls;
uint8_t gAnswerCode = 0;
const char *gAnswerText = nullptr;

// The audio device starts with the modem's power-on: its shared region.
const halShmemRegion_t kRegions[] = {
    {"audio_sm", 0x80030000u, 0x5000u, 0},
};

class AudioAt : public ModemWorldAt {
protected:
    void SetUp() override
    {
        ModemWorldAt::SetUp();

        // These globals outlive the fixture object, so each test clears what the one before it
        // left.
        gCodecCalls.clear();
        gAnswerCode = 0;
        gAnswerText = nullptr;
        cfw::calls().CSW_SetAudioCodecCalibParam = [](uint8_t *code, uint8_t *hasMsg, uint8_t *msg, uint8_t mode,
                                                      uint8_t path, uint8_t ctrl, uint8_t *param,
                                                      uint16_t len) -> uint32_t {
            // The record's string and the vector's growth allocate here, inside the firmware run,
            // but are read after it ends; they are made in the host's scope.
            sim::HostAllocScope host;
            gCodecCalls.push_back({mode, path, ctrl, std::string(reinterpret_cast<char *>(param), len)});
            *code = gAnswerCode;
            *hasMsg = gAnswerText != nullptr;
            if (gAnswerText != nullptr)
                strcpy(reinterpret_cast<char *>(msg), gAnswerText);
            return 0;
        };
    }
    // Replaces the base start so that the region table is in place after the modem start and
    // before UART1 opens.
    void start() override
    {
        startSettingsAndModem();
        gMemIndexListAddress = kRegions;
        gMemIndexListCount = 1;
        // A fatal assertion inside a helper leaves only that helper, so each step is checked
        // before the next.
        if (HasFatalFailure())
            return;
        openUart1Channel();
        if (HasFatalFailure())
            return;
        startNetworkAndAnnounce();
        if (HasFatalFailure())
            return;
        settleWithoutEcho();
    }
};

TEST_F(AudioAt, CalibrationCommandsCheckAndPassOn)
{
    // Values are refused just past the printed range: mode 6 with 0-5 gives 53. 70000 passes in
    // +CAIET, whose test form prints no range for that place.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"AT+CACCP=?", okAfter("+CACCP: (0-6),(0-5),(0-7),")},
        {"AT+CACCP?", cme(52)},
        {"AT+CACCP", cme(52)},
        {"AT+CAVQE=?", okAfter("+CAVQE: (0-5),(0-5),(0-17),")},
        {"AT+CAVQE=5,5,17,\"0A1B\"", line("OK")},
        {"AT+CAVQE=6,0,0,\"0A1B\"", cme(53)},
        {"AT+CAPRE=?", okAfter("+CAPRE: (0-5),(0-5),(0-5),")},
        {"AT+CAPOST=5,5,6,\"00\"", cme(53)},
        {"AT+CANXP=?", okAfter("+CANXP: (0-5),(0-5),(0-7),")},
        {"AT+CAWTF=?", okAfter("+CAWTF: (0),(0),")},
        {"AT+CAWTF=0,1,\"00\"", cme(53)},
        {"AT+CAWTF=0,0,\"00\"", line("OK")},
        {"AT+CAIET=?", okAfter("+CAIET: (0),(0-1),,,")},
        {"AT+CAIET=0,1,70000,2,\"00\"", line("OK")},
        {"AT+CADTF=0,2,\"00\"", cme(53)},
        {"AT+CAVCT=?", okAfter("+CAVCT: (0),(0),")},
        {"AT+CACCP=1,2,3", cme(53)},
        {"AT+CACCP=1,2,3,4,\"x\"", cme(53)},
    };
    std::vector<std::string> got;
    auto r = run([&] {
        for (const auto &row : rows)
            got.push_back(exchange(row.first));
    });
    // An unfinished run may leave fewer answers than rows; stopping here keeps got[i] within
    // bounds.
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].second) << rows[i].first;
}

TEST_F(AudioAt, CodecAnswersAndTheEightBitCut)
{
    std::string passed, refused, texted;
    auto r = run([&] {
        // 262 is 256 + 6, so the cut to 8 bits leaves 6, the highest mode allowed.
        passed = exchange("AT+CACCP=262,0,0,\"A0B1\"");
        gAnswerCode = 3;
        refused = exchange("AT+CACCP=1,2,3,\"C2\"");
        gAnswerCode = 0;
        gAnswerText = "000102";
        texted = exchange("AT+CACCP=0,1,3,\"\"");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(passed, line("OK"));
    EXPECT_EQ(refused, line("ERROR 3") + cme(53));
    EXPECT_EQ(texted, okAfter("000102"));
    // The refused command counts too: its code 3 came from the modem, after the engine had passed
    // it on.
    ASSERT_EQ(gCodecCalls.size(), 3u);
    EXPECT_EQ(gCodecCalls[0].mode, 6);
    EXPECT_EQ(gCodecCalls[0].param, "A0B1");
    EXPECT_EQ(gCodecCalls[1].ctrl, 3);
    EXPECT_EQ(gCodecCalls[2].path, 1);
}

TEST_F(AudioAt, AudioPathChecksItsValues)
{
    // 2,2 fails on its second value, as the list skips 2. The closing read gives 0,0, so the
    // refused commands changed nothing.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"AT+AUDCH=?", okAfter("+AUDCH: (0-2),(0,1,3,4)")},
        {"AT+AUDCH=2,2", cme(53)},
        {"AT+AUDCH=3", cme(53)},
        {"AT+AUDCH=1,2,3", cme(53)},
        {"AT+AUDCH", cme(4)},
        {"AT+AUDCH?", okAfter("+AUDCH: 0,0")},
    };
    std::vector<std::string> got;
    auto r = run([&] {
        for (const auto &row : rows)
            got.push_back(exchange(row.first));
    });
    ASSERT_TRUE(r.finished) << r.panicked << " " << r.timedOut << " " << std::hex << r.panicCaller;
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].second) << rows[i].first;
}

} // namespace
