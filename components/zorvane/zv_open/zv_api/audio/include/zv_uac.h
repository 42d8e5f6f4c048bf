/* The USB audio function: a USB Audio Class 1.0 sound card for voice
 * calls (8000 Hz mono 16-bit both ways), one member of the composite
 * device. The host's speaker stream goes into the call uplink, the call
 * downlink (or a ring pattern of the module's own before the call is
 * answered) to the host's microphone stream. Its isochronous data runs
 * through the USB serial channel "ZUAC". */
#ifndef ZV_UAC_H
#define ZV_UAC_H

#include "osi_api.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define ZV_UAC_DESC_SIZE 173

/* Events of the function's three tasks. */
#define ZV_UAC_EV_DEVICE 0x820707D0u     /* "uac_cfg": the serial device exists (param1) */
#define ZV_UAC_EV_DATA 0x820707D1u       /* "uac_play": data from the host (param1: the device) */
#define ZV_UAC_EV_PLAY_OPEN 0x820707D2u  /* "uac_cfg": host audio into the uplink */
#define ZV_UAC_EV_PLAY_CLOSE 0x820707D3u /* "uac_cfg" */
#define ZV_UAC_EV_REC_OPEN 0x820707D4u   /* "uac_cfg", then "uac_rec": the downlink to the host */
#define ZV_UAC_EV_REC_CLOSE 0x820707D5u  /* "uac_cfg" */
#define ZV_UAC_EV_LOCAL_RING 0x820707D6u /* "uac_rec": the ring pattern to the host */
#define ZV_UAC_EV_SAMPRATE 0x820707D7u   /* "uac_cfg": the call's sample rate changed */

struct composite_func_s;
/* The function record, NULL on failure; `name` is the serial tag. */
struct composite_func_s *createUacFunc(uint32_t name);
/* The USB settings layer's creation of the audio function ("ZUAC"). */
struct composite_func_s *zv_usb_create_uac(void);
/* Opens the "ZUAC" serial device (audio start-up); false on failure. */
bool zv_uac_open(void);
void zorv_uac_notify_samprate(void);
/* Call control: call audio came on (`is_media`: the network's in-band
 * audio), and the check after a call release. */
void zv_uac_recorder_process(bool is_media);
void zorv_uac_check_recorder_palyer(void);
/* Call control's audio hook in the audio enumeration mode. */
int zv_uac_audeventcb(const osiEvent_t *event);

OSI_EXTERN_C_END

#endif
