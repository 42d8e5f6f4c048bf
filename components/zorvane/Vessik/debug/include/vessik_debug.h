/* Debug output of the application image and the porting layer: trace
 * records with the tag "VSIK", emitted while the layer's switch (on from
 * start-up) and the kernel's tracing are both on. */
#ifndef VESSIK_DEBUG_H
#define VESSIK_DEBUG_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

void Vessik_Debug_Enable(void);
void Vessik_Debug_Disable(void);
/* 0 when emitted, -1 otherwise. */
int Vessik_Debug_Output(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Traces "<cond> <file>, line <line>" and the message, then stops the
 * system; does not return. */
void Vessik_Assert(const char *cond, const char *file, int line, const char *fmt, ...) OSI_NO_RETURN;

OSI_EXTERN_C_END

#endif
