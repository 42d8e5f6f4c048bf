/* The application image's GNSS over the open API's GNSS family. The open
 * API's serial notification only posts the NMEA arrival to "vessik_gnss",
 * which reads the text off UART3 and keeps it in the ring; the image reads
 * the ring. The ring and the thread's buffer come from the heap: the chip's
 * static RAM has no room for them. */
#include "vessik_gnss.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vessik_datacall.h"
#include "vessik_debug.h"
#include "vessik_os.h"
#include "zv_gnss.h"
#include "zv_uart.h"

// Carries NMEA text from the receiver to a polling reader. The serial notification posts a message
// to a queue, a thread takes it, reads the text from the port and appends it to a ring, and
// Vessik_GNSS_GetNmea empties the ring. The ring's mutex guards its indexes and bytes between
// thread and reader. Options are stored by Vessik_GNSS_Configuration_Set and applied by
// Vessik_GNSS_Init, which also switches the receiver on; gInited gates the switch, the polling and
// the thread's work.
#define GNSS_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_gnss\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint16_t kRingSlots = 2049; /* one slot always free: 2048 bytes */
constexpr uint32_t kNmeaEvent = ZV_UART_EVENT_RX_ARRIVED;
constexpr uint32_t kQueueDepth = 100;
constexpr uint32_t kThreadStack = 8192;
constexpr uint8_t kStateClosed = 0;
constexpr uint8_t kStateUpdating = 1;
constexpr unsigned kUpdateWaits = 30;
constexpr uint32_t kUpdateWaitMs = 500;

struct vessik_gnss_configuration {
    uint8_t vessik_gnss_msg_set;
    uint8_t vessik_gnss_sys_set;
    uint8_t vessik_gnss_agnss_set;
    uint8_t vessik_gnss_apflash_set;
    uint8_t vessik_gnss_bckp_set;
    uint8_t reserved;
};

// read_index is the next byte to take and write_index the next slot to fill. Equal indexes mean
// empty, which is why one slot must stay free: a full ring would otherwise look the same.
struct Vessik_RingBuff {
    Vessik_Mutex_t gnss_mutex;
    uint16_t read_index;
    uint16_t write_index;
    uint8_t init_flag;
    uint8_t buffer[kRingSlots];
};

struct NmeaMsg {
    uint32_t id;
    uint32_t port;
    uint32_t size;
    uint32_t reserved;
};

// Defaults used when the image sets nothing: message mask 0x1F; system, assisted GNSS and flash
// firmware 1; backup 0.
vessik_gnss_configuration gConfig = {0x1F, 1, 1, 1, 0, 0};
Vessik_RingBuff *ringbuff = nullptr;
Vessik_MsgQ_t vessik_nmea_read_msgQueue = 0;
Vessik_Thread_t vessik_nmea_read_task = 0;
volatile bool gInited = false;

// Adding kRingSlots before the remainder keeps the value positive after a wrap: write 5 and read
// 2045 give (5 + 2049 - 2045) % 2049 = 9 bytes.
uint16_t used(const Vessik_RingBuff &r) { return uint16_t((r.write_index + kRingSlots - r.read_index) % kRingSlots); }

/* The ring record and its lock, once; false when either cannot be had. */
bool ringCreate()
{
    if (ringbuff == nullptr) {
        ringbuff = static_cast<Vessik_RingBuff *>(calloc(1, sizeof(Vessik_RingBuff)));
        if (ringbuff == nullptr)
            return false;
    }
    if (ringbuff->gnss_mutex == 0 && (ringbuff->gnss_mutex = Vessik_Mutex_Create()) == 0) {
        GNSS_LOG("GNSS mutex create failed.");
        return false;
    }
    // Reached on each call, so an existing ring is kept but emptied, under the lock because the
    // thread may be writing to it.
    Vessik_Mutex_Lock(ringbuff->gnss_mutex, VESSIK_WAIT_FOREVER);
    ringbuff->read_index = ringbuff->write_index = 0;
    ringbuff->init_flag = 1;
    Vessik_Mutex_Unlock(ringbuff->gnss_mutex);
    return true;
}

void ringDestroy()
{
    if (ringbuff == nullptr)
        return;
    if (ringbuff->gnss_mutex != 0)
        Vessik_Mutex_Delete(ringbuff->gnss_mutex);
    free(ringbuff);
    ringbuff = nullptr;
}

