/* Test support for the RPC channel: the IPC layer, the modem model with its
 * RPC end, and a capture of the firmware's text traces. For tests inside
 * sim::runFirmware. */
#ifndef RPC_TEST_SUPPORT_H
#define RPC_TEST_SUPPORT_H

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "drv_md_ipc.h"
#include "hal_shmem.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"

namespace rpctest {

/* Polls (the virtual clock moves while the test thread sleeps) until `done`
 * holds or `ms` of chip time passed. */
template <typename Predicate>
bool waitFor(Predicate done, uint32_t ms = 10000)
{
    for (uint32_t waited = 0; !done(); waited += 20) {
        if (waited >= ms)
            return false;
        osiThreadSleep(20);
    }
    return true;
}

/* The IPC layer and a released modem that answers RPC. */
inline bool startModem()
{
    ipcInit();
    sim::modem::rpc::install();
    sim::modem::release();
    return waitFor([] { return sim::modem::released(); });
}

/* The shared regions a modem image would bring, for tests that load none:
 * the audio device, which starts with the modem's power-on, needs its
 * region "audio_sm". */
inline const halShmemRegion_t kTestRegions[] = {
    {"audio_sm", 0x80030000u, 0x5000u, 0},
};

/* The modem's first event: from then on calls go through. */
inline bool announceModem(rpcChannel_t *channel, uint32_t id = 5001)
{
    if (halShmemGetRegion("audio_sm") == nullptr && gMemIndexListCount == 0) {
        gMemIndexListAddress = kTestRegions;
        gMemIndexListCount = 1;
    }
    sim::modem::rpc::sendEvent(id, 0, 0, 0);
    return waitFor([channel] { return channel->bCpInd; });
}

/* Every text trace of the firmware, kept on the host. Lives outside the
 * run (a panic leaves the body without unwinding); attach() from the body,
 * since power-on clears the firmware's sink. */
class TraceCapture {
public:
    TraceCapture() { current() = this; }
    ~TraceCapture() { current() = nullptr; }
    void attach() { osiTraceSetSink(sink); }
    bool contains(const std::string &needle) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const std::string &line : mLines) {
            if (line.find(needle) != std::string::npos)
                return true;
        }
        return false;
    }
    std::string all() const
    {
        sim::HostAllocScope host;
        std::lock_guard<std::mutex> lock(mMutex);
        std::string text;
        for (const std::string &line : mLines)
            text += line + "\n";
        return text;
    }

private:
    static TraceCapture *&current()
    {
        static TraceCapture *capture = nullptr;
        return capture;
    }
    static void sink(unsigned, const char *text)
    {
        sim::HostAllocScope host;
        TraceCapture *capture = current();
        if (capture != nullptr) {
            std::lock_guard<std::mutex> lock(capture->mMutex);
            capture->mLines.emplace_back(text);
        }
    }
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace rpctest

#endif
