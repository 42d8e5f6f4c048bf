/* What the open LE API's air tests share: the log of the events the API
 * reported (any record with an `id`), kept under a lock since the API's
 * thread adds while the test reads, and the ATT PDU framed for the
 * attribute protocol's fixed L2CAP channel, as the scripted peer sends it. */
#ifndef BT_AIR_EVENT_LOG_H
#define BT_AIR_EVENT_LOG_H

#include <stdint.h>

#include <mutex>
#include <vector>

#include "osi_api.h"
#include "sim_harness.h"

namespace bttest {

template <typename Seen> class EventLog {
public:
    void add(const Seen &s)
    {
        sim::HostAllocScope host;
        std::lock_guard<std::mutex> g(lock_);
        all_.push_back(s);
    }

    /* The events with this id, in the order they came. */
    std::vector<Seen> with(uint32_t id)
    {
        sim::HostAllocScope host;
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Seen> out;
        for (auto &e : all_)
            if (e.id == id)
                out.push_back(e);
        return out;
    }

    /* Waits in firmware time for the count-th event with this id. */
    bool waitFor(uint32_t id, size_t count, int ms)
    {
        for (int t = 0; t < ms; t += 20) {
            if (with(id).size() >= count)
                return true;
            osiThreadSleep(20);
        }
        return with(id).size() >= count;
    }

private:
    std::mutex lock_;
    std::vector<Seen> all_;
};

/* An ATT PDU with its L2CAP header (channel 4). */
inline std::vector<uint8_t> attOverL2cap(const std::vector<uint8_t> &pdu)
{
    std::vector<uint8_t> l2 = {uint8_t(pdu.size()), uint8_t(pdu.size() >> 8), 0x04, 0x00};
    l2.insert(l2.end(), pdu.begin(), pdu.end());
    return l2;
}

} // namespace bttest

#endif
