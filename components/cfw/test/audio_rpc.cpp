/* The audio calls to the modem's DSP through the real RPC channel, answered
 * by the modem model: every stub's call and answer size and its bytes, the
 * DSP's confirmations, tone ends and coder changes coming back on "rpc",
 * and calls made before the modem is up. */
#include <string.h>

#include <vector>

#include "cfw_audio.h"
#include "cfw_world_fixture.h"

namespace {

using Message = std::vector<uint8_t>;
using cfwtest::WorldFixture;

// The vector is copied while a HostAllocScope is open, because the tests call this from inside the
// firmware run, where they open the same scope to grow their own containers.
Message lastCall()
{
    sim::HostAllocScope host;
    return sim::modem::rpc::stats().lastCall;
}

// Copies four bytes out with memcpy, so the offset needs no alignment, and reads them in host byte
// order. A message that ends before offset + 4 gives 0 instead of a read past its end; offset 4,
// for instance, needs at least 8 bytes.
uint32_t word(const Message &m, size_t offset)
{
    uint32_t v = 0;
    if (m.size() >= offset + 4)
        memcpy(&v, m.data() + offset, 4);
    return v;
}

// The 16-bit counterpart of word(), with the same 0 for a message that is too short. Offset 22
// needs 24 bytes, which is exactly the smallest call in these tests.
uint16_t half(const Message &m, size_t offset)
{
    uint16_t v = 0;
    if (m.size() >= offset + 2)
        memcpy(&v, m.data() + offset, 2);
    return v;
}

class AudioRpc : public WorldFixture {};

/* Each stub's call size and answer size (32 with a result, 24 without),
 * and the modem's answer. */
TEST_F(AudioRpc, EveryStubSendsItsSizes)
{
    AUD_DEVICE_CFG_EXT_T cfg = {1, 2, 3, 4, 5};
    AUD_LEVEL_T level = {6, 7, 8, 9, 10};
    HAL_AIF_STREAM_T stream = {0x80300000u, 640, 8000, 1, 0, 0, 0, 0};
    VOIS_AUDIO_CFG_T vois = {1, 2, 3, 4, 0, 1};
    // call is a plain function pointer, so the table's lambdas cannot capture anything and receive
    // their arguments through the void pointer.
    struct Case {
        const char *name;
        uint32_t (*call)(void *);
        uint32_t size, rspSize, result;
    };
    // Holds pointers to the locals above, which stay valid because run() returns before this
    // test's scope ends.
    struct Args {
        AUD_DEVICE_CFG_EXT_T *cfg;
        AUD_LEVEL_T *level;
        HAL_AIF_STREAM_T *stream;
        VOIS_AUDIO_CFG_T *vois;
    } args = {&cfg, &level, &stream, &vois};
    auto A = [](void *p) { return static_cast<Args *>(p); };
    // A lambda may name a variable of static storage without capturing it. This static copy of A
    // therefore lets the table's lambdas unpack their argument and still convert to function
    // pointers.
    static decltype(A) sA = A;
    // A call without parameters takes 24 bytes, and the rest is what the parameters add:
    // DM_AudStreamStart has 24 + 4 for the device + 32 for the stream + 20 for the level = 80.
    // Stubs that return nothing yield a literal 0, so their result column says nothing about the
    // modem.
    const Case cases[] = {
        {"aud_SetAudDeviceCFG", [](void *p) { aud_SetAudDeviceCFG(*sA(p)->cfg); return 0u; }, 48, 24, 0},
        {"DM_StartAudioEx", [](void *) { return DM_StartAudioEx(); }, 24, 32, 0},
        {"DM_RestartAudioEx", [](void *) { return DM_RestartAudioEx(); }, 24, 32, 0},
        {"DM_StopAudioEx", [](void *) { return DM_StopAudioEx(); }, 24, 32, 0},
        {"DM_PlayToneEx", [](void *) { return DM_PlayToneEx(3, 2, 500, 7); }, 32, 32, 0},
        {"DM_StopToneEx", [](void *) { return DM_StopToneEx(); }, 24, 32, 0},
        {"hal_zspVoiceRecordStart", [](void *) { return hal_zspVoiceRecordStart(); }, 24, 32, 0},
        {"hal_zspVoiceRecordStop", [](void *) { return hal_zspVoiceRecordStop(); }, 24, 32, 0},
        {"DM_AudStreamStart",
         [](void *p) { return DM_AudStreamStart(AUD_ITF_LOUD_SPEAKER, sA(p)->stream, sA(p)->level); }, 80, 32, 0},
        {"DM_AudStreamStop", [](void *) { return DM_AudStreamStop(AUD_ITF_LOUD_SPEAKER); }, 32, 32, 0},
        {"DM_AudSetup", [](void *p) { return DM_AudSetup(AUD_ITF_EAR_PIECE, sA(p)->level); }, 48, 32, 0},
        {"DM_AudStreamRecord",
         [](void *p) { return DM_AudStreamRecord(AUD_ITF_RECEIVER, sA(p)->stream, sA(p)->level); }, 80, 32, 0},
        {"DM_VoisSetCfg", [](void *p) { return DM_VoisSetCfg(AUD_ITF_BLUETOOTH, sA(p)->vois, *sA(p)->cfg, 1); }, 72,
         32, 0},
        {"DM_ZspMusicPlayStart", [](void *) { return DM_ZspMusicPlayStart(); }, 24, 32, 0},
        {"DM_ZspMusicPlayStop", [](void *) { return DM_ZspMusicPlayStop(); }, 24, 32, 0},
        {"aud_SetTurvelMode", [](void *) { aud_SetTurvelMode(1); return 0u; }, 32, 24, 0},
        {"hal_zspVoicePlayStart", [](void *) { return hal_zspVoicePlayStart(); }, 24, 32, 0},
        {"hal_zspVoicePlayStop", [](void *) { return hal_zspVoicePlayStop(); }, 24, 32, 0},
        {"aud_SetCalibVerifyFlag", [](void *) { aud_SetCalibVerifyFlag(1); return 0u; }, 32, 24, 0},
        {"hal_btVoiceStart", [](void *) { return hal_btVoiceStart(); }, 24, 32, 0},
        {"hal_btVoiceStop", [](void *) { return hal_btVoiceStop(); }, 24, 32, 0},
        {"hal_zspVoiceDtmfStart", [](void *) { return hal_zspVoiceDtmfStart(); }, 24, 32, 0},
        {"hal_zspVoiceDtmfStop", [](void *) { return hal_zspVoiceDtmfStop(); }, 24, 32, 0},
        {"vois_GetSampleRate", [](void *) { return vois_GetSampleRate(); }, 24, 32, 8000},
    };
    std::vector<Message> calls;
    std::vector<uint32_t> results;
    auto r = run([&] {
        for (const Case &c : cases) {
            uint32_t result = c.call(&args);
            // Opened only after the stub has returned, so the call itself runs outside the host
            // scope and just the two vectors grow inside it.
            sim::HostAllocScope host;
            results.push_back(result);
            calls.push_back(lastCall());
        }
    });
    ASSERT_TRUE(r.finished);
    // One message per case must be there before the loop below indexes calls and results by case
    // number.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        EXPECT_EQ(calls[i].size(), c.size) << c.name;
        // The size stored in the message at offset 4 must agree with the number of bytes that
        // really travelled, which the line above checks.
        EXPECT_EQ(word(calls[i], 4), c.size) << c.name;
        EXPECT_EQ(half(calls[i], 22), c.rspSize) << c.name << ": rsp_size";
        EXPECT_EQ(results[i], c.result) << c.name;
    }
    // The audio model's own count must match the table, so a stub that sent two calls or none
    // shows up even if the last message looks right.
    EXPECT_EQ(sim::modem::world::audioSnapshot().calls, std::size(cases));
}

