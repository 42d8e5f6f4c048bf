// The power layer's start, the sleep callbacks with the wake-up source, and
// the sleep settings applied at the modem's power-on.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'P', 'M', 'S')

#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "zorv_pm.h"
#include "zorv_pm_internal.h"
#include "zv_common.h"
#include "zv_power.h"
#include "zv_sleep.h"

using namespace zorvpm;

namespace {

// Brings up the power layer, traces sleep and wake-up, and applies the sleep settings.
// zorv_sleep_init has to come first: it creates the source list, the mutexes and the timer, then
// takes the system lock, which zorv_psm_cfw_init may later release through automatic sleep. The
// enter and exit callbacks write their trace, then call the hooks in zorv_sleep_context_cb that
// are set.
constexpr size_t kWakeTextSize = 200;
constexpr uint8_t kPowerUpPsmWakeup = 6;
constexpr uint8_t kDefaultNoDataTime = 3;
constexpr uint16_t kDefaultPunishTime = 30;

struct WakeSource {
    uint32_t tax;
    const char *name;
};

// A row matches when any of its bits is set, so UART1 with 0x30 is named for 0x10 as well as 0x30.
// The last row has an empty name and is skipped.
const WakeSource drv_index[12] = {
    {0x1, "PMIC"},     {0x2, "VAD"},      {0x4, "KEY"},     {0x8, "GPIO"},    {0x30, "UART1"}, {0x40, "WCN2SYS"},
    {0x80, "WCN_OSC"}, {0x100, "TIMER1"}, {0x200, "TIMER2"}, {0x400, "SELF"}, {0x800, "USB"},  {0, ""},
};

osiMutex_t *zorv_sleep_tag_lock = nullptr;
osiMutex_t *zorv_sleep_enter_lock = nullptr;

void printPmState(void *) { zorv_print_os_pm_state(); }

// Creates the mutex only while the pointer is null, so a start repeated after a partial failure
// keeps what it already has.
bool createMutex(osiMutex_t *&m, const char *what)
{
    if (m == nullptr)
        m = osiMutexCreate();
    if (m == nullptr)
        ZORV_LOG("%s mutex crt fail", what);
    return m != nullptr;
}

bool createList()
{
    bool ok = createMutex(pm_list_lock, "pm list");
    if (ok && pmsource_list == nullptr && linklist_init(&pmsource_list) != 0) {
        ZORV_LOG("init pm list fail");
        ok = false;
    }
    if (!ok)
        ZORV_LOG("create pmsource list fail");
    return ok;
}

/* The RRC release setting in seconds: the open API keeps twice the seconds. */
uint32_t rrcReleaseSeconds(uint8_t sim) { return (CFW_GetRRCRel(CFW_SIM_ID(sim)) + 1) / 2; }

} // namespace

extern "C" {

void zorv_wakeup_source_text(uint32_t source, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    int used = snprintf(out, size, "wakeup from source 0x%x ", unsigned(source));
    for (const WakeSource &row : drv_index) {
        // snprintf returns the length it wanted, so used can pass size once the text is cut.
        // Stopping here keeps size - used from wrapping: with size 12 and source 0xFFF the first
        // call returns 25 and no name is added.
        if (used < 0 || size_t(used) >= size)
            break;
        if (row.name[0] != '\0' && (row.tax & source) != 0)
            used += snprintf(out + used, size - size_t(used), "%s ", row.name);
    }
}

/* Runs with interrupts masked on the idle task: the text is built on the
 * stack, nothing here can wait. */
void wakeup_get_source(uint32_t source)
{
    // Holds the longest text: all eleven names after an eight-digit source take 93 characters and
    // the terminator.
    char text[kWakeTextSize] = {};
    zorv_wakeup_source_text(source, text, sizeof text);
    ZORV_LOG("%s time %llu(ms)", text, static_cast<unsigned long long>(osiUpTime()));
}

void zorv_enter_sleep_cb(int mode, int64_t sleep_ms)
{
    ZORV_LOG("enter sleep mode %d sleep %lld time %lld(ms)", mode, static_cast<long long>(sleep_ms),
             static_cast<long long>(osiUpTime()));
    if (zorv_sleep_context_cb.enter_sleep_cb != nullptr)
        zorv_sleep_context_cb.enter_sleep_cb();
}

void zorv_exit_sleep_cb(uint32_t source)
{
    wakeup_get_source(source);
    if (zorv_sleep_context_cb.exit_sleep_cb != nullptr)
        zorv_sleep_context_cb.exit_sleep_cb();
}

int zorv_sleep_init(void)
{
    if (!createList())
        return -1;
    if (!createMutex(zorv_sleep_tag_lock, "sleep tag") || !createMutex(zorv_sleep_enter_lock, "sleep enter") ||
        !createMutex(zorv_allowsleep_lock, "allowsleep"))
        return -1;
    if (autosleep_timer == nullptr)
        autosleep_timer = osiTimerCreate(OSI_TIMER_IN_SERVICE, printPmState, nullptr);
    if (autosleep_timer == nullptr) {
        ZORV_LOG("autosleep timer fail");
        return -1;
    }
    /* From here on the module stays awake until automatic sleep is allowed. */
    if (zorv_pmsource_create("syslock", zorv_sleep_main_lock, nullptr, nullptr) != 0) {
        ZORV_LOG("create sys lock fail");
        return -1;
    }
    if (zorv_pmsource_lock(zorv_sleep_main_lock) != 0) {
        ZORV_LOG("lock sys fail");
        return -1;
    }
    zorv_psm_init();
    return 0;
}

void zorv_local_rrc_init(void)
{
    const bool twoSims = zv_model_feature_ctx.sim_count == 2;
    const uint32_t sim0 = rrcReleaseSeconds(0);
    const uint32_t sim1 = twoSims ? rrcReleaseSeconds(1) : 0;
    if (sim0 == 0 && sim1 == 0)
        return; /* the update type after a local release is the modem's default */
    uint8_t reason = 0;
    // A PSM wake-up writes the longer of the two SIMs' settings straight into the configuration: 3
    // s and 5 s give 5. Another reason, or a failed read of it, goes on to the defaults below.
    if (zv_get_powerup_reason(&reason) == 0 && reason == kPowerUpPsmWakeup) {
        ZORV_LOG("GetRRCRel:%d,%d", int(sim0), int(sim1));
        qsclkex_cfg.enable = 1;
        qsclkex_cfg.no_data_time = uint8_t(sim0 > sim1 ? sim0 : sim1);
        return;
    }
    // The SIMs' seconds only decide whether this call is made; the times passed are the fixed
    // defaults.
    zv_autosleepex_enable(ZV_NOT_ALLOW_SLEEP, kDefaultNoDataTime, kDefaultPunishTime);
}

void zorv_psm_cfw_init(void)
{
    ZORV_LOG("bootmode:0x%x", unsigned(osiGetBootMode()));
    // Other boots leave the system lock as it is. After a PSM restore, csclk 2 passes 1 and lets
    // the module sleep, while another value passes 0 and keeps it awake.
    if (osiGetBootMode() == OSI_BOOTMODE_PSM_RESTORE)
        zorv_pmsource_auto_sleep(gAtSetting.csclk == 2 ? 1 : 0);
}

} // extern "C"
