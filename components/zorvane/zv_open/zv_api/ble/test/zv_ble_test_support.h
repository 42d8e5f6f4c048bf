/* What the open LE API's tests share: the LE layers up over the recording
 * HAL (ble_test_support.h), the flat interface over their tables, the API
 * thread, Bluetooth counted as started (turning on counts),
 * and the events the application callback saw with copies of their
 * payloads (which the API thread frees after the callback). */
#ifndef ZV_BLE_TEST_SUPPORT_H
#define ZV_BLE_TEST_SUPPORT_H

#include <string.h>

#include <vector>

#include "../../../../../bt/test/ble_test_support.h"
#include "osi_api.h"
#include "zv_ble.h"
#include "zv_ble_gatt_client.h"
#include "zv_ble_gatt_server.h"


namespace zvble {

using bletest::Bytes;

struct Seen {
    uint32_t id = 0, param1 = 0, param2 = 0, param3 = 0;
    Bytes bytes;            /* the payload's data (see copyPayload) */
    uint16_t handle = 0;    /* events 105, 106 */
    uint16_t uuid = 0;      /* events 105, 106 */
    zv_ble_uuid_handle_pdu_s services = {};
    zv_ble_scan_report_info_s report = {};
};

inline std::vector<Seen> &seen()
{
    static std::vector<Seen> s;
    return s;
}

inline uint32_t n(uint32_t id) { return id - 0x820B0000u; }

inline void copyPayload(const zv_event_t *e, Seen &s)
{
    const void *p = reinterpret_cast<const void *>(uintptr_t(e->param2));
    if (p == nullptr || e->param1 != 0)
        return;
    switch (n(e->id)) {
    case 100: case 101: case 124:
        s.bytes.assign(static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + 6);
        break;
    case 105: case 106: {
        auto *d = static_cast<const zv_ble_gatt_data_s *>(p);
        s.bytes.assign(d->data, d->data + d->len);
        s.handle = d->att_handle;
        s.uuid = d->uuid_s;
        break;
    }
    case 107: case 108: case 112: case 113: case 116: case 117: case 118: case 120: {
        auto *g = static_cast<const zv_att_general_rsp_s *>(p);
        s.bytes.assign(g->pay_load, g->pay_load + g->length);
        break;
    }
    case 111: s.services = *static_cast<const zv_ble_uuid_handle_pdu_s *>(p); break;
    case 103: s.report = *static_cast<const zv_ble_scan_report_info_s *>(p); break;
    case 141: {
        auto *u = static_cast<const zv_ble_smp_user_info_s *>(p);
        s.param3 = u->pin;
        s.bytes = {u->pair_mode};
        break;
    }
    default: break;
    }
}

inline void onEvent(zv_event_t *e, void *)
{
    sim::HostAllocScope host;
    Seen s;
    s.id = e->id;
    s.param1 = e->param1;
    s.param2 = e->param2;
    s.param3 = e->param3;
    copyPayload(e, s); /* 141: param3 becomes the passkey */
    seen().push_back(std::move(s));
}

/* Lets the API thread deliver what was posted. */
inline void settle() { osiThreadSleep(20); }

/* The events of id 0x820B0000 + `num` seen since the last take (taken). */
inline std::vector<Seen> take(uint32_t num)
{
    settle();
    sim::HostAllocScope host;
    std::vector<Seen> out;
    auto &s = seen();
    for (auto it = s.begin(); it != s.end();) {
        if (n(it->id) == num) {
            out.push_back(*it);
            it = s.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

inline void clearSeen()
{
    settle();
    sim::HostAllocScope host;
    seen().clear();
}

enum class Role { Server, Client };

/* The LE layers, the API thread and one role initialised with Bluetooth
 * counted as started; then `body`; then the role released. One per test
 * program run: the API thread lives as long as the program. */
template <typename F> void withRole(Role role, F body)
{
    auto r = sim::runFirmware([&] {
        {
            sim::HostAllocScope host;
            seen().clear();
        }
        /* As at boot: the flat interface is set up before anything
         * initialises the LE stack's interface. */
        bt_core_init(nullptr, bt_stack_default_config(), nullptr);
        bletest::up();
        zv_bt_init();
        app_bt_start(); /* no task to take it: Bluetooth stays "turning on" */
        if (role == Role::Server)
            EXPECT_EQ(zv_ble_gatt_server_init(onEvent), ZV_BT_SUCCESS);
        else
            EXPECT_EQ(zv_ble_gatt_client_init(onEvent), ZV_BT_SUCCESS);
        body();
        settle();
        if (role == Role::Server)
            zv_ble_gatt_server_release();
        else
            zv_ble_gatt_client_release();
        ble_stack_clear_service();
    });
    ASSERT_TRUE(r.finished);
}

/* The commands of `opcode` sent since the last take (credits returned). */
inline std::vector<Bytes> sentCommands(uint16_t opcode)
{
    bletest::pumpCredits();
    std::vector<Bytes> out;
    for (auto &c : bletest::commands())
        if (bletest::opcode(c) == opcode) {
            sim::HostAllocScope host;
            out.push_back(c);
        }
    return out;
}

} // namespace zvble

#endif