/* Runs in the serial driver's notification: never waits. */
void nmeaNotify(uint32_t event_id, zv_uart_port_number_e port, uint32_t len)
{
    if (event_id != kNmeaEvent || vessik_nmea_read_msgQueue == 0)
        return;
    NmeaMsg msg = {event_id, uint32_t(port), len, 0};
    // The timeout of 0 keeps the driver's context from blocking; when the queue is full the
    // message is lost.
    Vessik_MsgQ_Put(vessik_nmea_read_msgQueue, &msg, sizeof msg, 0);
}

void nmeaReadThread(void *)
{
    // If this allocation fails the thread still takes messages off the queue, but reads no text.
    uint8_t *chunk = static_cast<uint8_t *>(malloc(kRingSlots));
    for (;;) {
        NmeaMsg msg;
        if (Vessik_MsgQ_Get(vessik_nmea_read_msgQueue, &msg, sizeof msg, VESSIK_WAIT_FOREVER) != 0)
            continue;
        if (msg.id != kNmeaEvent || !gInited || chunk == nullptr)
            continue;
        // Limits the read to the size of chunk, however much the notification announced.
        const uint32_t want = msg.size < kRingSlots ? msg.size : kRingSlots;
        if (want == 0 || zv_gnss_nmea_get(zv_uart_port_number_e(msg.port), chunk, want) != 0)
            continue;
        /* The chunk was cleared first: the text runs to its first NUL. */
        uint32_t n = 0;
        while (n < want && chunk[n] != 0)
            n++;
        vessikGnssRingWrite(chunk, n);
        // Clears the old text, so that a shorter one next time is not followed by its tail.
        memset(chunk, 0, kRingSlots);
    }
}

// Makes what is missing and keeps what exists. The queue comes first because the thread waits on
// it as soon as it runs.
bool serviceCreate()
{
    if (vessik_nmea_read_msgQueue == 0 &&
        (vessik_nmea_read_msgQueue = Vessik_MsgQ_Create(kQueueDepth, sizeof(NmeaMsg))) == 0) {
        GNSS_LOG("create gnss msg queue failed.");
        return false;
    }
    if (vessik_nmea_read_task == 0) {
        Vessik_ThreadAttr attr = {"vessik_gnss", kThreadStack, VESSIK_PRIORITY_SERVICE, nmeaReadThread, nullptr};
        if ((vessik_nmea_read_task = Vessik_Thread_Create(&attr)) == 0) {
            GNSS_LOG("vessik gnss task created failed.");
            return false;
        }
    }
    return true;
}

// The thread goes before the queue it waits on. Zeroed handles let serviceCreate make both again.
void serviceDestroy()
{
    if (vessik_nmea_read_task != 0)
        Vessik_Thread_Delete(vessik_nmea_read_task);
    vessik_nmea_read_task = 0;
    if (vessik_nmea_read_msgQueue != 0)
        Vessik_MsgQ_Delete(vessik_nmea_read_msgQueue);
    vessik_nmea_read_msgQueue = 0;
}

/* "$PDTINFO," and its checksum: the receiver answers with its identity. */
void requestDeviceInfo()
{
    static const char kBody[] = "PDTINFO,";
    // The checksum is the XOR of the characters between '$' and '*'. For this body it is 0x62, so
    // the line sent is "$PDTINFO,*62" with CR and LF, 14 bytes.
    uint8_t sum = 0;
    for (const char *p = kBody; *p != '\0'; p++)
        sum ^= uint8_t(*p);
    char line[24];
    const int n = snprintf(line, sizeof line, "$%s*%x\r\n", kBody, unsigned(sum));
    if (n <= 0 || zv_uart_write(ZV_UART_PORT_3, reinterpret_cast<uint8_t *>(line), uint32_t(n)) != n)
        GNSS_LOG("gnss device info request fail");
}

