/* Fuzz target over what the controller sends: a byte stream through the H4
 * parser into the host stack (receive entry, task loop, HCI flow
 * bookkeeping, command completions and the controller initialisation
 * list's parsing of their return parameters), with the stack's memory
 * counted: everything taken for an input is given back at cleanup. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>

#include "bt_fuzz_support.h"

#include "bt_h4_link.h"
#include "bt_stack.h"

namespace {

using btfuzz::fFree;
using btfuzz::fLock;
using btfuzz::fMalloc;
using btfuzz::fMutex;
using btfuzz::fMutexDelete;
using btfuzz::fUnlock;
using btfuzz::gDummy;

std::deque<osi_event_t> gEvents;

int fThread(task_context_t *t)
{
    t->task_handle = &gDummy;
    return 1;
}
void *fQueueCreate(UINT32, UINT32) { return &gDummy; }
int fPut(void *, const osi_event_t *e, UINT32)
{
    gEvents.push_back(*e);
    return 1;
}
int fGet(void *, osi_event_t *, UINT32) { return 0; }
void *fTimerCreate(void *, UINT32, UINT32, UINT32, osi_timer_cb_t) { return &gDummy; }
int fTimerStart(void *) { return 1; }
int fTimerStop(void *) { return 1; }
void fTimerDelete(void *) {}
UINT32 fRand(void) { return 0x12345678; }
int fSend(UINT8, const UINT8 *, UINT16) { return 0; }

const bt_stack_osi_interface_t kOsi = {fThread, nullptr,      fQueueCreate, nullptr, fPut,        fGet,
                                       nullptr, fMalloc,      fFree,        fTimerCreate, fTimerStart, nullptr,
                                       fTimerStop, fTimerDelete, fMutex,   fLock,       fUnlock,    fMutexDelete,
                                       fRand};
const bt_stack_hal_interface_t kHal = {nullptr, fSend, nullptr, nullptr, nullptr, nullptr, nullptr};

void deliver(void *, const UINT8 *packet, UINT32 length)
{
    UINT32 n = length - 1;
    auto *copy = static_cast<UINT8 *>(osi_malloc(n));
    memcpy(copy, packet + 1, n);
    bt_stack_hal_get_interface()->recv(packet[0], copy, UINT16(n));
}

void pump()
{
    for (int guard = 0; !gEvents.empty() && guard < 100000; guard++) {
        osi_event_t e = gEvents.front();
        gEvents.pop_front();
        bt_main_handle_event(e.nEventId, e.nParam1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bt_stack_osi_interface_init(&kOsi);
    bt_stack_log_init(nullptr);
    bt_stack_hal_init(&kHal);
    bt_stack_init(bt_stack_default_config(), nullptr);
    bt_stack_enable();
    pump();
    static bt_h4_parser_t parser;
    bt_h4_parser_reset(&parser);
    /* The first bytes decide how much time passes between chunks, so that
     * guards and timers run too. */
    size_t at = 0;
    while (at < size) {
        size_t chunk = 1 + data[at] % 64;
        at++;
        if (chunk > size - at)
            chunk = size - at;
        bt_h4_parser_feed(&parser, data + at, UINT32(chunk), deliver, nullptr);
        at += chunk;
        pump();
        if (at < size && data[at - 1] % 7 == 0) {
            for (int i = 0; i < 31; i++)
                uki_handle_expired_timers(0);
            pump();
        }
    }
    bt_stack_cleanup();
    /* Messages the cleanup dropped and events never taken. */
    while (!gEvents.empty()) {
        osi_event_t e = gEvents.front();
        gEvents.pop_front();
        if (e.nEventId == BT_EVENT_HCI_RECV)
            host_buf_hci_buf_free(reinterpret_cast<hci_data_t *>(uintptr_t(e.nParam1)));
    }
    btfuzz::requireAllBack("hci_event_fuzz", 0);
    return 0;
}
