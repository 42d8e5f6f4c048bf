// The image's Bluetooth translators on their own: the open API's events
// renumbered and copied into records the image owns, the pairing state they
// keep, the watchdog feed through floods, and the calls refused before they
// reach the API.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim_harness.h"
#include "vessik_bt.h"
#include "vessik_bt_translate.h"
#include "zv_ble.h"
#include "zv_bt.h"

/* The security manager's calls, counted; they answer gSmpAnswer. */
namespace {
// Plain globals that resetForTest does not touch, so a test that compares them has to zero them
// first.
int gStartPairCalls = 0, gConfirmCalls = 0;
int32_t gSmpAnswer = ZV_BT_SUCCESS;
zv_ble_smp_user_confirm_s gLastConfirm = {};
} // namespace

// Follows the naming of the linker's --wrap option, which sends calls of zv_ble_smp_start_paring
// here, so the test decides the answer without a real security manager.
extern "C" int32_t __wrap_zv_ble_smp_start_paring(uint16_t)
{
    gStartPairCalls++;
    return gSmpAnswer;
}

extern "C" int32_t __wrap_zv_ble_smp_user_confirm(uint16_t, const zv_ble_smp_user_confirm_s *confirm)
{
    gConfirmCalls++;
    // Copied by value, because the pointer need not stay valid once the call returns and the test
    // looks at the record after the firmware run.
    gLastConfirm = *confirm;
    return gSmpAnswer;
}

namespace {

using Bytes = std::vector<uint8_t>;

/* What the image's callback saw: the record's numbers and the bytes of the
 * payload it was given (read, then released as the image does). */
struct Seen {
    uint32_t id, param1, param2, param3;
    Bytes payload;
};

// Points at the local vector of onFirmware while a run lasts and is null otherwise, so record may
// only be reached from inside a run.
std::vector<Seen> *gSeen;
/* How to read the payload of the next events: its size and, for records
 * that point to a buffer, where the pointer and its length are. */
size_t gPayloadSize = 0;
bool gPayloadHasBuffer = false;
size_t gBufferExtra = 0; /* bytes read past the buffer's length (the serial port's zero) */

// Both callbacks end here. The order matters: the payload is copied first, then the inner buffer
// is freed, then the record that holds the pointer to it.
void record(Vessik_Event *ev, void *ctx, const char *who)
{
    EXPECT_EQ(ctx, nullptr);
    Seen s{ev->id, ev->param1, ev->param2, ev->param3, {}};
    Bytes bytes;
    // A payload size of 0 means that the payload is neither read nor freed, so a test that expects
    // one has to set gPayloadSize before it sends the event.
    if (ev->param2 != 0 && gPayloadSize > 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(ev->param2));
        const uint8_t *buf = nullptr;
        uint16_t len = 0;
        if (gPayloadHasBuffer) {
            // Records with a buffer share one layout: a 2-byte length at offset 0 and the pointer
            // at offset 4. A record laid out differently would be misread here and in the free
            // below.
            memcpy(&len, p, 2);
            memcpy(&buf, p + 4, sizeof buf);
        }
        // Whatever must outlive the firmware run is allocated inside such a scope; the vectors
        // filled here are read by the test after the run has ended.
        sim::HostAllocScope host;
        bytes.assign(p, p + gPayloadSize);
        if (buf != nullptr)
            s.payload.assign(buf, buf + len + gBufferExtra);
        else
            s.payload = bytes;
    }
    // The pointer is read out of the record, so this has to happen before the record itself is
    // freed.
    if (gPayloadHasBuffer && ev->param2 != 0)
        free(*reinterpret_cast<void **>(uintptr_t(ev->param2) + 4));
    if (ev->param2 != 0 && gPayloadSize > 0)
        free(reinterpret_cast<void *>(uintptr_t(ev->param2)));
    sim::HostAllocScope host;
    // Marks events seen by secondCb with bit 16, far above the event numbers used here: id 1
    // becomes 0x10001, while firstCb leaves it at 1.
    s.id |= who[0] == 's' ? 0x10000u : 0; // which callback saw it
    gSeen->push_back(s);
}