int switchOn()
{
    if (zv_gnss_state_info_get() != kStateClosed)
        return -1;
    if (zv_gnss_switch(GNSS_ENABLE) == 0) {
        unsigned waits = 0;
        while (zv_gnss_state_info_get() == kStateUpdating) {
            // Up to 30 waits of 500 ms give a firmware update 15 seconds. If it is still running
            // after that, the receiver is switched off again.
            if (waits++ >= kUpdateWaits) {
                GNSS_LOG("GNSS firmware update failed with timeout!!");
                zv_gnss_switch(GNSS_DISABLE);
                return -1;
            }
            GNSS_LOG("GNSS firmware upgrade in progress, please wait.");
            Vessik_msleep(kUpdateWaitMs);
        }
    }
    // Text from an earlier session is dropped, so the reader starts with the new one. ringbuff
    // exists here because Vessik_GNSS_Switch lets nobody in before gInited is set.
    Vessik_Mutex_Lock(ringbuff->gnss_mutex, VESSIK_WAIT_FOREVER);
    ringbuff->read_index = ringbuff->write_index = 0;
    Vessik_Mutex_Unlock(ringbuff->gnss_mutex);
    GNSS_LOG("GNSS ringbuffer flush success.");
    zv_gnss_callback_register(nmeaNotify);
    // The state is read afresh, since the request only makes sense to a receiver that is neither
    // closed nor updating.
    const uint8_t state = zv_gnss_state_info_get();
    if (state != kStateClosed && state != kStateUpdating)
        requestDeviceInfo();
    else
        GNSS_LOG("gnss dev not ready");
    return 0;
}

} // namespace

