/* The packet-data commands: contexts (+CGDCONT, +CGDSCONT, +CGAUTH, +CGDEL,
 * +CGPADDR, +CGQMIN, +CEMODE, +CGAUTO), activation and events (+CGACT,
 * +CGEREP and the "+CGEV: ..." codes), non-IP data (+CSODCP, +CRTDCP and
 * "+NIPDATA") and the dial-up entry (ATD*99..., +CGDATA). Handlers run on
 * "ZV_ATC"; answers and modem events on the AT event thread. */
#ifndef ATS_GPRS_H
#define ATS_GPRS_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

struct zv_at_cmd;

void atCmdHandleCGDCONT(struct zv_at_cmd *cmd);
void atCmdHandleCGAUTH(struct zv_at_cmd *cmd);
void atCmdHandleCGDEL(struct zv_at_cmd *cmd);
void atCmdHandleCGPADDR(struct zv_at_cmd *cmd);
void atCmdHandleCGACT(struct zv_at_cmd *cmd);
void atCmdHandleCGEREP(struct zv_at_cmd *cmd);
void atCmdHandleCGDATA(struct zv_at_cmd *cmd);
/* ATD's packet-data dial strings ("*98", "*99", with an optional 'T'/'t'
 * first): ATD (ats_cc.h) hands them over after its own checks. */
bool atGprsIsPacketDialString(const char *dial);
void atGprsPacketDial(struct zv_at_cmd *cmd, const char *dial);
void atCmdHandleCGATTEX(struct zv_at_cmd *cmd);
void atCmdHandleCGEQOSRDP(struct zv_at_cmd *cmd);
void atCmdHandleCRTDCP(struct zv_at_cmd *cmd);
void atCmdHandleCGDSCONT(struct zv_at_cmd *cmd);
void atCmdHandleCGQMIN(struct zv_at_cmd *cmd);
void atCmdHandleCEMODE(struct zv_at_cmd *cmd);
void atCmdHandleCGAUTO(struct zv_at_cmd *cmd);
void atCmdHandleCSODCP(struct zv_at_cmd *cmd);

/* "/config/cgdcont.nv": the two +CGDCONT values the modem does not take,
 * byte sim * 16 + cid * 2 <IPv4AddrAlloc>, the next <emergency indication>. */
#define AT_CGDCONT_FILE "/config/cgdcont.nv"
#define AT_CGDCONT_FILE_SIZE 32

/* The run-time copy of a context (lost at reset). */
typedef struct {
    uint8_t uCid;  /* 0 not defined, else the cid */
    uint8_t uPCid; /* primary cid of a secondary context, else 0 */
    uint8_t uState;
    uint8_t nPdpType; /* of a secondary context (+CGDSCONT): 0 */
    uint8_t nDComp;
    uint8_t nHComp;
} atGprsRuntimeCid_t;
extern atGprsRuntimeCid_t gAtGprsRuntime[2][8];
/* The SIM's contexts (cids 1..7) that have a run-time record and that the
 * modem reports active; 0 for a SIM other than 0 and 1. */
uint8_t AT_GprsGetActivePdpCount(uint8_t nSim);

/* Modem power-on: the stored contexts back into the modem, the packet-data
 * event handlers registered. */
void atCfwGprsInit(void);

/* One "+CGEV: ..." text by the SIM's +CGEREP mode: 0 buffered, 1 sent,
 * 2 sent (buffered when it cannot be). */
void at_handleCGEV(const char *text, uint8_t sim);
/* Buffers one (the 20 newest per SIM are kept). */
void at_addCGEV(const char *text, uint8_t sim);
/* Texts buffered for a SIM, oldest first (tests and +CGEREP's flush). */
unsigned at_cgevBuffered(uint8_t sim);

/* A non-IP context came up (event 5082): its units are reported as
 * "+NIPDATA: ..." codes from now on. */
void atGprsNonIpActive(uint8_t sim, uint8_t cid);
/* The "+NIPDATA:<cid>,<len>,<hex>" text of one unit (an empty form for
 * len <= 0); false when `out` is too small. */
bool atGprsNipdataText(uint8_t cid, const uint8_t *data, int32_t len, char *out, unsigned outSize);

/* The text of the address a context asks for, in the layout +CGDCONT
 * stores it (21 bytes): dotted IPv4 from bytes 0..3 for size 4, IPv6 in eight
 * groups from bytes 4..19 for size 16; false (nothing written) for any other
 * size. */
bool atGprsRequestedAddressText(const uint8_t *addr, uint8_t size, char *out, unsigned outSize);
/* The +CME code of an activation the network rejected with `esmCause`. */
int atGprsActRejectToCme(uint8_t esmCause);

OSI_EXTERN_C_END

#endif
