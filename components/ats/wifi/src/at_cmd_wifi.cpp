// +WIFION, +WIFIOFF, +WIFISCAN and +WIFISENTEST.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'W', 'F')

#include "ats_wifi.h"

#include <stdio.h>
#include <stdlib.h>

#include "osi_api.h"
#include "osi_irq.h"

extern "C" {
// Null means the receiver is closed. AT+WIFION sets the handle and AT+WIFIOFF clears it, so the
// handlers test it before they touch the driver.
drvWifi_t *gDrvWifi = nullptr;
// Holds the background count between two commands: one AT+WIFISENTEST starts it and a later one
// reports it, so it cannot live in a command's own context.
wifiSenTest_t gWifiSenTest;
}

namespace {

constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kExecFailed = 50;
constexpr int kNoMemory = 51;
constexpr int kBadParam = 53;

constexpr uint32_t kChannels = 13;

void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
void info(atCommand_t *cmd, const char *text) { atCmdRespInfoText(cmd->engine, text); }

// Counts a heard frame (interrupt context); the frame is not looked at.
void _wifiScanIsrCB(const wifiApInfo_t *, void *context)
{
    // The increment takes no lock. A reader outside interrupt context that also resets the counter
    // has to mask interrupts, as takeCount does.
    volatile uint32_t *counter = static_cast<volatile uint32_t *>(context);
    *counter = *counter + 1;
}

// Reads and zeroes the counter as one step. A frame heard between the read and the reset would
// otherwise be wiped without being counted in either round.
uint32_t takeCount(volatile uint32_t *counter)
{
    const uint32_t state = osiEnterCritical();
    const uint32_t n = *counter;
    *counter = 0;
    osiExitCritical(state);
    return n;
}

// The initial values serve a bare AT+WIFISCAN; the defaults passed in scanParams repeat them for
// parameters left empty, so change both together.
struct ScanParams {
    uint32_t channel = 0, timeout = 600, maxAp = 100, passes = 1;
};

// Fills p from the parameters and returns false for a value out of range or a fifth parameter. The
// result is looked at once, at the end, so p is meaningful only when true comes back.
bool scanParams(atCommand_t *cmd, ScanParams *p)
{
    if (cmd->type == AT_CMD_EXE)
        return true;
    if (cmd->param_count > 4)
        return false;
    bool ok = true;
    if (cmd->param_count > 0)
        p->channel = zorv_atParamDefUintInRange(cmd->params[0], 0, 0, kChannels, &ok);
    if (cmd->param_count > 1)
        p->timeout = zorv_atParamDefUintInRange(cmd->params[1], 600, 120, 5000, &ok);
    if (cmd->param_count > 2)
        p->maxAp = zorv_atParamDefUintInRange(cmd->params[2], 100, 1, 300, &ok);
    if (cmd->param_count > 3) {
        // Several passes only over all channels.
        ok = ok && p->channel == 0;
        p->passes = zorv_atParamDefUintInRange(cmd->params[3], 1, 1, 10, &ok);
    }
    return ok;
}

// Insertion sort by rising level: -40, -66, -56 becomes -66, -40, -56 and then -66, -56, -40. The
// strict comparison leaves equal levels in the order they were found, and a count of 0 or 1
// changes nothing.
void sortWeakestFirst(wifiApInfo_t *aps, uint32_t count)
{
    for (uint32_t i = 1; i < count; i++) {
        const wifiApInfo_t ap = aps[i];
        uint32_t j = i;
        for (; j > 0 && aps[j - 1].rssival > ap.rssival; j--)
            aps[j] = aps[j - 1];
        aps[j] = ap;
    }
}

// The timed sensitivity test counts on a timer of the command, one round
// per interval, so the AT line goes on serving every channel meanwhile; the
// receiver is the test's until its final result. An interval is at most a
// minute: longer ones are refused rather than left to hold the receiver.
constexpr uint32_t kMaxSenTestIntervalMs = 60000;

// State of one timed test, allocated by senTestTimed, owned by the command through async_ctx and
// freed in timedSenTestEnded.
struct TimedSenTest {
    volatile uint32_t counter; // frames of the current round (interrupt context)
    uint32_t interval, rounds, round;
    unsigned long total;
    // True only while the driver may still write to counter, so the cleanup knows whether a scan
    // is left to stop.
    bool scanning;
};
// Points to the same state as the running command's async_ctx. While it is set, the handlers
// refuse commands that need the receiver, from whichever channel they come.
TimedSenTest *gTimedSenTest = nullptr;

bool timedSenTestRunning() { return gTimedSenTest != nullptr; }

// Cleanup for every way the timed test can end. The scan has to stop before the state is freed,
// because the interrupt callback increments a counter inside it.
void timedSenTestEnded(atCommand_t *cmd)
{
    auto *t = static_cast<TimedSenTest *>(cmd->async_ctx);
    if (t != nullptr && t->scanning && gDrvWifi != nullptr)
        drvWifiScanAsyncStop(gDrvWifi);
    if (gTimedSenTest == t)
        gTimedSenTest = nullptr;
    free(t);
    cmd->async_ctx = nullptr;
}

// Timer callback that closes one round and either arms itself again or finishes the command. The
// scan keeps running between rounds, so frames heard while a line is being printed fall into the
// next round.
void senTestRound(atCommand_t *cmd)
{
    auto *t = static_cast<TimedSenTest *>(cmd->async_ctx);
    if (t == nullptr)
        return cme(cmd, kExecFailed);
    const uint32_t n = takeCount(&t->counter);
    t->total += n;
    char text[64];
    // The round is printed before it is incremented, so numbering starts at 0. The leading 0
    // repeats the test kind from the command.
    snprintf(text, sizeof text, "+WIFISENTEST: %u -> %lu (%u)", 0u, (unsigned long)n, unsigned(t->round));
    info(cmd, text);
    // With two rounds, the first call makes round 1, which is below 2, and arms the timer again;
    // the second makes it 2 and goes on to the total.
    if (++t->round < t->rounds) {
        if (!zorv_at_set_timeout_cb(cmd->engine, t->interval, senTestRound))
            cme(cmd, kExecFailed);
        return;
    }
    drvWifiScanAsyncStop(gDrvWifi);
    // Cleared so that timedSenTestEnded does not stop the scan a second time.
    t->scanning = false;
    snprintf(text, sizeof text, "+WIFISENTEST: %u -> %lu (total)", 0u, t->total);
    info(cmd, text);
    atCmdRespOK(cmd->engine);
}

void senTestTimed(atCommand_t *cmd)
{
    bool ok = cmd->param_count == 4;
    const uint32_t channel = zorv_atParamUintInRange(cmd->params[1], 1, kChannels, &ok);
    const uint32_t interval = ok ? zorv_atParamUintInRange(cmd->params[2], 0, kMaxSenTestIntervalMs, &ok) : 0;
    const uint32_t rounds = ok ? zorv_atParamUintInRange(cmd->params[3], 1, 100, &ok) : 0;
    if (!ok)
        return cme(cmd, kBadParam);
    // Zeroed memory gives the counter, round, total and scanning flag their starting values.
    auto *t = static_cast<TimedSenTest *>(calloc(1, sizeof(TimedSenTest)));
    if (t == nullptr)
        return cme(cmd, kNoMemory);
    t->interval = interval;
    t->rounds = rounds;
    // The state is attached before anything can fail, so the error paths below leave its release
    // to timedSenTestEnded instead of freeing it themselves.
    cmd->async_ctx = t;
    cmd->async_ctx_destroy = timedSenTestEnded;
    gTimedSenTest = t;
    if (!drvWifiScanAsyncStart(gDrvWifi, channel, _wifiScanIsrCB, const_cast<uint32_t *>(&t->counter)))
        return cme(cmd, kExecFailed);
    // Set only after a successful start, so a refused start is not followed by a stop.
    t->scanning = true;
    // No OK is sent here: the command stays open until senTestRound gives the final result.
    if (!zorv_at_set_timeout_cb(cmd->engine, interval, senTestRound))
        cme(cmd, kExecFailed);
}

// Takes exactly three parameters to start (1,1,channel) and exactly two to stop and report (1,0).
// Starting answers OK at once and leaves the receiver counting.
void senTestBackground(atCommand_t *cmd)
{
    bool ok = cmd->param_count >= 2;
    const uint32_t on = ok ? zorv_atParamUintInRange(cmd->params[1], 0, 1, &ok) : 0;
    if (!ok || (on == 1 && cmd->param_count != 3) || (on == 0 && cmd->param_count != 2))
        return cme(cmd, kBadParam);
    if (on == 1) {
        const uint32_t channel = zorv_atParamUintInRange(cmd->params[2], 1, kChannels, &ok);
        if (!ok)
            return cme(cmd, kBadParam);
        // A second start is refused, which keeps the count already under way from being reset.
        if (gWifiSenTest.running)
            return cme(cmd, kExecFailed);
        // Zeroed before the start, since the callback may count a frame as soon as the receiver
        // runs.
        gWifiSenTest.count = 0;
        gWifiSenTest.running = true;
        if (!drvWifiScanAsyncStart(gDrvWifi, channel, _wifiScanIsrCB, const_cast<uint32_t *>(&gWifiSenTest.count))) {
            gWifiSenTest.running = false;
            return cme(cmd, kExecFailed);
        }
        return atCmdRespOK(cmd->engine);
    }
    if (!gWifiSenTest.running)
        return cme(cmd, kExecFailed);
    char text[48];
    snprintf(text, sizeof text, "+WIFISENTEST: %u -> %lu", 1u, (unsigned long)gWifiSenTest.count);
    info(cmd, text);
    drvWifiScanAsyncStop(gDrvWifi);
    gWifiSenTest.count = 0;
    gWifiSenTest.running = false;
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

void atCmdHandleWIFION(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_EXE || gDrvWifi != nullptr)
        return cme(cmd, kNotAllowed);
    gDrvWifi = drvWifiOpen();
    if (gDrvWifi == nullptr)
        return cme(cmd, kExecFailed);
    atCmdRespOK(cmd->engine);
}

// Refused while a timed test runs, because that test's timer callback still uses the handle.
void atCmdHandleWIFIOFF(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_EXE || gDrvWifi == nullptr || timedSenTestRunning())
        return cme(cmd, kNotAllowed);
    // A background count cannot outlive its receiver.
    if (gWifiSenTest.running) {
        // The scan is stopped while the handle is still valid; closing comes after.
        drvWifiScanAsyncStop(gDrvWifi);
        gWifiSenTest.running = false;
        gWifiSenTest.count = 0;
    }
    drvWifiClose(gDrvWifi);
    gDrvWifi = nullptr;
    atCmdRespOK(cmd->engine);
}

