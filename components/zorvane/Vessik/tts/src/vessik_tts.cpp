/* Text-to-speech is not part of this firmware: the image is told so. */
#include "vessik_tts.h"

extern "C" {

int Vessik_TTS_Init(void) { return -1; }
int Vessik_TTS_Deinit(void) { return -1; }

int Vessik_TTS_Start(uint32_t mode, const char *text, uint32_t len)
{
    (void)mode;
    (void)text;
    (void)len;
    return -1;
}

int Vessik_TTS_Stop(void) { return -1; }

int Vessik_TTS_SetSpeed(int32_t speed)
{
    (void)speed;
    return -1;
}

int Vessik_TTS_GetSpeed(void) { return -1; }

int Vessik_TTS_SetVolume(int32_t volume)
{
    (void)volume;
    return -1;
}

int Vessik_TTS_GetVolume(void) { return -1; }
int Vessik_TTS_GetStatus(void) { return -1; }

} // extern "C"
