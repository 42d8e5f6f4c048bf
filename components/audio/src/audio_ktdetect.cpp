/* Key-tone detection over the call downlink: Goertzel filters on a sliding
 * 205-sample window at 8000 Hz, validation and debounce. Runs on the audio
 * device's "audio" thread with the device lock held (the ring service
 * calls it), so its state needs no lock of its own. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'K', 'T')

#include "audio_ktdetect.h"

#include <math.h>
#include <string.h>

#include "audio_device.h"

namespace audio {
namespace {

// Turns downlink PCM into key events. Each pushed piece joins the window, the window is classified
// as one key character or a rejection code, and the debounce counts the windows that gave the same
// key. A key is reported when it ends, in silence or by changing to another key, and only if it
// was held long enough. Window, count and the last DTMF magnitudes live in one global detector, so
// there is a single detection at a time. auKTDetectInit hooks the push function to the device,
// which then drives everything else.
constexpr unsigned kWindow = AU_KTDETECT_WINDOW;
constexpr unsigned kMaxPiece = 160;
constexpr int16_t kQuietAmplitude = 128; /* dtmfValid */
// Compared with squared magnitudes, so it grows with the square of both amplitude and length: a
// sine of amplitude A on the filter's frequency gives about (A * 205 / 2)^2, which passes 1e11
// from A of roughly 3100.
constexpr float kMagnitudeThr = 1e11f;
// A power ratio of about 7 dB, applied to rows as well as columns.
constexpr float kColThreshold = 5.1f;
// State of firstDtmf while a new key may be counted; after a change of key it is 0 until the next
// quiet window arms it again.
constexpr char kArmed = 'X';
constexpr char kNoneHeld = 'Y';
constexpr unsigned kMinLen = 128;

/* 2·cos(2π·f/8000) of a frequency. */
constexpr float kPi = 3.14159265358979f;
float goertzelCoeff(float hz) { return 2.0f * cosf(2.0f * kPi * hz / 8000.0f); }

struct Coefficients {
    float dtmf[8], second[8], pitch[4], tone[3], extra[2], toneHarmonic[3];
};

Coefficients gCoefficients;
bool gCoefficientsReady = false;

/* Filled on first use (the analysis runs on one thread only). */
const Coefficients &coefficients()
{
    if (gCoefficientsReady)
        return gCoefficients;
    Coefficients &c = gCoefficients;
    const float dtmfHz[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    const float pitchHz[4] = {200, 250, 300, 350};
    const float toneHz[3] = {1400, 2300, 1000};
    const float extraHz[2] = {2200, 2400};
    // Overtones in the order of toneHz: twice 1400, twice 2300 and three times 1000. 4600 Hz lies
    // above half the sample rate and folds back to 8000 - 4600 = 3400.
    const float harmonicHz[3] = {2800, 3400, 3000};
    for (int i = 0; i < 8; i++) {
        c.dtmf[i] = goertzelCoeff(dtmfHz[i]);
        c.second[i] = goertzelCoeff(2 * dtmfHz[i]);
    }
    for (int i = 0; i < 4; i++)
        c.pitch[i] = goertzelCoeff(pitchHz[i]);
    for (int i = 0; i < 3; i++) {
        c.tone[i] = goertzelCoeff(toneHz[i]);
        c.toneHarmonic[i] = goertzelCoeff(harmonicHz[i]);
    }
    for (int i = 0; i < 2; i++)
        c.extra[i] = goertzelCoeff(extraHz[i]);
    // Set last, once the whole table is filled.
    gCoefficientsReady = true;
    return c;
}

const char kDtmfValue[] = "123A456B789C*0#D";
// Least number of windows per key, indexed by tone id and not by key code.
const uint32_t kDefaultHold[AU_KTDETECT_KEY_COUNT] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0};