void atCmdHandleWIFISCAN(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST) {
        info(cmd, "+WIFISCAN: <0-13>, <timeout>, <max_ap>");
        return atCmdRespOK(cmd->engine);
    }
    // The test form above is answered even with the receiver closed; everything from here on needs
    // it open and free.
    if (cmd->type == AT_CMD_READ || gDrvWifi == nullptr || timedSenTestRunning())
        return cme(cmd, kExecFailed);
    ScanParams p;
    if (!scanParams(cmd, &p))
        return cme(cmd, kBadParam);
    // Room for the largest number of access points the caller accepts, at most 300 entries. Each
    // exit below this point has to free it.
    wifiApInfo_t *aps = static_cast<wifiApInfo_t *>(calloc(p.maxAp, sizeof(wifiApInfo_t)));
    if (aps == nullptr)
        return cme(cmd, kNoMemory);
    wifiScanRequest_t req = {p.maxAp, 0, p.timeout, aps};
    bool ok = false;
    if (p.channel != 0) {
        ok = drvWifiScanChannel(gDrvWifi, &req, p.channel);
    } else {
        // All calls share one request, so the results of the channels gather in a single list; an
        // access point heard in two passes is still listed once.
        for (uint32_t pass = 0; pass < p.passes; pass++) {
            for (uint32_t ch = 1; ch <= kChannels; ch++) {
                ok = drvWifiScanChannel(gDrvWifi, &req, ch);
                if (!ok)
                    break;
            }
        }
    }
    if (!ok) {
        free(aps);
        return cme(cmd, kExecFailed);
    }
    sortWeakestFirst(aps, req.found);
    char text[64];
    for (uint32_t i = 0; i < req.found; i++) {
        snprintf(text, sizeof text, "%x%lx, %i, %u", unsigned(aps[i].bssid_high), (unsigned long)aps[i].bssid_low,
                 int(aps[i].rssival), unsigned(aps[i].channel));
        info(cmd, text);
    }
    free(aps);
    atCmdRespOK(cmd->engine);
}

// The command form is checked before the receiver, so a bare AT+WIFISENTEST gives the
// not-supported code even when Wi-Fi is closed. The first parameter then picks the timed test (0)
// or the background count (1).
void atCmdHandleWIFISENTEST(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST) {
        info(cmd, "+WIFISENTEST: 0, <1-13>, <interval>, <1-100>");
        info(cmd, "+WIFISENTEST: 1, <0-1>, <1-13>");
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kNotSupported);
    if (gDrvWifi == nullptr || timedSenTestRunning())
        return cme(cmd, kExecFailed);
    bool ok = cmd->param_count >= 1;
    const uint32_t kind = ok ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok) : 0;
    if (!ok)
        return cme(cmd, kBadParam);
    if (kind == 0)
        return senTestTimed(cmd);
    senTestBackground(cmd);
}

} // extern "C"