void firstCb(Vessik_Event *ev, void *ctx) { record(ev, ctx, "first"); }
void secondCb(Vessik_Event *ev, void *ctx) { record(ev, ctx, "second"); }

void *heapCopy(const void *src, size_t n)
{
    void *p = calloc(1, n);
    memcpy(p, src, n);
    return p;
}

/* Runs body on the firmware with fresh translator state. */
std::vector<Seen> onFirmware(const std::function<void()> &body)
{
    std::vector<Seen> seen;
    gSeen = &seen;
    auto r = sim::runFirmware([&] {
        // Reset before the body and again after it, so neither a kept callback nor a pairing state
        // passes from one run to the next.
        vessik::bt::resetForTest();
        body();
        vessik::bt::resetForTest();
    });
    EXPECT_TRUE(r.finished);
    gSeen = nullptr;
    // The reading settings are put back as well, so a test that sets none of them starts with
    // payloads ignored.
    gPayloadSize = 0;
    gPayloadHasBuffer = false;
    gBufferExtra = 0;
    return seen;
}

// Builds the event from the number's offset to ZV_BT_BASE and calls the translator directly. The
// payload must be null or come from calloc, since it is freed here. Only the outer record is
// freed, so a buffer it points to is not covered.
void send(void (*translator)(zv_event_t *, void *), uint32_t n, uint32_t param1, void *payload, uint32_t param3 = 0)
{
    zv_event_t ev = {ZV_BT_BASE + n, param1, uint32_t(uintptr_t(payload)), param3};
    translator(&ev, nullptr);
    // The API thread releases its own payload after the callback; the
    // image's copies are its own.
    free(payload);
}

void initClassic(Vessik_BT_Callback cb)
{
    Vessik_BtInitStruct init = {cb};
    Vessik_BT_Init(&init); // the callback is kept whatever the API answers
}

void initBle(Vessik_BT_Callback cb)
{
    Vessik_BleInitStruct init = {cb};
    Vessik_BLE_GattClientInit(&init);
}

TEST(VessikBtTranslate, ClassicEventsRenumbered)
{
    // Numbers 200 to 212 move down by 160, so 206 becomes 46, and 500 becomes 61. The rows 199 and
    // 213 sit just outside that block and must be dropped.
    struct Row {
        uint32_t n;
        uint32_t image; /* 0xFFFFFFFF: dropped */
    };
    const Row rows[] = {{1, 0},    {2, 1},    {200, 40}, {206, 46}, {212, 52}, {500, 61},         {501, 62},
                        {300, ~0u}, {400, ~0u}, {3, ~0u},  {100, ~0u}, {213, ~0u}, {199, ~0u}};
    auto seen = onFirmware([&] {
        initClassic(firstCb);
        for (const Row &row : rows) {
            const bool profile = (row.n >= 200 && row.n <= 212) || row.n == 500 || row.n == 501;
            void *payload = nullptr;
            if (profile) {
                // The state has non-zero upper bytes, so a copy that took more than the low byte
                // would show. For 500 the low byte is 500 % 256 = 244.
                zv_bt_profile_event_info_t info = {int32_t(0x1234500 + row.n % 256), {{1, 2, 3, 4, 5, 6}}};
                payload = heapCopy(&info, sizeof info);
            }
            // Set afresh for each row, which works because the callback runs inside the translator
            // call made by send.
            gPayloadSize = profile ? sizeof(Vessik_BtHfpEventInfo) : 0;
            send(vessik::bt::classicTranslator, row.n, 7, payload, 9);
        }
    });
    std::vector<uint32_t> ids;
    for (const Seen &s : seen) {
        ids.push_back(s.id);
        EXPECT_EQ(s.param1, 7u);
        EXPECT_EQ(s.param3, 9u);
        if (s.id >= 40) {
            // One byte of state and six of address, with no padding between them.
            ASSERT_EQ(s.payload.size(), 7u);
            // Works back from the image's number to the API's: id 52 gives 212, and id 61 gives
            // 500, which the cast cuts to 244, the same low byte the sender put in.
            EXPECT_EQ(s.payload[0], uint8_t(s.id >= 61 ? 500 + s.id - 61 : 200 + s.id - 40))
                << "the state's low byte";
            EXPECT_EQ(Bytes(s.payload.begin() + 1, s.payload.end()), (Bytes{1, 2, 3, 4, 5, 6}));
        }
    }
    // The order is that of the rows; a dropped event leaves no entry at all.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 40, 46, 52, 61, 62}));
}

