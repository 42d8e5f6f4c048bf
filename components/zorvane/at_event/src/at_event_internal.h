/* Shared inside the AT event component: the log format and the services of
 * neighbouring components that are not part of the firmware yet. Each of
 * those is declared weak: while it is absent its address is null and the
 * step that calls it is skipped. When one lands, drop its line here and
 * include its owner's header. */
#ifndef AT_EVENT_INTERNAL_H
#define AT_EVENT_INTERNAL_H

#include "ats_cfw.h"
#include "osi_api.h"

OSI_EXTERN_C_BEGIN

/* The maker's trace switch (the open API's log family). */
bool zv_zorv_trace_is_enabled(void) OSI_WEAK;

struct zv_dispatch;

/* Bluetooth host: sees every modem event first; its answer is not used. */
int bt_handle_cfw_func(const osiEvent_t *event) OSI_WEAK;

/* The AT command set's parts started on the engine thread. */
void atAudioInit(void) OSI_WEAK;
void atAlarmInit(void) OSI_WEAK;
void atPmInit(void) OSI_WEAK;

/* Network light and traffic counters (ZMsgProcess). */
uint32_t zv_nw_save_data_count(uint8_t nSim) OSI_WEAK;
void zorv_netlight_datatransmit_check(uint8_t nSim) OSI_WEAK;
void zorv_netlight_deal_data_transmit(uint8_t nSim) OSI_WEAK;

/* The extra AT ports of the start-up (zorv_at_device_init). */
void zorv_extend_at_port_init(void) OSI_WEAK;


/* The SIM-drop indication of the AT command set: true while the SIM is
 * marked as dropped. */
bool atCfwIsSimDropped(uint8_t nSim) OSI_WEAK;

OSI_EXTERN_C_END

/* The module maker's record format: code address and source line first;
 * written only while the maker's trace switch is on. */
inline bool atEventMakerTraceOn() { return zv_zorv_trace_is_enabled != nullptr && zv_zorv_trace_is_enabled(); }
#define ZV_EVT_LOG(fmt, ...)                                                                                       \
    do {                                                                                                           \
        if (atEventMakerTraceOn())                                                                                 \
            OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__);                         \
    } while (0)

/* The same at debug level: every event the layer passes on, which the
 * console shows only in its full form. */
#define ZV_EVT_LOGD(fmt, ...)                                                                                      \
    do {                                                                                                           \
        if (atEventMakerTraceOn())                                                                                 \
            OSI_LOGD("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__);                         \
    } while (0)

/* The command thread, when the engine that owns it exists. */
osiThread_t *atEventAtcThread(void);

#endif
