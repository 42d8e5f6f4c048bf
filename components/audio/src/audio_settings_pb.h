/* The settings file's message, pbAudev: ten optional uint32 fields in tag
 * order (tone_vol, tag 5, is never written and ignored when read). */
#ifndef AUDIO_SETTINGS_PB_H
#define AUDIO_SETTINGS_PB_H

#include <pb.h>

/* Each value counts only when its has_ flag is set: nanopb leaves a field out on encoding if the
   flag is false, and sets the flag on decoding when the field was present. */
typedef struct {
    bool has_outdev;
    uint32_t outdev;
    bool has_indev;
    uint32_t indev;
    bool has_voice_vol;
    uint32_t voice_vol;
    bool has_play_vol;
    uint32_t play_vol;
    bool has_tone_vol;
    uint32_t tone_vol;
    bool has_out_mute;
    uint32_t out_mute;
    bool has_sample_rate;
    uint32_t sample_rate;
    bool has_sample_interval;
    uint32_t sample_interval;
    bool has_ext_i2s_en;
    uint32_t ext_i2s_en;
    bool has_ktdetect_en;
    uint32_t ktdetect_en;
} pbAudev;

/* nanopb builds the descriptor from this list. The last number is the tag stored in the file, so
   changing one would make existing files load into the wrong field or lose it. */
#define pbAudev_FIELDLIST(X, a)                       \
    X(a, STATIC, OPTIONAL, UINT32, outdev, 1)          \
    X(a, STATIC, OPTIONAL, UINT32, indev, 2)           \
    X(a, STATIC, OPTIONAL, UINT32, voice_vol, 3)       \
    X(a, STATIC, OPTIONAL, UINT32, play_vol, 4)        \
    X(a, STATIC, OPTIONAL, UINT32, tone_vol, 5)        \
    X(a, STATIC, OPTIONAL, UINT32, out_mute, 6)        \
    X(a, STATIC, OPTIONAL, UINT32, sample_rate, 7)     \
    X(a, STATIC, OPTIONAL, UINT32, sample_interval, 8) \
    X(a, STATIC, OPTIONAL, UINT32, ext_i2s_en, 9)      \
    X(a, STATIC, OPTIONAL, UINT32, ktdetect_en, 10)
#define pbAudev_CALLBACK NULL
/* With no defaults, a missing field decodes as 0 with its flag false. */
#define pbAudev_DEFAULT NULL

extern const pb_msgdesc_t pbAudev_msg;
#define pbAudev_fields (&pbAudev_msg)

#endif