/* The parameters as the modem finds them: scalars packed, records whole. */
TEST_F(AudioRpc, ParametersTravelInTheirLayout)
{
    Message tone, stream;
    AUD_LEVEL_T level = {5, 6, 7, 8, 9};
    HAL_AIF_STREAM_T aif = {0x80300000u, 640, 16000, 2, 1, 0, 0x1234, 0x5678};
    auto r = run([&] {
        DM_PlayToneEx(3, 2, 500, 7);
        tone = lastCall();
        DM_AudStreamStart(AUD_ITF_LOUD_SPEAKER, &aif, &level);
        stream = lastCall();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(tone.size(), 32u);
    // The two one-byte arguments 3 and 2 come first, then 500 = 0x01F4 with its low byte first as
    // F4 01, then 7 as 07 00, and two zero bytes that fill the block up to 8.
    const uint8_t toneBytes[] = {0x03, 0x02, 0xF4, 0x01, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(tone.data() + 24, toneBytes, 8), 0);
    ASSERT_EQ(stream.size(), 80u);
    EXPECT_EQ(word(stream, 24), uint32_t(AUD_ITF_LOUD_SPEAKER));
    EXPECT_EQ(word(stream, 28), 0x80300000u) << "startAddress";
    // The stream record starts at 28, after the four-byte device. Its length sits at 28 + 4 = 32
    // and the rate at 36, so two bytes of padding lie between them. The record's 32 bytes end at
    // 60, where the level record begins.
    EXPECT_EQ(half(stream, 32), 640u) << "length, padded to 32 bits";
    EXPECT_EQ(word(stream, 36), 16000u) << "sampleRate";
    EXPECT_EQ(word(stream, 56), 0x5678u) << "endHandler";
    EXPECT_EQ(word(stream, 60), 5u) << "spkLevel";
    EXPECT_EQ(word(stream, 76), 9u) << "appMode";
    // Taken after the run. The stream was never stopped, so it still counts as playing, and the
    // tone's values remain from the earlier call.
    sim::modem::world::AudioState dsp = sim::modem::world::audioSnapshot();
    EXPECT_EQ(dsp.toneType, 3);
    EXPECT_EQ(dsp.toneDurationMs, 500);
    EXPECT_EQ(dsp.lastStreamLength, 640u);
    EXPECT_EQ(dsp.lastStreamRate, 16000u);
    EXPECT_EQ(dsp.lastSpkLevel, 5u);
    EXPECT_TRUE(dsp.streamPlaying);
}

/* What the DSP calls back: the confirmation each request waits for, the end
 * of a tone once it has played (not for a stopped one), a coder change. */
TEST_F(AudioRpc, TheModemCallsBack)
{
    struct Case {
        const char *name;
        uint32_t (*call)();
        AUD_CP_STATUS_E status;
    };
    // Static, so that the captureless lambdas in the table can use these records.
    static AUD_LEVEL_T level = {1, 1, 1, 1, 0};
    static HAL_AIF_STREAM_T aif = {0x80300000u, 320, 8000, 1, 0, 0, 0, 0};
    static VOIS_AUDIO_CFG_T vois = {1, 1, 1, 1, 0, 0};
    const Case cases[] = {
        {"voice setup", [] { return DM_VoisSetCfg(AUD_ITF_RECEIVER, &vois, AUD_DEVICE_CFG_EXT_T{}, 0); },
         VOIS_SETUP_DONE},
        {"setup", [] { return DM_AudSetup(AUD_ITF_RECEIVER, &level); }, AUD_CODEC_SETUP_DONE},
        {"voice start", [] { return DM_StartAudioEx(); }, CODEC_VOIS_START_DONE},
        {"voice stop", [] { return DM_StopAudioEx(); }, CODEC_VOIS_STOP_DONE},
        {"music start", [] { return DM_ZspMusicPlayStart(); }, ZSP_START_DONE},
        {"music stop", [] { return DM_ZspMusicPlayStop(); }, ZSP_STOP_DONE},
        {"stream start", [] { return DM_AudStreamStart(AUD_ITF_RECEIVER, &aif, &level); }, CODEC_STREAM_START_DONE},
        {"stream stop", [] { return DM_AudStreamStop(AUD_ITF_RECEIVER); }, CODEC_STREAM_STOP_DONE},
        {"record", [] { return DM_AudStreamRecord(AUD_ITF_RECEIVER, &aif, &level); }, CODEC_RECORD_START_DONE},
    };
    std::vector<int> statuses;
    // The counters start at 9, a value no check below expects, so a step that was never reached
    // cannot pass.
    uint32_t endsBefore = 9, endsAfterStop = 9, endsAfterPlay = 9, coderChanges = 9, rate = 0;
    auto r = run([&] {
        for (const Case &c : cases) {
            // Puts the status back to AUD_NULL before each request, so that no case starts from
            // the status its predecessor left.
            AUD_SetCodecOpStatus(AUD_NULL);
            EXPECT_EQ(c.call(), 0u) << c.name;
            // A return of 0 only says the request was accepted. The confirmation comes back
            // separately, and this pause gives it time to arrive before the status is read.
            osiThreadSleep(20);
            sim::HostAllocScope host;
            statuses.push_back(audCpStatusLast());
        }
        endsBefore = audToneEndCount();
        DM_PlayToneEx(1, 0, 200, 5);
        // The 200 ms tone is stopped after about 50 ms. The 300 ms wait that follows runs past the
        // moment it would have ended by itself, so a second, late end would be counted too.
        osiThreadSleep(50);
        DM_StopToneEx();
        osiThreadSleep(300);
        endsAfterStop = audToneEndCount();
        DM_PlayToneEx(1, 0, 200, 5);
        // Longer than the 200 ms tone, which this time plays out and adds the second end.
        osiThreadSleep(300);
        endsAfterPlay = audToneEndCount();
        // After this change the rate must read 16000, where the stub table above gets 8000 without
        // one.
        sim::modem::world::voiceCoderChange(true);
        osiThreadSleep(20);
        coderChanges = audVoiceCoderChangeCount();
        rate = vois_GetSampleRate();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(statuses.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(statuses[i], cases[i].status) << cases[i].name;
    EXPECT_EQ(endsBefore, 0u);
    /* A stopped tone ends once, through the same callback as one that ran
     * out (the audio device's stop waits for it), and not again later. */
    EXPECT_EQ(endsAfterStop, 1u);
    EXPECT_EQ(endsAfterPlay, 2u);
    EXPECT_EQ(coderChanges, 1u);
    EXPECT_EQ(rate, 16000u);
}

/* Before the modem is up nothing is sent: the sample rate reads 1, every
 * request answers 1 (refused), never the 0 of an accepted one. */
TEST_F(AudioRpc, CallsBeforeTheModemIsUpAreRefused)
{
    uint32_t rate = 0, start = 0, tone = 0;
    uint32_t callsBefore = 0, callsAfter = 1;
    // Does not use the fixture's run(), because that announces the modem before the body starts.
    // Here the modem is started and the channel opened but the announcement is left out, so the
    // refusals are not due to a missing channel.
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        gCfwRpcChannel = rpcChannelOpen();
        ASSERT_NE(gCfwRpcChannel, nullptr);
        // The count is compared before and after the three requests rather than with zero, so
        // calls made during start-up would not matter.
        callsBefore = sim::modem::rpc::stats().calls;
        rate = vois_GetSampleRate();
        start = DM_StartAudioEx();
        tone = DM_PlayToneEx(3, 2, 500, 7);
        callsAfter = sim::modem::rpc::stats().calls;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rate, 1u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(tone, 1u);
    EXPECT_EQ(callsAfter, callsBefore) << "nothing reached the modem";
}

} // namespace
