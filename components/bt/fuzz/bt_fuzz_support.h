/* What the Bluetooth fuzz targets share: the stack's platform tables over a
 * counting allocator (so that a target can require every allocation back
 * when its layers stop), a HAL that keeps the ACL packets the stack sent,
 * the stack's kernel brought up once, received ACL buffers made as the
 * transport hands them over, a peer's PDU on a channel, and the message
 * pump. Each target is its own program: the state here is one per
 * program. */
#ifndef BT_FUZZ_SUPPORT_H
#define BT_FUZZ_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_osi.h"

namespace btfuzz {

/* Allocations the stack holds now. */
inline long gLive = 0;
/* ACL packets the stack sent: counted always, kept while `gKeepSent`. */
inline unsigned long gAclSent = 0;
inline bool gKeepSent = false;
inline std::vector<std::vector<uint8_t>> gSent;

inline int gDummy;
inline void *fMalloc(size_t n)
{
    gLive++;
    return malloc(n == 0 ? 1 : n);
}
inline void fFree(void *p)
{
    if (p != nullptr) {
        gLive--;
        free(p);
    }
}
inline void *fMutex(void) { return &gDummy; }
inline int fLock(void *, int) { return 0; }
inline void fUnlock(void *) {}
inline void fMutexDelete(void *) {}
inline int fPut(void *, const osi_event_t *, UINT32) { return 1; }
inline int fSend(UINT8 type, const UINT8 *data, UINT16 len)
{
    if (type == HCI_PKT_ACL) {
        gAclSent++;
        if (gKeepSent)
            gSent.emplace_back(data, data + len);
    }
    return 0;
}
inline const bt_stack_osi_interface_t kOsi = {nullptr, nullptr, nullptr, nullptr, fPut,  nullptr, nullptr,
                                              fMalloc, fFree,   nullptr, nullptr, nullptr, nullptr, nullptr,
                                              fMutex,  fLock,   fUnlock, fMutexDelete, nullptr};
inline const bt_stack_hal_interface_t kHal = {nullptr, fSend, nullptr, nullptr, nullptr, nullptr, nullptr};

/* The platform tables, the configuration, timers, messages, the transport
 * and the device manager, as the stack's enable sets them up. */
inline void installStack()
{
    bt_stack_osi_interface_init(&kOsi);
    bt_stack_log_init(nullptr);
    bt_stack_hal_init(&kHal);
    bt_main_init_stack_config(bt_stack_default_config());
    uki_timer_initialise();
    bthost_message_initialise();
    hci_transport_init();
    bt_mgr_init();
}

/* Runs the queued host messages through `deliver` (which must not free
 * the message) and frees each. */
template <typename Deliver>
void pump(Deliver deliver)
{
    for (int guard = 0; guard < 10000; guard++) {
        module_message_t *m = bthost_get_front_message();
        if (m == nullptr)
            break;
        deliver(m);
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

/* A received ACL buffer on `handle` holding a copy of the bytes. */
inline hci_data_t *received(const uint8_t *bytes, size_t n, UINT16 handle)
{
    auto *p = static_cast<UINT8 *>(osi_malloc(n == 0 ? 1 : n));
    memcpy(p, bytes, n);
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_ACL;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p;
    h->len = UINT16(n);
    h->hci_handle_flags = handle;
    return h;
}

/* The controller's report that the ACL link `handle` to the peer
 * 01:02:03:04:05:<last> is up, given to the device manager. */
inline void linkUp(UINT16 handle, uint8_t last = 6)
{
    const uint8_t complete[] = {0x03, 11, 0, uint8_t(handle), 0, 1, 2, 3, 4, 5, last, 1, 0};
    hci_data_t *e = received(complete, sizeof(complete), handle);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
}

/* A peer's L2CAP PDU on `cid` of link `handle`, cut into ACL fragments of
 * at most `fragment` bytes; `after` runs after each fragment. */
template <typename After>
void peerPdu(UINT16 handle, UINT16 cid, const uint8_t *payload, size_t n, size_t fragment, After after)
{
    std::vector<uint8_t> pdu = {uint8_t(n), uint8_t(n >> 8), uint8_t(cid), uint8_t(cid >> 8)};
    pdu.insert(pdu.end(), payload, payload + n);
    for (size_t at = 0; at < pdu.size(); at += fragment) {
        const size_t len = pdu.size() - at < fragment ? pdu.size() - at : fragment;
        host_l2cap_sar_data_ind(handle, received(pdu.data() + at, len, handle), at == 0 ? 0x2000 : 0x1000);
        after();
    }
}

/* The identifier of the module's last L2CAP signalling command with this
 * code among the kept packets, and the first data word after its header. */
inline bool lastSignal(UINT8 code, UINT8 *id, UINT16 *word)
{
    for (auto it = gSent.rbegin(); it != gSent.rend(); ++it) {
        const auto &a = *it;
        if (a.size() >= 14 && a[6] == 1 && a[7] == 0 && a[8] == code) {
            *id = a[9];
            *word = UINT16(a[12] | a[13] << 8);
            return true;
        }
    }
    return false;
}

/* The peer opens a channel on `psm` from its CID 0x0041 and both sides
 * configure it, each signalling PDU going through `send(cid, bytes, n)`:
 * false when the module did not answer with a connection response and a
 * configuration request; else the module's CID in `cid`. */
template <typename Send>
bool peerOpensChannel(UINT16 psm, Send send, UINT16 *cid)
{
    const uint8_t open[] = {0x02, 1, 4, 0, uint8_t(psm), uint8_t(psm >> 8), 0x41, 0x00};
    send(L2CAP_SIGNALLING_CID, open, sizeof(open));
    UINT8 id = 0;
    UINT16 unused = 0;
    if (!lastSignal(0x03, &id, cid) || !lastSignal(0x04, &id, &unused))
        return false;
    /* (a configuration response ends its signalling packet) */
    const uint8_t rsp[] = {0x05, id, 6, 0, uint8_t(*cid), uint8_t(*cid >> 8), 0, 0, 0, 0};
    const uint8_t req[] = {0x04, 3, 4, 0, uint8_t(*cid), uint8_t(*cid >> 8), 0, 0};
    send(L2CAP_SIGNALLING_CID, rsp, sizeof(rsp));
    send(L2CAP_SIGNALLING_CID, req, sizeof(req));
    return true;
}

/* Ends the program when the layers kept allocations an input made. */
inline void requireAllBack(const char *target, long before)
{
    if (gLive != before) {
        fprintf(stderr, "%s: %ld allocations not given back\n", target, gLive - before);
        abort();
    }
}

/* The transport started afresh: the commands the stack sent wait for credits
 * no controller returns here, so each input starts with none outstanding. */
inline void restartTransport()
{
    hci_transport_shutdown();
    hci_transport_init();
}

/* The same, with the stack's timers stopped with the transport (as at a
 * disable). */
inline void restartTransportAndTimers()
{
    hci_transport_shutdown();
    uki_timer_reset();
    hci_transport_init();
}

/* An input read as pieces, each a 16-bit little-endian length (modulo
 * `maxLength`) and that many bytes (fewer at the input's end), at most
 * `maxPieces` of them. */
inline std::vector<std::vector<uint8_t>> lengthPrefixedPieces(const uint8_t *data, size_t size, size_t maxLength,
                                                              size_t maxPieces = 64)
{
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t at = 0; at + 2 <= size && pieces.size() < maxPieces;) {
        size_t n = size_t(data[at] | data[at + 1] << 8) % maxLength;
        at += 2;
        if (n > size - at)
            n = size - at;
        pieces.emplace_back(data + at, data + at + n);
        at += n;
    }
    return pieces;
}

/* One input of a target whose device manager keeps the peer's record from
 * the first link on: one empty run makes that record before the first count.
 * The input is cut to `maxSize` bytes; the program ends when the run kept
 * allocations. */
inline void runCounted(const char *target, const uint8_t *data, size_t size, size_t maxSize,
                       void (*run)(const uint8_t *data, size_t size))
{
    static bool warm = false;
    if (!warm) {
        warm = true;
        run(nullptr, 0);
    }
    if (size > maxSize)
        size = maxSize;
    const long before = gLive;
    run(data, size);
    requireAllBack(target, before);
}

} // namespace btfuzz

#endif