TEST(VessikBtTranslate, InquiryResultCopiedToTheImagesLayout)
{
    auto seen = onFirmware([&] {
        initClassic(firstCb);
        zv_bt_inquiry_info_s info = {};
        memcpy(info.addr.addr, "\x11\x22\x33\x44\x55\x66", 6);
        info.rssi = 0xC4;
        memcpy(info.device_name, "peer", 5);
        // Leaves no second terminator in the source, so a copy that ran past the first one would
        // carry x bytes into the image's record.
        memset(info.device_name + 5, 'x', sizeof info.device_name - 5); // past the terminator: not copied
        info.device_class = 0x5A020C;
        info.status = 3;
        gPayloadSize = sizeof(Vessik_BtInquiryInfo);
        send(vessik::bt::classicTranslator, 8, 0, heapCopy(&info, sizeof info));
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 6u);
    Vessik_BtInquiryInfo r;
    ASSERT_EQ(seen[0].payload.size(), sizeof r);
    memcpy(&r, seen[0].payload.data(), sizeof r);
    EXPECT_EQ(Bytes(r.addr, r.addr + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(r.rssi, 0xC4);
    // Compares the whole array and not just the string: 4 letters and 19 zeros make 23 bytes, so
    // the tail must be zero-filled.
    EXPECT_EQ(std::string(r.device_name, sizeof r.device_name), std::string("peer") + std::string(19, '\0'));
    EXPECT_EQ(r.device_class, 0x5A020Cu);
    EXPECT_EQ(r.status, 3);
}

TEST(VessikBtTranslate, SerialPortDataOfFiveBytesArrivesAsSixEndingInZero)
{
    auto seen = onFirmware([&] {
        initClassic(firstCb);
        auto *info = static_cast<zv_bt_spp_data_info_t *>(calloc(1, sizeof(zv_bt_spp_data_info_t)));
        // Exactly five bytes are copied, without the literal's terminator, so the sixth byte seen
        // by the callback has to come from the translator.
        info->buf = static_cast<uint8_t *>(heapCopy("hello", 5));
        info->dataLen = 5;
        gPayloadSize = sizeof(Vessik_BtSppData);
        gPayloadHasBuffer = true;
        // Makes record read one byte past the stated length, which is where the added zero is
        // expected.
        gBufferExtra = 1;
        send(vessik::bt::classicTranslator, 502, 0, info);
        // The API's buffer is gone; the image's copy is not the same memory.
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 14u);
    EXPECT_EQ(seen[0].payload, (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
}

// Three events are sent and two arrive. The first goes to firstCb although secondCb was offered
// later, the one after the release is dropped, and the last reaches secondCb. The two refused
// inits come first, which shows that they do not occupy the callback's place.
TEST(VessikBtTranslate, SecondInitKeepsTheFirstCallbackAndReleaseForgetsIt)
{
    int nullInit = 0, nullRecord = 0;
    auto seen = onFirmware([&] {
        Vessik_BtInitStruct none = {nullptr};
        nullInit = Vessik_BT_Init(&none);
        nullRecord = Vessik_BT_Init(nullptr);
        initClassic(firstCb);
        initClassic(secondCb);
        send(vessik::bt::classicTranslator, 1, 0, nullptr);
        Vessik_BT_Release();
        send(vessik::bt::classicTranslator, 2, 0, nullptr);
        initClassic(secondCb);
        send(vessik::bt::classicTranslator, 2, 0, nullptr);
    });
    EXPECT_EQ(nullInit, -1);
    EXPECT_EQ(nullRecord, -1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 0u) << "the first callback";
    EXPECT_EQ(seen[1].id, 0x10000u | 1u) << "after a release, the new one";
}

TEST(VessikBtTranslate, ServiceListCallsTheImageOncePerService)
{
    auto seen = onFirmware([&] {
        initBle(firstCb);
        auto *pdu = static_cast<zv_ble_uuid_handle_pdu_s *>(calloc(1, sizeof(zv_ble_uuid_handle_pdu_s)));
        // 0x103 is 259 and its low byte is 3, so a translator that used the full value would go
        // far beyond the three entries filled in below.
        pdu->num = 0x103; // the count is the low byte
        for (int i = 0; i < 3; i++) {
            // The entries differ in all fields checked: handles 1 to 9, 11 to 19 and 21 to 29,
            // short UUIDs from 0x1800, and a last long UUID byte from 0xA0. A repeated or shifted
            // entry would therefore show.
            pdu->uuid_handle[i] = {uint16_t(1 + 10 * i), uint16_t(9 + 10 * i), uint16_t(0x1800 + i), {}};
            pdu->uuid_handle[i].uuid_l[15] = uint8_t(0xA0 + i);
        }
        gPayloadSize = sizeof(Vessik_BleHandleUUIDInfo);
        send(vessik::bt::bleTranslator, 111, 0, pdu);
    });
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; i++) {
        // One API event gives three callbacks with the same number, each with a record of its own
        // to release.
        EXPECT_EQ(seen[i].id, 27u);
        Vessik_BleHandleUUIDInfo r;
        ASSERT_EQ(seen[i].payload.size(), sizeof r);
        memcpy(&r, seen[i].payload.data(), sizeof r);
        EXPECT_EQ(r.start_handle, 1 + 10 * i);
        EXPECT_EQ(r.end_handle, 9 + 10 * i);
        EXPECT_EQ(r.uuid_s, 0x1800 + i);
        EXPECT_EQ(r.uuid_l[15], 0xA0 + i);
    }
}

TEST(VessikBtTranslate, GattWriteLongerThanTheRecordKeepsItsFirst250Bytes)
{
    auto seen = onFirmware([&] {
        initBle(firstCb);
        // One length above the record's 250 bytes and one well below it, to cover both the cut and
        // the zero fill.
        for (uint16_t len : {uint16_t(300), uint16_t(20)}) {
            auto *d = static_cast<zv_ble_gatt_data_s *>(calloc(1, sizeof(zv_ble_gatt_data_s)));
            d->len = len;
            d->data = static_cast<uint8_t *>(calloc(1, len));
            for (uint16_t i = 0; i < len; i++)
                d->data[i] = uint8_t(i);
            d->uuid_s = 0x2A29;
            d->att_handle = 18;
            gPayloadSize = sizeof(Vessik_BleGattData);
            // Sent by hand because send would free d and with it the only pointer to its data,
            // which has to be freed first.
            zv_event_t ev = {ZV_BT_BASE + 105, 0, uint32_t(uintptr_t(d)), 0};
            vessik::bt::bleTranslator(&ev, nullptr);
            free(d->data);
            free(d);
        }
    });
    ASSERT_EQ(seen.size(), 2u);
    const uint16_t lens[] = {250, 20};
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(seen[k].id, 21u);
        Vessik_BleGattData r;
        ASSERT_EQ(seen[k].payload.size(), sizeof r);
        memcpy(&r, seen[k].payload.data(), sizeof r);
        EXPECT_EQ(r.len, lens[k]);
        // The last byte kept holds its own index, 249 for the cut write and 19 for the short one,
        // so this checks both the length and the place the bytes came from.
        EXPECT_EQ(r.data[lens[k] - 1], uint8_t(lens[k] - 1));
        // Only the short write has a tail to check; for the other, index 250 would lie past the
        // bytes the record keeps.
        if (lens[k] < 250) {
            EXPECT_EQ(r.data[lens[k]], 0) << "the rest zero-filled";
        }
        EXPECT_EQ(r.uuid_s, 0x2A29);
        EXPECT_EQ(r.att_handle, 18);
    }
}

TEST(VessikBtTranslate, LeEventsRenumberedAndDataCopied)
{
    auto seen = onFirmware([&] {
        initBle(firstCb);
        // The numbers from 104 to 121 move down by 84, so 104 becomes 20 and 121 becomes 37. The
        // last three rows must be dropped, 122 being the first number after that block.
        const uint32_t plain[][2] = {{1, 0}, {2, 1}, {104, 20}, {109, 25}, {110, 26}, {114, 30},
                                     {115, 31}, {119, 35}, {121, 37}, {300, ~0u}, {8, ~0u}, {122, ~0u}};
        for (const auto &p : plain)
            send(vessik::bt::bleTranslator, p[0], 0, nullptr, p[0]);
        // The numbers whose payload is a length and a pointer. They are sent after the plain ones
        // because the two settings below would make record look for a buffer.
        const uint32_t general[] = {107, 108, 112, 113, 116, 117, 118, 120};
        gPayloadSize = sizeof(Vessik_BleGeneralData);
        gPayloadHasBuffer = true;
        for (uint32_t n : general) {
            auto *g = static_cast<zv_att_general_rsp_s *>(calloc(1, sizeof(zv_att_general_rsp_s)));
            g->length = 3;
            g->pay_load = static_cast<uint8_t *>(heapCopy("\x01\x02\x03", 3));
            // The payload and its record are freed only after the translator returns, the buffer
            // before the record, so send does not fit here either.
            zv_event_t ev = {ZV_BT_BASE + n, 0, uint32_t(uintptr_t(g)), n};
            vessik::bt::bleTranslator(&ev, nullptr);
            free(g->pay_load);
            free(g);
        }
    });
    std::vector<uint32_t> ids;
    for (const Seen &s : seen) {
        ids.push_back(s.id);
        // Picks the ids of the general list, 107 to 120 less 84, leaving out 30, 31 and 35, which
        // are plain events. Those and the rest must arrive with a null payload.
        if (s.id == 23 || s.id == 24 || (s.id >= 28 && s.id <= 36 && s.id != 30 && s.id != 31 && s.id != 35))
            EXPECT_EQ(s.payload, (Bytes{1, 2, 3})) << s.id;
        else
            EXPECT_EQ(s.param2, 0u) << s.id;
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 20, 25, 26, 30, 31, 35, 37, 23, 24, 28, 29, 32, 33, 34, 36}));
}

unsigned gFeeds = 0;
void countFeed() { gFeeds++; }

// The feed comes on every 200th event of number 103 and on every 100th of 107 or 108. The rows
// test both sides of a threshold: 199 events give none and 200 give one, and with 250 of number
// 108 the last 50 add nothing to the two feeds.
TEST(VessikBtTranslate, FloodsOfReportsFeedTheWatchdog)
{
    struct Row {
        uint32_t n;
        int events;
        unsigned feeds;
    };
    const Row rows[] = {{103, 199, 0}, {103, 200, 1}, {103, 400, 2}, {107, 99, 0},
                        {107, 100, 1}, {108, 100, 1}, {108, 250, 2}};
    for (const Row &row : rows) {
        gFeeds = 0;
        // A new run for each row resets the translator, so events counted in one row do not bring
        // the next row closer to its feed.
        onFirmware([&] {
            initBle(firstCb);
            vessik::bt::setWatchdogFeed(countFeed);
            for (int i = 0; i < row.events; i++)
                send(vessik::bt::bleTranslator, row.n, 0, nullptr);
        });
        EXPECT_EQ(gFeeds, row.feeds) << row.n << " x" << row.events;
    }
}

TEST(VessikBtTranslate, PairingStateFollowsTheEvents)
{
    std::vector<int> states, paired, results, starts, confirms;
    // The counters belong to this file and outlast a run, so they start from zero here, not in
    // onFirmware.
    gStartPairCalls = gConfirmCalls = 0;
    gSmpAnswer = ZV_BT_SUCCESS;
    onFirmware([&] {
        initBle(firstCb);
        // Takes one entry for each of the four lists at every step, so the same index in the
        // expected lists below means the same step. A step added without a note, or a note without
        // its four values, would shift them against each other.
        auto note = [&] {
            sim::HostAllocScope host;
            states.push_back(vessik::bt::pairState());
            paired.push_back(vessik::bt::devicePaired());
            starts.push_back(gStartPairCalls);
            confirms.push_back(gConfirmCalls);
        };
        auto addr = [] { return heapCopy("\x01\x02\x03\x04\x05\x06", 6); };
        send(vessik::bt::bleTranslator, 100, 0, addr());
        note(); // connected: 0, not paired
        // Cancelling makes sense only during pairing: here the state is 0, so -1 must come back
        // and the confirm counter must stay at 0.
        const int cancelOutside = Vessik_BLE_SmpUserConfirm({VESSIK_BLE_SMP_PAIR_CANCELLED, 0}, 0);
        note(); // refused without a call
        const int pinOutside = Vessik_BLE_SmpUserConfirm({VESSIK_BLE_SMP_CONFIRM_WITH_PIN, 123456}, 0);
        note(); // passed on in any state
        zv_ble_smp_user_info_s req = {0, 6, 123456};
        send(vessik::bt::bleTranslator, 141, 0, heapCopy(&req, sizeof req));
        note(); // a request: pairing
        const int cancelInside = Vessik_BLE_SmpUserConfirm({VESSIK_BLE_SMP_PAIR_CANCELLED, 0}, 0);
        note(); // passed on while pairing
        // The first parameter carries the result of number 140: a non-zero value is a failure, and
        // 0 completes the pairing.
        send(vessik::bt::bleTranslator, 140, 5, nullptr);
        note(); // failed: still pairing, not paired
        send(vessik::bt::bleTranslator, 140, 0, nullptr);
        note(); // done
        const int again = Vessik_BLE_SmpStartPair(0);
        note(); // paired: 0 with no call
        send(vessik::bt::bleTranslator, 101, 0, addr());
        note(); // disconnected: 0 and the flag cleared
        // From here the wrapped calls fail, which shows what the state becomes when the API
        // refuses to start pairing.
        gSmpAnswer = ZV_BT_NO_CONNECTION_ERR;
        const int fresh = Vessik_BLE_SmpStartPair(0);
        note(); // called, refused: -1, yet pairing
        sim::HostAllocScope host;
        // Assigned inside the host scope, like the lists in note, because it is read after the
        // run.
        results = {cancelOutside, pinOutside, cancelInside, again, fresh};
    });
    // Put back for the tests that follow, since the wrapped calls would otherwise go on failing.
    gSmpAnswer = ZV_BT_SUCCESS;
    // 0 is idle, 1 pairing and 2 done. At index 7 a new start on a paired device moves 2 back to 1
    // although no call is made, and the paired flag stays 1. Index 8 is the disconnection, and
    // index 9 shows 1 although the call was refused.
    EXPECT_EQ(states, (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 1, 0, 1}));
    EXPECT_EQ(paired, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(starts, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // The cancel at index 1 adds nothing, the PIN at index 2 makes it 1, and the cancel during
    // pairing at index 4 makes it 2.
    EXPECT_EQ(confirms, (std::vector<int>{0, 0, 1, 1, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(results, (std::vector<int>{-1, 0, 0, 0, -1}));
    // The last confirmation passed on was the cancel during pairing, which replaced the PIN
    // recorded before it.
    EXPECT_EQ(gLastConfirm.pair_op, VESSIK_BLE_SMP_PAIR_CANCELLED);
}

TEST(VessikBtTranslate, SecurityRequestAndScanReportRecords)
{
    auto seen = onFirmware([&] {
        initBle(firstCb);
        zv_ble_smp_user_info_s req = {0x44, 7, 987654};
        gPayloadSize = sizeof(Vessik_BleSmpUserInfo);
        send(vessik::bt::bleTranslator, 141, 0, heapCopy(&req, sizeof req));
        zv_ble_scan_report_info_s rep = {};
        // The name has no terminator, so its length travels beside it and the check below reads
        // exactly four characters.
        rep.name_length = 4;
        memcpy(rep.name, "beac", 4);
        rep.addr_type = 1;
        memcpy(rep.addr.addr, "\xA1\xA2\xA3\xA4\xA5\xA6", 6);
        rep.event_type = 4;
        rep.data_length = 31;
        rep.rssi = 0xB0;
        memset(rep.raw_data, 0x5C, sizeof rep.raw_data);
        gPayloadSize = sizeof(Vessik_BleScanReportInfo);
        send(vessik::bt::bleTranslator, 103, 0, heapCopy(&rep, sizeof rep));
        // The maximum interval stands before the minimum in this record, and the values all
        // differ, so two swapped fields would be noticed.
        zv_ble_update_conn_infos_s up = {0, 80, 60, 2, 500};
        gPayloadSize = sizeof(Vessik_BleUpdateConnInfos);
        send(vessik::bt::bleTranslator, 102, 0, heapCopy(&up, sizeof up));
    });
    ASSERT_EQ(seen.size(), 3u);
    Vessik_BleSmpUserInfo u;
    memcpy(&u, seen[0].payload.data(), sizeof u);
    EXPECT_EQ(seen[0].id, 64u);
    EXPECT_EQ(u.cid, 0x44u);
    EXPECT_EQ(u.pair_mode, 7);
    EXPECT_EQ(u.pin, 987654u);
    Vessik_BleScanReportInfo s;
    memcpy(&s, seen[1].payload.data(), sizeof s);
    EXPECT_EQ(seen[1].id, 19u);
    EXPECT_EQ(s.name_length, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s.name), 4), "beac");
    EXPECT_EQ(s.addr_type, 1);
    EXPECT_EQ(s.addr[5], 0xA6);
    EXPECT_EQ(s.event_type, 4);
    EXPECT_EQ(s.data_length, 31);
    EXPECT_EQ(s.rssi, 0xB0);
    // Index 30 is the last of the 31 data bytes, so a copy that stopped short would fail here.
    EXPECT_EQ(s.raw_data[30], 0x5C);
    Vessik_BleUpdateConnInfos c;
    memcpy(&c, seen[2].payload.data(), sizeof c);
    EXPECT_EQ(seen[2].id, 18u);
    EXPECT_EQ(c.max_interval, 80);
    EXPECT_EQ(c.min_interval, 60);
    EXPECT_EQ(c.latency, 2);
    EXPECT_EQ(c.timeout, 500);
}

TEST(VessikBtTranslate, NullRecordsAndOutOfRangeArgumentsRefused)
{
    std::vector<int> r;
    onFirmware([&] {
        Vessik_BtBleAddr a = {};
        uint8_t n = 0;
        // Has room for all eleven entries, so the call below is refused for its count and not for
        // a short buffer.
        Vessik_BleSmpDevInfo list[11];
        std::vector<int> out = {
            Vessik_BTBLE_GetStatus(nullptr),       Vessik_BTBLE_SetLocalName(nullptr),
            Vessik_BTBLE_GetLocalName(nullptr),    Vessik_BTBLE_GetScanReportFilter(nullptr),
            Vessik_BT_GetLocalAddr(nullptr),       Vessik_BT_StartBond(nullptr),
            Vessik_BT_SPP_Send(nullptr),           Vessik_BLE_AdvSetParam(nullptr),
            Vessik_BLE_GattAddService(0, nullptr, 1), Vessik_BLE_ConnectAddr(2, &a),
            Vessik_BLE_ConnectAddr(0, nullptr),    Vessik_BLE_SmpGetPairedDevInfo(11, &n, list),
            Vessik_BLE_SmpGetPairedDevInfo(1, nullptr, list), Vessik_BLE_GetConnectionStatus(&a, nullptr),
            Vessik_BLE_GattWriteChara(0, 3, nullptr), Vessik_BLE_GattReadCharaByUuid(0, nullptr, nullptr),
        };
        Vessik_BleInitStruct none = {nullptr};
        out.push_back(Vessik_BLE_GattServerInit(&none));
        out.push_back(Vessik_BLE_GattClientInit(nullptr));
        // Reconnection is offered as calls that do nothing.
        out.push_back(Vessik_BT_Reconnect() + 1);
        // These two return 0, and the added 1 turns that into 1, which sets them apart from the -1
        // of the refusals in the same list.
        out.push_back(Vessik_BT_Reconnect_Set(3, 1000) + 1);
        sim::HostAllocScope host;
        r = out;
    });
    // Sixteen calls in the initialiser, two refused inits and two reconnection calls. The loop
    // covers the first 18, so a call added to the list also moves the indexes checked after it.
    ASSERT_EQ(r.size(), 20u);
    for (size_t i = 0; i < 18; i++)
        EXPECT_EQ(r[i], -1) << i;
    EXPECT_EQ(r[18], 1);
    EXPECT_EQ(r[19], 1);
}

TEST(VessikBtTranslate, ProfileCallsRefusedWithoutTheirRecordsOrAConnection)
{
    std::vector<int> r;
    // Started at 9, a value the final checks do not accept, so finding 0 afterwards proves that
    // the calls wrote the state.
    uint8_t a2dp = 9, avrcp = 9;
    onFirmware([&] {
        Vessik_BtBleAddr a = {{1, 2, 3, 4, 5, 6}};
        char number[] = "0123";
        uint8_t st = 0;
        uint32_t vol = 0;
        std::vector<int> out = {
            Vessik_BT_HFP_Connect(nullptr), Vessik_BT_HFP_dial(&a, nullptr), Vessik_BT_HFP_dial(nullptr, number),
            Vessik_BT_HFP_SetVolume(nullptr, 3), Vessik_BT_HFP_CtrlThreeWayCall(nullptr, 1),
            Vessik_BT_A2DP_GetAddr(nullptr), Vessik_BT_A2DP_GetConnectStatus(nullptr),
            Vessik_BT_AVRCP_GetVol(nullptr), Vessik_BT_AVRCP_GetPlayStatus(nullptr),
            Vessik_BT_AVRCP_GetConnectStatus(nullptr),
            // Not initialised, nothing connected: the API refuses.
            Vessik_BT_HFP_dial(&a, number), Vessik_BT_AVRCP_Start(), Vessik_BT_AVRCP_GetVol(&vol),
            Vessik_BT_AVRCP_GetPlayStatus(&st),
        };
        // The connection states are read out whatever they are.
        out.push_back(Vessik_BT_A2DP_GetConnectStatus(&a2dp));
        out.push_back(Vessik_BT_AVRCP_GetConnectStatus(&avrcp));
        sim::HostAllocScope host;
        r = out;
    });
    // The first ten are refused for a null argument, the next four by the API itself, and the last
    // two succeed because a disconnected state is still a valid answer.
    ASSERT_EQ(r.size(), 16u);
    for (size_t i = 0; i < 14; i++)
        EXPECT_EQ(r[i], -1) << i;
    EXPECT_EQ(r[14], 0);
    EXPECT_EQ(r[15], 0);
    EXPECT_EQ(a2dp, 0) << "disconnected";
    EXPECT_EQ(avrcp, 0) << "disconnected";
}

} // namespace
