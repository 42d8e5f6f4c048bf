/* An application image that uses the porting layer's audio and
 * text-to-speech families: the audio service, a volume set and read back, the
 * output paths, a missing file refused by the player, the DSP gain table's
 * range, the headset state and the file-name helper. */
#include "porting_image.h"
#include "vessik_audio.h"
#include "vessik_os.h"
#include "vessik_tts.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Audio_Init)
IMPORT(Vessik_Audio_SetVolume)
IMPORT(Vessik_Audio_GetVolume)
IMPORT(Vessik_Audio_SetAudioChannle)
IMPORT(Vessik_Audio_FilePlayStart)
IMPORT(Vessik_Audio_SetDSPGainTable)
IMPORT(Vessik_headset_plug_status_get)
IMPORT(Vessik_Audio_FileNameSet)
IMPORT(Vessik_TTS_Init)
IMPORT(Vessik_msleep)

#define V(name) CALL(name, __typeof__(&name))

static int on_play(char *data, int len, int state)
{
    (void)data;
    (void)len;
    (void)state;
    return 0;
}

static void main_thread(void *argv)
{
    (void)argv;
    const int init = V(Vessik_Audio_Init)();
    /* The audio device comes up once the modem has started. */
    int set = -1;
    for (int i = 0; i < 200 && set != 0; i++) {
        set = V(Vessik_Audio_SetVolume)(1, 7);
        if (set != 0)
            V(Vessik_msleep)(100);
    }
    const int got = V(Vessik_Audio_GetVolume)(1);
    const int speaker = V(Vessik_Audio_SetAudioChannle)(2);
    const int bad_path = V(Vessik_Audio_SetAudioChannle)(3);
    const int missing = V(Vessik_Audio_FilePlayStart)("UFS:no-such-file.mp3", 1, on_play);
    int16_t gains[12];
    for (int i = 0; i < 12; i++)
        gains[i] = 0;
    gains[5] = 24;
    const int gain_bad = V(Vessik_Audio_SetDSPGainTable)(0, gains);
    const int gain_profile = V(Vessik_Audio_SetDSPGainTable)(5, gains);
    const char *name = V(Vessik_Audio_FileNameSet)("tone.wav");
    REPORT("audio init=%d set=%d volume=%d speaker=%d bad_path=%d missing=%d gain_bad=%d gain_profile=%d "
           "headset=%d name=%s tts=%d",
           init, set, got, speaker, bad_path, missing, gain_bad, gain_profile, V(Vessik_headset_plug_status_get)(),
           name != NULL ? name : "-", V(Vessik_TTS_Init)());
    REPORT("audio done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_audio", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
