// Shared inside the AT engine core: the trace line of the module maker's
// format and the neighbours that may be absent from a build.
#ifndef AT_INTERNAL_H
#define AT_INTERNAL_H

#include <stdint.h>

#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"

#ifndef OSI_LOCAL_LOG_TAG
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'A', 'T')
#endif

// Every line of the maker's records starts with the caller and the line.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)
// The same at debug level: the engine's record of each line and answer,
// several per command, which the console shows only in its full form.
#define ZV_LOGD(fmt, ...) OSI_LOGD("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

OSI_EXTERN_C_BEGIN

// Data mode and the application API's virtual ports live in other
// components; while one is not linked its address is null and the channel
// answers with the failure value of the call.
int zorv_data_engine_notify(struct zv_dispatch *ch, uint32_t event) OSI_WEAK;
// The channel is back in online data state: its "+++" detector starts afresh.
void zorv_data_engine_resume(struct zv_dispatch *ch) OSI_WEAK;
zv_dispatch *zv_virt_get_dispatch(uint8_t port) OSI_WEAK;
int zorv_virat_operate_pipe(uint8_t port, bool is_rx_pipe, bool is_read, uint8_t *data, uint32_t len) OSI_WEAK;
int zv_virt_at_write_aviable(uint8_t port) OSI_WEAK;
int zv_virt_at_set_simid(uint8_t port, uint8_t sim_id) OSI_WEAK;
int zv_virt_at_get_simid(uint8_t port) OSI_WEAK;
// The thread that receives bypass-mode data notices; nothing sets it here.
extern osiThread_t *gZvBypassThread;
// The UART driver's sleep delays (maker's sleep commands change them).
extern uint32_t zorv_enter_sleep_delay OSI_WEAK;
extern uint32_t zorv_auto_sleep_delay OSI_WEAK;
int zv_dev_feed_wdt(void *arg) OSI_WEAK;
// Drops the one-shot modem-event waits registered with context `ctx` on the
// AT event thread; the number dropped.
int zorv_UnsetPendingIdsOf_via_atEngine(const void *ctx) OSI_WEAK;

// Clears a physical port's entry (device, channel, owner).
void zorv_at_port_release(int index);

// Channel `id` on port `index` is being deleted: the port's command (its
// waiting context, timers and queued lines) ends on ZV_ATC, writing nothing.
void zorv_at_channel_deleted(int index, uint32_t id);
// Drops the unsolicited codes port `index` keeps for a channel now gone.
void zorv_urc_forget_port(int index);

OSI_EXTERN_C_END

#endif
