/* Key-tone detection: DTMF digits and the signalling tones 'E' (1400 Hz),
 * 'F' (2300 Hz) and 'G' (1000 Hz) in the call downlink. The audio device
 * hands the downlink (8000 Hz mono) to the detector in pieces of up to 160
 * samples; Goertzel filters over a 205-sample sliding window find the key,
 * tests of energy, dominance, harmonics and speech pitch validate it, and a
 * debounce over consecutive windows reports each key once. */
#ifndef AUDIO_KTDETECT_H
#define AUDIO_KTDETECT_H

#include "osi_api.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define AU_KTDETECT_WINDOW 205
#define AU_KTDETECT_KEY_COUNT 19

/* The report of a key, delivered as call control's DTMF key indication:
 * id EV_CFW_CC_DTMF_KEY_IND (5074), param1 the key code (0..9 the digits,
 * 10 '*', 11 '#', 12..15 'A'..'D', 16..18 'E'..'G'). */
#define AU_KTDETECT_EVENT_ID 5074
typedef void (*auKtdetectCB_t)(const osiEvent_t *event);

/* Result codes of the analysis of one window (characters otherwise). */
#define AU_KT_SHORT_ROW 0xF0
#define AU_KT_NO_ROW 0xF1
#define AU_KT_ROW_NOT_DOMINANT 0xF2
#define AU_KT_SHORT_COL 0xF3
#define AU_KT_NO_COL 0xF4
#define AU_KT_COL_NOT_DOMINANT 0xF5
#define AU_KT_WEAK_PAIR 0xF6
#define AU_KT_HARMONIC 0xF7
#define AU_KT_PITCH 0xF8
#define AU_KT_TONE_HARMONIC 0xF9

/* Empties the window and becomes the audio device's downlink consumer. */
void auKTDetectInit(void);
/* A null callback is ignored. */
void auSetKtdetectCB(auKtdetectCB_t func);
bool auKTDetectEnable(bool en);
bool auIsKTDetectEnable(void);
/* The minimum hold counts per key code (19 entries); NULL restores the
 * defaults (2 for the DTMF keys, 0 for 'E'..'G'). The table is read, not
 * copied. */
void auKTDetectSetHoldTable(const uint32_t *table);
/* The tone id (index of the hold table, -1 for no key) of a detected
 * character, as the layer that owns the tone numbering gives it; NULL
 * keeps the built-in numbering ('0'..'9' 0..9, 'A'..'D' 10..13, '#' 14,
 * '*' 15, 'E'..'G' 16..18). */
typedef int (*auKtToneIdFn_t)(char c);
void auKTDetectSetToneIdFn(auKtToneIdFn_t fn);
/* Analyses n (at most 160) new samples. */
void auToneDetPushVoiceData(const int16_t *data, unsigned n);

/* The steps, for tests. */
int checkDtmfChar(const int16_t *pcm, unsigned len);
uint8_t dtmf_check_character(const int16_t *x, unsigned len, int mode);
uint8_t tone_check_character(const int16_t *x, unsigned len);
bool dtmf_validframe_check(const int16_t *x, unsigned len);
bool dtmf_calc_magnitude(const int16_t *x, unsigned len, int group);
/* Back to the first state (armed, nothing held). */
void auKTDetectResetState(void);

OSI_EXTERN_C_END

#endif