struct Detector {
    auKtdetectCB_t callback = nullptr;
    int16_t buffer[kWindow] = {};
    uint16_t bufferDataLen = 0;
    // Borrowed pointer: a table given by the caller must stay valid while it is in use.
    const uint32_t *hold = kDefaultHold;
    auKtToneIdFn_t toneIdOf = nullptr;
    char firstDtmf = kArmed;
    char hisDtmf = kNoneHeld;
    uint32_t dtmfHold = 0;
    // Allows one report per burst of sound: cleared by a report on a key change, set again by a
    // quiet window.
    uint8_t dtFlag = 1;
    uint32_t frameCount = 0;
    float magnitude[8] = {};
};

Detector gDetector;

// Runs the two-term recurrence over the window and returns the squared magnitude at one frequency,
// without a square root; the thresholds and ratios here are therefore all ratios of power.
float goertzel(const int16_t *x, unsigned len, float c)
{
    float s = 0, s1 = 0, s2 = 0;
    for (unsigned i = 0; i < len; i++) {
        s = float(x[i]) + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    /* s: the last value, s2: the one before. */
    return s2 * s2 + s * (s - c * s2);
}

/* The key code of a character: '0'..'9' 0..9, '*' 10, '#' 11, 'A'..'D'
 * 12..15, 'E'..'G' 16..18 (call control's numbering); -1 otherwise. */
int keyCode(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    if (c >= 'A' && c <= 'D')
        return 12 + (c - 'A');
    if (c >= 'E' && c <= 'G')
        return 16 + (c - 'E');
    return -1;
}

/* The tone id of the hold table: '0'..'9' 0..9, 'A'..'D' 10..13, '#' 14,
 * '*' 15, 'E'..'G' 16..18. */
int toneId(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'D')
        return 10 + (c - 'A');
    if (c == '#')
        return 14;
    if (c == '*')
        return 15;
    if (c >= 'E' && c <= 'G')
        return 16 + (c - 'E');
    return -1;
}

// The single tones 'E' to 'G' need three windows whatever the hold table says. Other keys look up
// their minimum, and an id outside the table, from the installed function or from toneId, never
// qualifies.
bool qualifies(char c, uint32_t held)
{
    if (c >= 'E' && c <= 'G')
        return held > 2;
    const int id = gDetector.toneIdOf != nullptr ? gDetector.toneIdOf(c) : toneId(c);
    return id >= 0 && id < int(AU_KTDETECT_KEY_COUNT) && held >= gDetector.hold[id];
}

void report(char c)
{
    OSI_LOGI("key tone detected %c", c);
    if (gDetector.callback == nullptr)
        return;
    // The event lives on this stack frame, so the callback has to copy what it needs before it
    // returns.
    osiEvent_t ev = {};
    ev.id = AU_KTDETECT_EVENT_ID;
    ev.param1 = uint32_t(keyCode(c));
    gDetector.callback(&ev);
}

/* The largest of n magnitudes above `floor` (ties to the earlier); -1 when
 * none. */
int strongest(const float *m, int n, float floor)
{
    int best = -1;
    for (int i = 0; i < n; i++) {
        if (m[i] > floor && (best < 0 || m[i] > m[best]))
            best = i;
    }
    return best;
}

bool dominant(const float *m, int n, int best)
{
    for (int i = 0; i < n; i++) {
        if (i != best && m[best] < kColThreshold * m[i])
            return false;
    }
    return true;
}

} // namespace
} // namespace audio

using namespace audio;

// False for a quiet window, meaning that a quarter or more of the samples lie within -127 to 127.
// With 205 samples the limit is 51, so 50 quiet samples still pass.
extern "C" bool dtmf_validframe_check(const int16_t *x, unsigned len)
{
    unsigned quiet = 0;
    for (unsigned i = 0; i < len; i++) {
        if (x[i] > -kQuietAmplitude && x[i] < kQuietAmplitude)
            quiet++;
    }
    return quiet < len / 4;
}

// Fills one half of the shared magnitudes: group 0 the rows, group 1 the columns. Both must be
// refreshed for the same window before anything reads the array.
extern "C" bool dtmf_calc_magnitude(const int16_t *x, unsigned len, int group)
{
    if (len < kMinLen || (group != 0 && group != 1))
        return false;
    const Coefficients &c = coefficients();
    for (int i = 0; i < 4; i++)
        gDetector.magnitude[group * 4 + i] = goertzel(x, len, c.dtmf[group * 4 + i]);
    return true;
}

