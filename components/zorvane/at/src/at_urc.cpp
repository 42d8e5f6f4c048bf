// Unsolicited result output and the engine's settings seam.
#include "zorv_at.h"

namespace {

zorv_at_setting_provider_t gSettingProvider = nullptr;

} // namespace

extern "C" {

// Debug threshold of queued lines (AT+ZDBGCFG "atcnt"); 0 is off.
uint32_t zorv_urc_atcnt = 0;

// Unsolicited texts are not sent to any port in this system.
int zorv_urc_send(struct zv_dispatch *dispatch, const char *data, unsigned len, int opt_mthod) {
    (void)dispatch;
    (void)data;
    (void)len;
    (void)opt_mthod;
    return 0;
}

void zorv_at_set_setting_provider(zorv_at_setting_provider_t provider) { gSettingProvider = provider; }

void zorv_at_get_live_setting(struct zv_dispatch *engine, zorv_at_live_setting_t *out) {
    *out = zorv_at_live_setting_t{13, 10, 8, 1, 1, 0, 1};
    if (gSettingProvider != nullptr)
        gSettingProvider(engine, out);
}

} // extern "C"
