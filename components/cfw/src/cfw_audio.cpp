/* What the modem's DSP reports back (see cfw_audio.h). Runs on "rpc": only
 * records and traces, so the channel is never held up. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('C', 'A', 'U', 'D')

#include "cfw_audio.h"

#include "osi_api.h"

namespace {

// The report handlers write these fields and the getters at the end read them without a lock;
// volatile makes each getter load the current word. The counters wrap to 0 after 4294967295.
struct AudReports {
    volatile uint32_t status;
    volatile uint32_t tone_ends;
    volatile uint32_t coder_changes;
};

AudReports gAudReports = {AUD_NULL, 0, 0};
audCpHooks_t gAudHooks = {nullptr, nullptr, nullptr};

} // namespace

// The status is stored before the hook runs, so a hook that calls audCpStatusLast() already gets
// the new value.
extern "C" void AUD_SetCodecOpStatus(AUD_CP_STATUS_E status)
{
    OSI_LOGI("aud codec status %d -> %d", int(gAudReports.status), int(status));
    gAudReports.status = uint32_t(status);
    if (gAudHooks.codec_status != nullptr)
        gAudHooks.codec_status(status);
}

extern "C" void AUD_ToneStopEnd(void)
{
    OSI_LOGI("aud tone end");
    gAudReports.tone_ends = gAudReports.tone_ends + 1;
    if (gAudHooks.tone_end != nullptr)
        gAudHooks.tone_end();
}

extern "C" void AUD_VoiceCoderChangeInd(void)
{
    OSI_LOGI("aud voice coder changed");
    gAudReports.coder_changes = gAudReports.coder_changes + 1;
    if (gAudHooks.coder_change != nullptr)
        gAudHooks.coder_change();
}

// The struct is copied, so the caller's own may go away afterwards. Null clears all three hooks,
// and reports are then just logged and recorded.
extern "C" void audCpSetHooks(const audCpHooks_t *hooks)
{
    gAudHooks = hooks != nullptr ? *hooks : audCpHooks_t{nullptr, nullptr, nullptr};
}

extern "C" AUD_CP_STATUS_E audCpStatusLast(void) { return AUD_CP_STATUS_E(gAudReports.status); }
extern "C" uint32_t audToneEndCount(void) { return gAudReports.tone_ends; }
extern "C" uint32_t audVoiceCoderChangeCount(void) { return gAudReports.coder_changes; }
