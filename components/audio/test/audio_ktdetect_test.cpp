/* Key-tone detection against DTMF keys and tones made by sox (an
 * independent generator): each key held 100 ms and followed by silence is
 * reported once; speech-like noise, silence and short bursts are not. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "audio_ktdetect.h"
#include "sim_harness.h"
#include "sim_test_peers.h"

namespace {

using Pcm = std::vector<int16_t>;

std::vector<uint32_t> *gKeys;

void onKey(const osiEvent_t *event)
{
    sim::HostAllocScope host;
    EXPECT_EQ(event->id, uint32_t(AU_KTDETECT_EVENT_ID));
    gKeys->push_back(event->param1);
}

/* Raw 16-bit mono PCM at 8000 Hz from a sox synth command line. */
Pcm soxPcm(const std::string &synth)
{
    std::string cmd = "sox -n -r 8000 -b 16 -e signed-integer -t raw - " + synth + " 2>/dev/null";
    Pcm out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    int16_t s;
    while (fread(&s, 2, 1, p) == 1)
        out.push_back(s);
    pclose(p);
    return out;
}

/* The key codes reported for `pcm` fed in pieces of 160 samples. */
std::vector<uint32_t> detect(const Pcm &pcm)
{
    std::vector<uint32_t> keys;
    gKeys = &keys;
    sim::runFirmware([&] {
        auKTDetectResetState();
        auKTDetectSetHoldTable(nullptr);
        auSetKtdetectCB(onKey);
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160)
            auToneDetPushVoiceData(pcm.data() + at, 160);
    });
    gKeys = nullptr;
    return keys;
}

void requireSox()
{
    if (system("command -v sox >/dev/null 2>&1") != 0)
        SIM_PEER_MISSING("no sox on this machine");
}

/* A key's two sines for `seconds`, with silence before and after. */
std::string key(double row, double col, double seconds)
{
    char buf[160];
    snprintf(buf, sizeof(buf), "synth %.3f sine %g sine %g remix 1,2 gain -3 pad 0.1 0.2", seconds, row, col);
    return buf;
}

TEST(KeyToneDetect, EveryDtmfKeyOnceFromSox)
{
    requireSox();
    const double rows[] = {697, 770, 852, 941};
    const double cols[] = {1209, 1336, 1477, 1633};
    const char keys[] = "123A456B789C*0#D";
    for (int i = 0; i < 16; i++) {
        char c = keys[i];
        uint32_t code = c >= '0' && c <= '9' ? uint32_t(c - '0') : c == '*' ? 10 : c == '#' ? 11 : uint32_t(12 + c - 'A');
        EXPECT_EQ(detect(soxPcm(key(rows[i / 4], cols[i % 4], 0.1))), std::vector<uint32_t>{code}) << c;
    }
}

TEST(KeyToneDetect, TonesNoiseAndShortBursts)
{
    requireSox();
    const struct {
        const char *synth;
        std::vector<uint32_t> keys;
    } cases[] = {
        /* The signalling tones: 'E' 1400 Hz, 'F' 2300 Hz, 'G' 1000 Hz. */
        {"synth 0.1 sine 1400 gain -3 pad 0.1 0.2", {16}},
        {"synth 0.1 sine 2300 gain -3 pad 0.1 0.2", {17}},
        /* At phase 0 a quarter of 1000 Hz samples is 0, which the quiet
         * test counts as silence: a phase that never hits 0. */
        {"synth 0.1 sine 1000 0 6.25 gain -3 pad 0.1 0.2", {18}},
        /* Noise is no key; nor is silence. */
        {"synth 1 pinknoise gain -6", {}},
        {"synth 1 sine 0 gain -100", {}},
        /* A 20 ms burst is too short to be held. */
        {"synth 0.02 sine 697 sine 1209 remix 1,2 gain -3 pad 0.1 0.2", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detect(soxPcm(c.synth)), c.keys) << c.synth;
    /* Two keys apart: concatenated from two sox runs. */
    Pcm five = soxPcm(key(770, 1336, 0.1));
    Pcm nine = soxPcm(key(852, 1477, 0.1));
    five.insert(five.end(), nine.begin(), nine.end());
    EXPECT_EQ(detect(five), (std::vector<uint32_t>{5, 9}));
}

std::string *gAsked;
int gSpyId;

int spyToneId(char c)
{
    sim::HostAllocScope host;
    gAsked->push_back(c);
    return gSpyId;
}

/* The hold count a held key must reach is found through the tone id the
 * registered numbering gives (the open API's, once it starts): an id whose
 * count is out of reach, or no id, reports nothing. */
TEST(KeyToneDetect, HoldCountsGoByTheRegisteredToneIds)
{
    requireSox();
    const Pcm five = soxPcm(key(770, 1336, 0.1));
    static const uint32_t kHold[AU_KTDETECT_KEY_COUNT] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 1000};
    const struct {
        int id;
        std::vector<uint32_t> keys;
    } cases[] = {{5, {5}}, {18, {}}, {-1, {}}, {int(AU_KTDETECT_KEY_COUNT), {}}};
    for (const auto &c : cases) {
        std::string asked;
        std::vector<uint32_t> keys;
        gAsked = &asked;
        gSpyId = c.id;
        gKeys = &keys;
        sim::runFirmware([&] {
            auKTDetectResetState();
            auKTDetectSetHoldTable(kHold);
            auKTDetectSetToneIdFn(spyToneId);
            auSetKtdetectCB(onKey);
            for (size_t at = 0; at + 160 <= five.size(); at += 160)
                auToneDetPushVoiceData(five.data() + at, 160);
            auKTDetectSetToneIdFn(nullptr);
            auKTDetectSetHoldTable(nullptr);
        });
        gKeys = nullptr;
        EXPECT_EQ(asked, "5") << "the held key's tone id, asked once, id " << c.id;
        EXPECT_EQ(keys, c.keys) << "id " << c.id;
    }
}

/* The analysis steps on their own. */
TEST(KeyToneDetect, WindowChecks)
{
    Pcm quiet(205, 100);
    Pcm loud(205, 3000);
    sim::runFirmware([&] {
        EXPECT_FALSE(dtmf_validframe_check(quiet.data(), 205));
        EXPECT_TRUE(dtmf_validframe_check(loud.data(), 205));
        EXPECT_FALSE(dtmf_calc_magnitude(loud.data(), 127, 0));
        EXPECT_FALSE(dtmf_calc_magnitude(loud.data(), 205, 2));
        EXPECT_EQ(dtmf_check_character(loud.data(), 100, 0), AU_KT_SHORT_ROW);
        EXPECT_EQ(tone_check_character(loud.data(), 100), 0);
    });
}

} // namespace
