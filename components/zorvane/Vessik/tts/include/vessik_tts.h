/* Text-to-speech of the application image: this firmware has no speech
 * engine; every function does nothing and returns -1. */
#ifndef VESSIK_TTS_H
#define VESSIK_TTS_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

int Vessik_TTS_Init(void);
int Vessik_TTS_Deinit(void);
int Vessik_TTS_Start(uint32_t mode, const char *text, uint32_t len);
int Vessik_TTS_Stop(void);
int Vessik_TTS_SetSpeed(int32_t speed);
int Vessik_TTS_GetSpeed(void);
int Vessik_TTS_SetVolume(int32_t volume);
int Vessik_TTS_GetVolume(void);
int Vessik_TTS_GetStatus(void);

OSI_EXTERN_C_END

#endif
