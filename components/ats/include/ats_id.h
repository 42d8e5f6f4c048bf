/* The identity commands that name the module's maker and model (+CGMI,
 * +GMI, +CGMM, +GMM): the least of the identity group, which AT clients ask
 * for before anything else. */
#ifndef ATS_ID_H
#define ATS_ID_H

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

extern const char mob_usb_manufacturer[];
extern const char mob_model_id[];

void atCmdHandleCGMI(atCommand_t *cmd);
void atCmdHandleCGMM(atCommand_t *cmd);

OSI_EXTERN_C_END

#endif