// Looks for a single tone. It adds the shared DTMF magnitudes to its total, so dtmf_calc_magnitude
// must have run for both groups on this window.
extern "C" uint8_t tone_check_character(const int16_t *x, unsigned len)
{
    if (len < kMinLen)
        return 0;
    const Coefficients &c = coefficients();
    float m[3];
    for (int i = 0; i < 3; i++)
        m[i] = goertzel(x, len, c.tone[i]);
    int best = strongest(m, 3, 10 * kMagnitudeThr);
    if (best < 0)
        return AU_KT_HARMONIC;
    float total = m[0] + m[1] + m[2];
    for (float v : gDetector.magnitude)
        total += v;
    for (float e : c.extra)
        total += goertzel(x, len, e);
    // A real single tone holds at least 90% of the energy measured over the tone, DTMF and extra
    // filters; speech or a DTMF pair spreads it.
    if (m[best] < 0.9f * total)
        return AU_KT_PITCH;
    if (goertzel(x, len, c.toneHarmonic[best]) >= 0.01f * m[best])
        return AU_KT_TONE_HARMONIC;
    // The index gives the letter: 1400 Hz is 'E', 2300 Hz 'F' and 1000 Hz 'G'.
    return uint8_t('E' + best);
}

// Mode 0 tries the single tones and then DTMF, mode 2 the single tones alone, and other modes DTMF
// alone. The DTMF path accepts a window only after every test on strength, dominance, harmonics
// and low pitch has passed.
extern "C" uint8_t dtmf_check_character(const int16_t *x, unsigned len, int mode)
{
    if (!dtmf_calc_magnitude(x, len, 0))
        return AU_KT_SHORT_ROW;
    if (!dtmf_calc_magnitude(x, len, 1))
        return AU_KT_SHORT_COL;
    if (mode == 0 || mode == 2) {
        uint8_t tone = tone_check_character(x, len);
        if (tone >= 'E' && tone <= 'G')
            return tone;
        if (mode == 2)
            return AU_KT_TONE_HARMONIC;
    }
    const float *rows = gDetector.magnitude;
    const float *cols = gDetector.magnitude + 4;
    int row = strongest(rows, 4, kMagnitudeThr);
    if (row < 0)
        return AU_KT_NO_ROW;
    if (!dominant(rows, 4, row))
        return AU_KT_ROW_NOT_DOMINANT;
    int col = strongest(cols, 4, kMagnitudeThr);
    if (col < 0)
        return AU_KT_NO_COL;
    if (!dominant(cols, 4, col))
        return AU_KT_COL_NOT_DOMINANT;
    float all = 0;
    for (float v : gDetector.magnitude)
        all += v;
    if (rows[row] + cols[col] <= all / 2)
        return AU_KT_WEAK_PAIR;
    const Coefficients &c = coefficients();
    // The column's second harmonic must stay under 5% of the column itself, since voiced sounds
    // carry overtones that a pure key tone lacks.
    if (goertzel(x, len, c.second[4 + col]) >= 0.05f * cols[col])
        return AU_KT_HARMONIC;
    float pitch = 0;
    for (float p : c.pitch) {
        float v = goertzel(x, len, p);
        pitch = v > pitch ? v : pitch;
    }
    // Energy at 200 to 350 Hz, near a voice's fundamental, also rules the window out.
    if (pitch >= 0.05f * cols[col])
        return AU_KT_PITCH;
    // Rows of four: 770 Hz is row 1 and 1336 Hz column 1, so index 5 gives '5'.
    return uint8_t(kDtmfValue[row * 4 + col]);
}