extern "C" {

bool vessikGnssRingReset(void) { return ringCreate(); }

uint32_t vessikGnssRingWrite(const uint8_t *data, uint32_t len)
{
    if (ringbuff == nullptr || !ringbuff->init_flag || data == nullptr)
        return 0;
    Vessik_Mutex_Lock(ringbuff->gnss_mutex, VESSIK_WAIT_FOREVER);
    Vessik_RingBuff &r = *ringbuff;
    const uint32_t room = uint32_t(kRingSlots - 1 - used(r));
    uint32_t n = 0;
    if (room == 0) {
        GNSS_LOG("Buffer is full, windex=%d, rindex=%d.", r.write_index, r.read_index);
    } else {
        // Keeps the start of the chunk and never overwrites unread text: with 2040 bytes in the
        // ring there is room for 8, so of 100 new bytes the first 8 stay.
        n = len < room ? len : room;
        for (uint32_t i = 0; i < n; i++) {
            r.buffer[r.write_index] = data[i];
            r.write_index = uint16_t((r.write_index + 1) % kRingSlots);
        }
    }
    Vessik_Mutex_Unlock(r.gnss_mutex);
    return n;
}

uint32_t vessikGnssRingRead(uint8_t *buffer, uint32_t len)
{
    if (ringbuff == nullptr || !ringbuff->init_flag || buffer == nullptr)
        return 0;
    uint32_t copied = 0;
    // Copies in passes of at most 2048 bytes and frees the lock between them, so the thread can
    // add text during a long read. It ends when len is reached or a pass finds the ring empty.
    for (;;) {
        const uint32_t remaining = len - copied;
        const uint32_t want = remaining < kRingSlots - 1 ? remaining : kRingSlots - 1;
        Vessik_Mutex_Lock(ringbuff->gnss_mutex, VESSIK_WAIT_FOREVER);
        Vessik_RingBuff &r = *ringbuff;
        const uint32_t avail = used(r);
        const uint32_t n = want < avail ? want : avail;
        for (uint32_t i = 0; i < n; i++) {
            buffer[copied + i] = r.buffer[r.read_index];
            r.read_index = uint16_t((r.read_index + 1) % kRingSlots);
        }
        Vessik_Mutex_Unlock(r.gnss_mutex);
        copied += n;
        if (n == 0 || copied >= len)
            return copied;
    }
}

int Vessik_GNSS_Init(Vessik_GNSSInitStruct *init)
{
    (void)init; /* the image polls: its callback is never called */
    if (!ringCreate() || !serviceCreate()) {
        // The service goes before the ring, because the thread writes to the ring.
        serviceDestroy();
        ringDestroy();
        return -1;
    }
    // Set before the receiver is switched on: Vessik_GNSS_Switch refuses without it, and the
    // thread throws messages away until then.
    gInited = true;
    GNSS_LOG("Vessik GNSS Config : sys %d, msg %d, agnss %d, apflash %d, bckp %d ", gConfig.vessik_gnss_sys_set,
             gConfig.vessik_gnss_msg_set, gConfig.vessik_gnss_agnss_set, gConfig.vessik_gnss_apflash_set,
             gConfig.vessik_gnss_bckp_set);
    bool ok = true;
    if (gConfig.vessik_gnss_agnss_set != 0) {
        /* The service's address, identifiers and key are the system's
         * (the GNSS settings record): only the data profile is the image's. */
        const int pdp = Vessik_DataCall_GetCurrentPDP();
        ok = zv_gnss_agps_param_cfg(uint8_t(pdp < 0 ? 1 : pdp), nullptr, nullptr, nullptr, nullptr) == 0;
    }
    // Each step runs only if all before it succeeded, so the first failure skips the rest and
    // leads to the teardown below.
    ok = ok && zv_gnss_agps_cfg(zv_AGPSGnssSW(gConfig.vessik_gnss_agnss_set)) == 0;
    // The stored value 1 is passed on as 5; the other values go through unchanged.
    // Vessik_GNSS_Configuration_Get still gives 1.
    ok = ok && zv_gnss_sys_type_cfg(gConfig.vessik_gnss_sys_set == 1 ? 5 : gConfig.vessik_gnss_sys_set) == 0;
    ok = ok && zv_gnss_apflash_enable(gConfig.vessik_gnss_apflash_set) == 0;
    ok = ok && Vessik_GNSS_Switch(1) == 0;
    if (ok)
        return 0;
    gInited = false;
    serviceDestroy();
    ringDestroy();
    return -1;
}

int Vessik_GNSS_Switch(uint8_t on)
{
    if (!gInited) {
        GNSS_LOG("GNSS not inited.");
        return -1;
    }
    if (on == 1)
        return switchOn();
    if (on == 0) {
        // Switching off a receiver that is already closed counts as a failure.
        if (zv_gnss_state_info_get() != kStateClosed && zv_gnss_switch(GNSS_DISABLE) == 0) {
            GNSS_LOG("GNSS open successful.");
            return 0;
        }
        return -1;
    }
    return -1;
}

int Vessik_GNSS_GetState(uint8_t *state)
{
    if (state == nullptr)
        return -1;
    *state = zv_gnss_state_info_get();
    return 0;
}

int Vessik_GNSS_GetNmea(uint8_t *buffer, uint32_t len)
{
    if (!gInited || ringbuff == nullptr) {
        GNSS_LOG("GNSS not init.");
        return -1;
    }
    if (buffer == nullptr)
        return -1;
    // The count is not passed on: an empty ring also gives 0 and leaves the buffer as it was.
    vessikGnssRingRead(buffer, len);
    return 0;
}

// Goes straight to the open API, without a range check here and without the change of 1 to 5 made
// in Vessik_GNSS_Init. The stored option stays as it was.
int Vessik_GNSS_SetSysType(uint32_t type) { return zv_gnss_sys_type_cfg(type) == 0 ? 0 : -1; }

int Vessik_GNSS_GetSysType(uint32_t *type)
{
    // The answer comes from the open API's settings, not from gConfig.
    zv_gnss_cfg_s cfg;
    if (type == nullptr || zv_gnss_get_cfg(&cfg) != 0)
        return -1;
    *type = cfg.nmea_cfg.gnss_nmea_sys_type;
    GNSS_LOG("gnss sys type : %d", int(*type));
    return 0;
}

int Vessik_GNSS_enableGST(uint8_t opt)
{
    (void)opt;
    return -1;
}

int Vessik_GNSS_Configuration_Set(uint32_t type, uint32_t value)
{
    // The options are applied during Vessik_GNSS_Init, so a later change would have no effect and
    // is refused.
    if (gInited)
        return -1;
    switch (type) {
    case VESSIK_GNSS_CFG_SYS:
        if (value > 7 || value == 2)
            return -1;
        gConfig.vessik_gnss_sys_set = uint8_t(value);
        return 0;
    case VESSIK_GNSS_CFG_AGNSS:
        if (value > 1)
            return -1;
        gConfig.vessik_gnss_agnss_set = uint8_t(value);
        return 0;
    case VESSIK_GNSS_CFG_APFLASH:
        if (value > 1)
            return -1;
        gConfig.vessik_gnss_apflash_set = uint8_t(value);
        return 0;
    default:
        return -1;
    }
}

int Vessik_GNSS_Configuration_Get(uint32_t type)
{
    switch (type) {
    case VESSIK_GNSS_CFG_SYS:
        return gConfig.vessik_gnss_sys_set;
    case VESSIK_GNSS_CFG_AGNSS:
        return gConfig.vessik_gnss_agnss_set;
    case VESSIK_GNSS_CFG_APFLASH:
        return gConfig.vessik_gnss_apflash_set;
    default:
        return -1;
    }
}

} // extern "C"