// Debounces one window. With a hold of 2, '5' in two windows counts to 2 and is reported by the
// quiet window that follows; '5' in one window only is dropped.
extern "C" int checkDtmfChar(const int16_t *pcm, unsigned len)
{
    Detector &d = gDetector;
    bool quiet = !dtmf_validframe_check(pcm, len);
    uint8_t ch = 0;
    if (quiet) {
        d.dtFlag = 1;
    } else {
        ch = dtmf_check_character(pcm, len, 0);
        // Codes from AU_KT_SHORT_ROW up mean no key. Returning here leaves the run untouched, so a
        // rejected window neither adds to the hold nor ends it.
        if (ch >= AU_KT_SHORT_ROW) {
            d.frameCount++;
            return 0;
        }
    }
    if (!quiet) {
        if (d.firstDtmf == kArmed) {
            if (d.hisDtmf == kNoneHeld) {
                d.hisDtmf = char(ch);
                d.dtmfHold = 1;
            } else if (d.hisDtmf == char(ch)) {
                d.dtmfHold++;
            } else {
                // A different key without silence between ends the earlier one, which is reported
                // now. The new key is remembered with a count of 0 and is not counted further,
                // because firstDtmf is no longer armed.
                if (d.dtFlag == 1) {
                    if (qualifies(d.hisDtmf, d.dtmfHold))
                        report(d.hisDtmf);
                    d.dtFlag = 0;
                }
                d.hisDtmf = char(ch);
                d.dtmfHold = 0;
                d.firstDtmf = 0;
            }
        }
    } else {
        if (d.dtFlag == 1 && d.hisDtmf != kNoneHeld) {
            if (qualifies(d.hisDtmf, d.dtmfHold))
                report(d.hisDtmf);
            d.dtFlag = 0;
        }
        d.firstDtmf = kArmed;
        d.hisDtmf = kNoneHeld;
        d.dtmfHold = 0;
    }
    d.frameCount++;
    return 0;
}

// Takes n samples, not bytes, and uses at most the first 160 of a piece.
extern "C" void auToneDetPushVoiceData(const int16_t *data, unsigned n)
{
    if (data == nullptr || n == 0)
        return;
    if (n > kMaxPiece)
        n = kMaxPiece;
    Detector &d = gDetector;
    // New samples go to the end of the window, behind those kept from before: a piece of 160
    // follows 45 older samples. The move after the check shifts the newest 45 to the front for the
    // next piece.
    unsigned keep = kWindow - n;
    memcpy(d.buffer + keep, data, n * 2);
    int64_t start = osiUpTimeUS();
    checkDtmfChar(d.buffer, kWindow);
    OSI_LOGD("key tone frame %u took %u us", unsigned(d.frameCount), unsigned(osiUpTimeUS() - start));
    memmove(d.buffer, d.buffer + n, keep * 2);
}

// Forgets the key in progress and the old samples, but keeps the callback, the hold table and the
// tone id function.
extern "C" void auKTDetectResetState(void)
{
    Detector &d = gDetector;
    d.firstDtmf = kArmed;
    d.hisDtmf = kNoneHeld;
    d.dtmfHold = 0;
    d.dtFlag = 1;
    d.frameCount = 0;
    memset(d.buffer, 0, sizeof(d.buffer));
}

extern "C" void auKTDetectInit(void)
{
    memset(gDetector.buffer, 0, sizeof(gDetector.buffer));
    gDetector.bufferDataLen = 0;
    audevSetKtdetectCB(auToneDetPushVoiceData);
}

extern "C" void auSetKtdetectCB(auKtdetectCB_t func)
{
    // NULL is ignored, so a callback once set can be replaced but not removed.
    if (func != nullptr)
        gDetector.callback = func;
}

extern "C" bool auKTDetectEnable(bool en) { return audevSetKtdetectEnable(en); }

extern "C" bool auIsKTDetectEnable(void) { return audevIsKtdetectEnable(); }

extern "C" void auKTDetectSetToneIdFn(auKtToneIdFn_t fn) { gDetector.toneIdOf = fn; }

extern "C" void auKTDetectSetHoldTable(const uint32_t *table) { gDetector.hold = table != nullptr ? table : kDefaultHold; }
