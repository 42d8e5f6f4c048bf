/* The USB audio function: the function record with its USB Audio Class 1.0
 * descriptor and operations, its data through the USB serial channel
 * "ZUAC", and the three tasks that drive the audio API's PCM handles:
 * "uac_cfg" opens and closes them, "uac_play" moves host audio into the
 * call uplink, "uac_rec" moves the call downlink (or the ring pattern) to
 * the host. Call control tells it when calls ring, start and end. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'U', 'A', 'C')

#include "zv_uac.h"

#include <stdlib.h>
#include <string.h>

#include "audio_recorder.h"
#include "drv_serial.h"
#include "usb_serial.h"
#include "zorv_at_dispatch.h"
#include "zv_audio.h"

// The format is pasted onto a string literal, so fmt has to be a literal too; the caller's address
// and the line number come before the message's own arguments.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

// One name serves both ends of the channel: the function binds the USB serial side under it and
// zv_uac_open creates the device with it, so the two uses must stay equal.
constexpr uint32_t kTagZUAC = DRV_SERIAL_NAME('Z', 'U', 'A', 'C');
constexpr uint32_t kRxFifo = 0x40000;
constexpr uint32_t kTxFifo = 0x20000;
// 8000 samples a second times 2 bytes times 0.02 s gives 320. pcmConfig and kPaceMs rest on the
// same figures, so a change of rate or block length has to be made in all of them.
constexpr unsigned kBlock = 320; /* 20 ms of 8000 Hz mono 16-bit audio */
constexpr unsigned kPaceMs = 20;
// Counted in blocks of 20 ms: 50 blocks give 1000 ms of tone and the 249 below give 4980 ms of
// silence, so one ring cycle is 299 blocks, nominally 5.98 s.
constexpr unsigned kRingToneBlocks = 50;
constexpr unsigned kRingSilenceBlocks = 249;
constexpr unsigned kVoiceWaitSteps = 50;

// These ids are compared with event->id in zv_uac_audeventcb and come from outside, so they must
// match what the sender uses; an id that is not listed is logged and otherwise ignored.
constexpr uint32_t kEvAcceptSpeechCallRsp = 551;
constexpr uint32_t kEvInitiateSpeechCallRsp = 553;
constexpr uint32_t kEvReleaseCallRsp = 554;
constexpr uint32_t kEvSpeechCallInd = 5006;
constexpr uint32_t kEvReleaseCallInd = 5013;
constexpr uint32_t kEvErrorInd = 5014;
constexpr uint32_t kEvCallEnd = 5053;
constexpr uint32_t kEvAudioOnInd = 5063;
constexpr uint32_t kEvAlertInd = 5064;

/* Offsets in the descriptor of the numbers written at bind. */
constexpr unsigned kOffCtrl[] = {2, 10};
// The first offset is an entry in the class-specific header's list, the other two are the
// interface number fields of alternates 0 and 1. The speaker stream starts at byte 69, so its
// number lies at 69 + 2 = 71, and 9 bytes later at 80 for the second alternate.
constexpr unsigned kOffSpeaker[] = {25, 71, 80};
constexpr unsigned kOffMic[] = {26, 123, 132};
// Start of the speaker's standard endpoint descriptor, not of a single field: createUacFunc lays a
// usb_endpoint_descriptor_t over it. Inserting or removing bytes earlier in the template shifts
// this and the other offsets after that point.
constexpr unsigned kOffRxEndp = 105;
constexpr unsigned kOffTxEndp = 157;

// Never sent as it stands: each function record takes its own copy, and bindUac patches the
// interface numbers in that copy, so a later record starts from unpatched bytes.
const uint8_t kDescTemplate[ZV_UAC_DESC_SIZE] = {
    /* interface association */
    0x08, 0x0B, 0x00, 0x03, 0x01, 0x01, 0x00, 0x00,
    /* audio control interface */
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
    /* class-specific AC header: 52 bytes in all, two streaming interfaces */
    0x0A, 0x24, 0x01, 0x00, 0x01, 0x34, 0x00, 0x02, 0x00, 0x00,
    /* input terminal 1: microphone */
    0x0C, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    /* output terminal 2: USB streaming, from 1 */
    0x09, 0x24, 0x03, 0x02, 0x01, 0x01, 0x00, 0x01, 0x00,
    /* input terminal 3: USB streaming */
    0x0C, 0x24, 0x02, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    /* output terminal 4: speaker, from 3 */
    0x09, 0x24, 0x03, 0x04, 0x01, 0x03, 0x00, 0x03, 0x00,
    /* speaker stream, alternates 0 and 1 */
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
    0x09, 0x04, 0x00, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,
    0x07, 0x24, 0x01, 0x03, 0x00, 0x01, 0x00,
    0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x40, 0x1F, 0x00,
    0x09, 0x05, 0x00, 0x01, 0x10, 0x00, 0x04, 0x00, 0x00,
    0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00,
    /* microphone stream, alternates 0 and 1 */
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
    0x09, 0x04, 0x00, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,
    0x07, 0x24, 0x01, 0x02, 0x00, 0x01, 0x00,
    0x0B, 0x24, 0x02, 0x01, 0x01, 0x02, 0x10, 0x01, 0x40, 0x1F, 0x00,
    0x09, 0x05, 0x80, 0x01, 0x10, 0x00, 0x04, 0x00, 0x00,
    0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00,
};
static_assert(sizeof(kDescTemplate) == ZV_UAC_DESC_SIZE, "descriptor size");

struct uac_intf_t {
    // Directions are seen from the device: rx is the speaker stream, which the host sends, and tx
    // is the microphone stream, which the host receives.
    uint8_t ctrl_intf, rx_intf, tx_intf;
    uint8_t spare[2];
};

// One per USB composition, allocated zeroed by createUacFunc and freed by destroyUac. State that
// has to survive it, such as the tasks, the lock and the live PCM handles, is kept in g_uconfig
// instead.
struct f_uac_t {
    // Must stay the first member: uacOf casts a copsFunc_t pointer straight to the record, and
    // destroyUac frees the record through that same pointer.
    copsFunc_t func;
    usbSerial_t serial;
    uint32_t serial_name;
    uac_intf_t intf;
    uint8_t uac_desc[ZV_UAC_DESC_SIZE];
    uint8_t state;
    // Copies of the handles in g_uconfig, updated along with them by "uac_cfg"; the play and
    // record tasks look at g_uconfig, not at these.
    PCM_HANDLE_T recorder, player;
    atDevice_t *usrl;
    osiMutex_t *lock;
    // Both bits are needed (value 3) before "uac_cfg" acts on anything but the device event. A new
    // record starts again at 1 and so needs a new device event.
    uint32_t init_state; /* bit 0 created, bit 1 device known */
};

struct zv_uac_config_t {
    osiMutex_t *lock;
    osiThread_t *record_task, *config_task, *play_task;
    // remote_ring makes later alert events leave the record path alone. is_local_ring is raised by
    // "uac_rec" once it really starts the pattern and keeps a second one from being queued.
    // local_ring_stop is polled before each block, so a stop takes effect after about 20 ms.
    volatile uint8_t remote_ring, is_local_ring, local_ring_stop;
    // Both handles are written only by "uac_cfg", with the lock held. The other tasks read them
    // without it and take null as the sign that the path is gone.
    PCM_HANDLE_T volatile play_hd;
    PCM_HANDLE_T volatile record_hd;
    // Set at hang-up for the paths open at that moment, and used up by
    // zorv_uac_check_recorder_palyer, which does the asking to close.
    uint8_t stop_flag; /* bit 0 close the record path, bit 1 the play path */
    // 1 from the request for call audio until hang-up; outside that span a sample rate event does
    // nothing.
    uint8_t samprate_start_pr;
    // Tells two openings apart even if the handle value happens to be the same. It starts at 0 and
    // the first opening makes it 1, so "uac_play", which also starts from 0, sees that opening as
    // new.
    volatile uint32_t play_opens; /* counts the play path's openings */
};

zv_uac_config_t g_uconfig;
f_uac_t *gUac; /* the function record while it exists */

f_uac_t *uacOf(copsFunc_t *f) { return reinterpret_cast<f_uac_t *>(f); }

// Sends with a zero timeout, which lets callers post while they hold the lock. A task not created
// yet is skipped quietly. The pointer travels as 32 bits in param1 and the receiver casts it back.
void post(osiThread_t *task, uint32_t id, void *param = nullptr)
{
    if (task == nullptr)
        return;
    osiEvent_t ev = {};
    ev.id = id;
    ev.param1 = uint32_t(uintptr_t(param));
    osiEventTrySend(task, &ev, 0);
}

// Both directions use this one format; kBlock counts 20 ms only as long as it stays 8000 Hz mono.
ZV_PCM_CONFIG_T pcmConfig()
{
    ZV_PCM_CONFIG_T c = {};
    c.channels = 1;
    c.samplerate = 8000;
    return c;
}

/* ---- function operations ---- */

uint32_t fillDesc(copsFunc_t *f, void *buf, uint32_t size)
{
    if (size < ZV_UAC_DESC_SIZE) {
        ZV_LOG("size %d not enough for uac desc", int(size));
        return 0;
    }
    memcpy(buf, uacOf(f)->uac_desc, ZV_UAC_DESC_SIZE);
    ZV_LOG("copy uac desc, size %d", int(size));
    return ZV_UAC_DESC_SIZE;
}

int bindUac(copsFunc_t *f, cops_t *c, udc_t *)
{
    f_uac_t *u = uacOf(f);
    if (u == nullptr) {
        ZV_LOG("invalid uac device");
        return -1;
    }
    u->serial.func = f;
    // The serial channel is bound before any interface is requested, so each failure further down
    // has to unbind it again.
    if (u->serial.ops->bind(u->serial_name, &u->serial) < 0) {
        ZV_LOG("bind uac failed");
        return -1;
    }
    // Asked for in descriptor order: control, speaker, microphone. A USB interface association
    // holds just the first number and a count, so the three are expected to follow one another.
    int numbers[3];
    for (int i = 0; i < 3; i++) {
        numbers[i] = copsAssignInterface(c, f);
        if (numbers[i] < 0 || (numbers[i] & 0x80) != 0) {
            // Gives back only what was obtained before the failure. If the third request fails, i
            // is 2 and numbers[0] and numbers[1] are removed, so a failed bind keeps no interface
            // from earlier rounds.
            for (int j = 0; j < i; j++)
                copsRemoveInterface(c, numbers[j]);
            u->serial.ops->unbind(&u->serial);
            ZV_LOG("bind uac failed");
            return -1;
        }
    }
    u->intf.ctrl_intf = uint8_t(numbers[0]);
    u->intf.rx_intf = uint8_t(numbers[1]);
    u->intf.tx_intf = uint8_t(numbers[2]);
    // The numbers go into the record's own copy, which fillDesc hands out, so the descriptor is
    // complete only after a successful bind.
    for (unsigned at : kOffCtrl)
        u->uac_desc[at] = u->intf.ctrl_intf;
    for (unsigned at : kOffSpeaker)
        u->uac_desc[at] = u->intf.rx_intf;
    for (unsigned at : kOffMic)
        u->uac_desc[at] = u->intf.tx_intf;
    return 0;
}

void unbindUac(copsFunc_t *f)
{
    f_uac_t *u = uacOf(f);
    u->serial.ops->unbind(&u->serial);
    if (f->cops != nullptr) {
        copsRemoveInterface(f->cops, u->intf.ctrl_intf);
        copsRemoveInterface(f->cops, u->intf.rx_intf);
        copsRemoveInterface(f->cops, u->intf.tx_intf);
    }
}

// gUac is cleared before the memory goes, so that events handled from then on find no record. It
// is left alone when it already points to a newer record.
void destroyUac(copsFunc_t *f)
{
    if (gUac == uacOf(f))
        gUac = nullptr;
    free(f);
}

int setupUac(copsFunc_t *f, const usb_device_request_t *req)
{
    f_uac_t *u = uacOf(f);
    // This is the CDC request that sets the control line state: bit 0 of wValue is DTR, bit 1 is
    // RTS. Values 1 and 3 have DTR set and open the channel, 0 closes it, and 2 changes nothing
    // but is still accepted.
    if (req->bRequestType == 0x21 && req->bRequest == 0x22) {
        ZV_LOG("GS %4c port change value %u", unsigned(u->serial_name), unsigned(req->wValue));
        if (req->wValue == 1 || req->wValue == 3)
            u->serial.ops->open(&u->serial);
        else if (req->wValue == 0)
            u->serial.ops->close(&u->serial);
        return 0;
    }
    ZV_LOG("GS %4c unknown setup %x %x %x %x %x", unsigned(u->serial_name), req->bRequestType, req->bRequest,
           req->wValue, req->wIndex, req->wLength);
    return -1;
}

int setAltUac(copsFunc_t *f, uint8_t intf, uint8_t alt)
{
    f_uac_t *u = uacOf(f);
    ZV_LOG("interface: %d, value: %d", intf, alt);
    // Only the control interface brings the serial channel up. Selecting an alternate on the
    // speaker or microphone interface is logged and accepted, with no effect on the PCM paths.
    if (intf == u->intf.ctrl_intf) {
        u->serial.ops->enable(&u->serial);
        u->serial.ops->open(&u->serial);
        ZV_LOG("uac enabled");
    }
    return 0;
}

void disableUac(copsFunc_t *f)
{
    f_uac_t *u = uacOf(f);
    u->serial.ops->disable(&u->serial);
    // Closing is left to "uac_cfg", which owns the handles. If only the record path is open, the
    // first event finds no player and closes both, and the second finds nothing left to close.
    post(g_uconfig.config_task, ZV_UAC_EV_PLAY_CLOSE);
    post(g_uconfig.config_task, ZV_UAC_EV_REC_CLOSE);
}

void nothing(copsFunc_t *) {}

/* ---- the serial channel ---- */

void uac_get_data(uint32_t, unsigned long param)
{
    auto *device = reinterpret_cast<atDevice_t *>(param);
    if (g_uconfig.play_hd != nullptr || device == nullptr) {
        post(g_uconfig.play_task, ZV_UAC_EV_DATA, device);
        return;
    }
    /* No play path: the host's audio is dropped so that the FIFO never
     * fills. */
    uint8_t buf[64];
    while (atDeviceReadAvail(device) > 0 && atDeviceRead(device, buf, sizeof(buf)) > 0) {
    }
}

/* ---- "uac_cfg" ---- */

PCM_HANDLE_T openPlay()
{
    ZV_PCM_CONFIG_T c = pcmConfig();
    return zv_aud_pcm_open(&c, ZV_AUDIO_FORMAT_PCM, ZV_PCM_FLAG_PLAYBACK | ZV_PCM_FLAG_BLOCK, ZV_PCM_VOICE_CALL);
}

PCM_HANDLE_T openRecord()
{
    ZV_PCM_CONFIG_T c = pcmConfig();
    return zv_aud_pcm_open(&c, ZV_AUDIO_FORMAT_PCM, ZV_PCM_FLAG_CAPTURE | ZV_PCM_FLAG_BLOCK, ZV_PCM_VOICE_DL);
}

/* Every failure leaves both paths closed; the lock held. */
void closeBoth(f_uac_t *u, const char *why)
{
    ZV_LOG("%s", why);
    if (g_uconfig.play_hd != nullptr || g_uconfig.record_hd != nullptr) {
        PCM_HANDLE_T play = g_uconfig.play_hd, rec = g_uconfig.record_hd;
        g_uconfig.play_hd = nullptr;
        g_uconfig.record_hd = nullptr;
        if (play != nullptr)
            zv_pcm_close(play);
        if (rec != nullptr)
            zv_pcm_close(rec);
    }
    u->player = u->recorder = nullptr;
    u->state = 0;
}

/* true when the record path was opened and the event goes on to
 * "uac_rec". */
bool configEvent(f_uac_t *u, const osiEvent_t &ev)
{
    switch (ev.id) {
    case ZV_UAC_EV_DEVICE:
        if (ev.param1 == 0) {
            ZV_LOG("invalid userial");
            break;
        }
        u->usrl = reinterpret_cast<atDevice_t *>(uintptr_t(ev.param1));
        u->init_state |= 2;
        break;
    case ZV_UAC_EV_PLAY_OPEN:
        // Opening twice counts as a failure, not as a repeat: the running player and the recorder
        // are both closed. Callers therefore check the handle before they post.
        if (g_uconfig.play_hd != nullptr)
            return closeBoth(u, "uac player running"), false;
        g_uconfig.play_hd = u->player = openPlay();
        // Counted after each attempt, even a failed one, so that "uac_play" builds its cushion
        // anew for the next working path.
        g_uconfig.play_opens = g_uconfig.play_opens + 1;
        if (g_uconfig.play_hd == nullptr)
            closeBoth(u, "uac player create fail");
        break;
    case ZV_UAC_EV_PLAY_CLOSE:
        if (g_uconfig.play_hd == nullptr)
            return closeBoth(u, "uac player not running"), false;
        {
            PCM_HANDLE_T h = g_uconfig.play_hd;
            g_uconfig.play_hd = u->player = nullptr;
            zv_pcm_close(h);
        }
        break;
    case ZV_UAC_EV_REC_OPEN:
        if (g_uconfig.record_hd != nullptr)
            return closeBoth(u, "uac recorder running"), false;
        ZV_LOG("stop tone");
        audevStopTone();
        g_uconfig.record_hd = u->recorder = openRecord();
        if (g_uconfig.record_hd == nullptr)
            return closeBoth(u, "uac recorder create fail"), false;
        // The event is forwarded only now that record_hd is set, since relayDownlink returns at
        // once when it finds a null handle.
        return true;
    case ZV_UAC_EV_REC_CLOSE:
        if (g_uconfig.record_hd == nullptr)
            return closeBoth(u, "uac recorder not running"), false;
        {
            PCM_HANDLE_T h = g_uconfig.record_hd;
            g_uconfig.record_hd = u->recorder = nullptr;
            zv_pcm_close(h);
        }
        break;
    case ZV_UAC_EV_SAMPRATE:
        if (g_uconfig.samprate_start_pr != 1)
            break;
        // Neither path may be open when the two are opened again. A failed recorder ends the step
        // before the player is tried, so this step never leaves just one path open.
        closeBoth(u, "uac sample rate changed");
        g_uconfig.record_hd = u->recorder = openRecord();
        if (g_uconfig.record_hd == nullptr)
            return closeBoth(u, "uac recorder create fail"), false;
        g_uconfig.play_hd = u->player = openPlay();
        g_uconfig.play_opens = g_uconfig.play_opens + 1;
        if (g_uconfig.play_hd == nullptr)
            closeBoth(u, "uac player create fail");
        break;
    default:
        break;
    }
    return false;
}

/* Call control asks for the paths as it answers or dials, before it
 * starts the call's voice path, on which both paths run: wait for it (at
 * most 1 s, without the lock, so that call control is never held up). */
void waitCallAudio()
{
    // Gives up after 50 steps of 20 ms and lets the open be tried anyway; the open's own result
    // then decides.
    for (unsigned i = 0; i < kVoiceWaitSteps && (audevClkUsers() & AUDEV_CLK_USER_VOICE) == 0; i++)
        osiThreadSleep(kPaceMs);
}

/* The tasks outlive a function record (a new USB composition makes a new
 * one): they act on the current one. */
void uac_config_task(void *)
{
    for (;;) {
        osiEvent_t ev = {};
        osiEventWait(osiThreadCurrent(), &ev);
        f_uac_t *u = gUac;
        // The device event is let through early because it is the one that sets bit 1; demanding 3
        // for it as well would keep the record from ever becoming ready. Other events that come
        // too soon are dropped, not kept.
        if (u == nullptr || (ev.id != ZV_UAC_EV_DEVICE && u->init_state != 3))
            continue;
        ZV_LOG("uac get event id %x", unsigned(ev.id));
        if (ev.id == ZV_UAC_EV_PLAY_OPEN || ev.id == ZV_UAC_EV_REC_OPEN)
            waitCallAudio();
        osiMutexLock(g_uconfig.lock);
        bool forward = configEvent(u, ev);
        osiMutexUnlock(g_uconfig.lock);
        if (forward)
            post(g_uconfig.record_task, ev.id);
    }
}

/* ---- "uac_play" ---- */

/* The host's audio and the call run on two clocks: a freshly opened play
 * path starts once this much has arrived, so that the host's jitter does
 * not break the call's uplink. */
constexpr int kPlayCushion = 3 * kBlock;

// Woken by data events, each of which drains all that has arrived, so one event may cover several
// arrivals. The buffer is allocated once and lives as long as the task.
void uac_play_task(void *)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(kBlock));
    uint32_t started = 0; /* the play path opening that got its first data */
    for (;;) {
        osiEvent_t ev = {};
        osiEventWait(osiThreadCurrent(), &ev);
        if (ev.id != ZV_UAC_EV_DATA)
            continue;
        auto *device = reinterpret_cast<atDevice_t *>(uintptr_t(ev.param1));
        if (device == nullptr || buf == nullptr) {
            ZV_LOG("invalid param");
            continue;
        }
        uint32_t opening = g_uconfig.play_opens;
        if (g_uconfig.play_hd != nullptr && started != opening) {
            // The data stays in the FIFO and the next arrival checks again: with 640 bytes waiting
            // nothing is written, with 960 the path starts. started is set only while a player
            // exists, so draining without one does not use up the cushion.
            if (atDeviceReadAvail(device) < kPlayCushion)
                continue;
            started = opening;
        }
        while (atDeviceReadAvail(device) > 0) {
            int n = atDeviceRead(device, buf, kBlock);
            if (n <= 0) {
                ZV_LOG("read data failed");
                break;
            }
            // Fetched again for each block because "uac_cfg" may close the path during the drain;
            // the rest is then read and thrown away. A short read is written with its real length
            // n, without padding.
            PCM_HANDLE_T h = g_uconfig.play_hd;
            if (h != nullptr && zv_pcm_write(h, buf, uint32_t(n)) <= 0)
                ZV_LOG("data done or write fail");
        }
    }
}

/* ---- "uac_rec" ---- */

void sendBlock(const uint8_t *buf)
{
    if (gUac != nullptr && gUac->usrl != nullptr)
        atDeviceWrite(gUac->usrl, buf, kBlock);
}

// Runs until "uac_cfg" clears record_hd. "uac_rec" takes no other event meanwhile, so a queued
// local ring begins only after the record path has been closed.
void relayDownlink(uint8_t *buf)
{
    PCM_HANDLE_T h = g_uconfig.record_hd;
    if (h != nullptr)
        zv_pcm_buffer_reset(h);
    memset(buf, 0, kBlock);
    while ((h = g_uconfig.record_hd) != nullptr) {
        int n = zv_pcm_read(h, buf, kBlock);
        // Only the bytes really read are sent. Audio that has no device to go to also ends in the
        // waiting branch.
        if (n > 0 && gUac != nullptr && gUac->usrl != nullptr) {
            atDeviceWrite(gUac->usrl, buf, size_t(n));
        } else {
            /* The blocking read paces the relay; only an empty one waits. */
            ZV_LOG("read data stop");
            osiThreadSleep(kPaceMs);
        }
    }
    ZV_LOG("recorder null");
}

/* Sends `count` blocks, one every 20 ms; false once asked to stop. */
bool sendBlocks(uint8_t *buf, unsigned count, auToneGen_t *gen)
{
    for (unsigned i = 0; i < count; i++) {
        if (g_uconfig.local_ring_stop)
            return false;
        if (gen != nullptr) {
            auFrame_t frame = {};
            frame.data = uintptr_t(buf);
            // When the generator yields nothing, silence takes its place, so the host still gets
            // its block at the usual time.
            if (auToneGenSamples(gen, &frame, kBlock) <= 0)
                memset(buf, 0, kBlock);
        } else {
            memset(buf, 0, kBlock);
        }
        sendBlock(buf);
        osiThreadSleep(kPaceMs);
    }
    return true;
}

// If the ring was stopped while its event was still queued, only the one silent block below goes
// out and the loop is never entered.
void localRing(uint8_t *buf)
{
    g_uconfig.is_local_ring = 1;
    memset(buf, 0, kBlock);
    sendBlock(buf);
    osiThreadSleep(kPaceMs);
    ZV_LOG("local ring start");
    while (!g_uconfig.local_ring_stop) {
        // A new generator for each cycle lets every tone begin from its start; it is deleted
        // before the silent part, also when the tone was cut short.
        auToneGen_t *gen = auToneGenCreate(8000);
        if (gen == nullptr || !auToneGenStart(gen, 8192, 450, 450, 1000, 0)) {
            auToneGenDelete(gen);
            break;
        }
        bool go = sendBlocks(buf, kRingToneBlocks, gen);
        auToneGenDelete(gen);
        if (!go || !sendBlocks(buf, kRingSilenceBlocks, nullptr))
            break;
    }
    g_uconfig.is_local_ring = 0;
    ZV_LOG("local ring stop");
}

// Ring pattern and downlink relay share this one task and buffer, so they can never send at the
// same time. Whoever asks for the relay must first set local_ring_stop, or the open event waits
// behind the ring.
void uac_record_task(void *)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(kBlock));
    for (;;) {
        osiEvent_t ev = {};
        osiEventWait(osiThreadCurrent(), &ev);
        if (buf == nullptr)
            continue;
        if (ev.id == ZV_UAC_EV_REC_OPEN)
            relayDownlink(buf);
        else if (ev.id == ZV_UAC_EV_LOCAL_RING)
            localRing(buf);
        else
            ZV_LOG("unknow event");
    }
}

bool audioEnumMode() { return gUac != nullptr; }

} // namespace

extern "C" {

// The lock and the tasks are made once and reused by later records; the record passed to a task at
// its start is not used there. Returns null on failure, with the new record freed and gUac
// unchanged.
copsFunc_t *createUacFunc(uint32_t name)
{
    auto *u = static_cast<f_uac_t *>(calloc(1, sizeof(f_uac_t)));
    if (u == nullptr)
        return nullptr;
    u->func.name = name;
    u->func.ops = copsFuncOpt_t{fillDesc, bindUac, unbindUac, destroyUac, setupUac, setAltUac, disableUac,
                                nothing,  nothing};
    u->serial_name = name;
    memcpy(u->uac_desc, kDescTemplate, sizeof(u->uac_desc));
    // Both endpoint pointers refer into this record's own descriptor copy, so whatever is written
    // through them also appears in what fillDesc returns.
    u->serial.epin_desc = reinterpret_cast<usb_endpoint_descriptor_t *>(u->uac_desc + kOffTxEndp);
    u->serial.epout_desc = reinterpret_cast<usb_endpoint_descriptor_t *>(u->uac_desc + kOffRxEndp);
    u->serial.func = &u->func;
    u->serial.ops = usbSerialGetOps();
    u->serial.priv = u;
    const char *err = nullptr;
    // The first failure sets err, and each later step is then skipped. What was created before
    // stays in g_uconfig, and the next call goes on from there.
    if (g_uconfig.lock == nullptr && (g_uconfig.lock = osiMutexCreate()) == nullptr)
        err = "lock created failed";
    if (err == nullptr && g_uconfig.play_task == nullptr &&
        (g_uconfig.play_task = osiThreadCreate("uac_play", uac_play_task, u, 30, 4096, 10)) == nullptr)
        err = "play task created failed";
    if (err == nullptr && g_uconfig.record_task == nullptr &&
        (g_uconfig.record_task = osiThreadCreate("uac_rec", uac_record_task, u, 31, 4096, 2)) == nullptr)
        err = "record task created failed";
    if (err == nullptr && g_uconfig.config_task == nullptr &&
        (g_uconfig.config_task = osiThreadCreate("uac_cfg", uac_config_task, u, 32, 2048, 20)) == nullptr)
        err = "config task created failed";
    u->lock = g_uconfig.lock;
    if (err != nullptr) {
        /* Tasks that started stay for the next creation, whose record
         * they are handed through gUac. */
        ZV_LOG("%s", err);
        free(u);
        ZV_LOG("create UAC failed");
        return nullptr;
    }
    u->init_state |= 1;
    // Published last, once the lock, the tasks and bit 0 are in place: a non-null gUac therefore
    // tells other code that the lock exists.
    gUac = u;
    ZV_LOG("uac init ok");
    return &u->func;
}

copsFunc_t *zv_usb_create_uac(void) { return createUacFunc(kTagZUAC); }

// Needs zv_usb_create_uac to have succeeded first. True means the device is open and its event was
// posted; the record knows the device only after "uac_cfg" has handled that event.
bool zv_uac_open(void)
{
    if (gUac == nullptr)
        return false;
    atDevice_t *device = zv_device_userial_create(kTagZUAC, uac_get_data, kRxFifo, kTxFifo,
                                                  DRV_SERIAL_EVENT_RX_ARRIVED | DRV_SERIAL_EVENT_RX_OVERFLOW |
                                                      DRV_SERIAL_EVENT_TX_COMPLETE);
    if (device == nullptr)
        return false;
    zv_dispatch *dispatch = zorv_dispatch_create(device, kTagZUAC, nullptr, 0);
    if (dispatch == nullptr) {
        atDeviceDelete(device);
        return false;
    }
    zorv_dispatch_set_device(device, dispatch);
    atDeviceOpen(device);
    // Completes init_state to 3 in the config task; open requests handled before it are dropped.
    post(g_uconfig.config_task, ZV_UAC_EV_DEVICE, device);
    return true;
}

void zorv_uac_notify_samprate(void) { post(g_uconfig.config_task, ZV_UAC_EV_SAMPRATE); }

// Chooses what the host hears before the call is answered: the downlink if is_media is set, else
// the locally made ring. Each request is skipped if its source is already running.
void zv_uac_recorder_process(bool is_media)
{
    if (!audioEnumMode())
        return;
    osiMutexLock(g_uconfig.lock);
    if (is_media) {
        ZV_LOG("remote ring");
        if (g_uconfig.record_hd == nullptr) {
            g_uconfig.is_local_ring = 0;
            // Stops the ring before the record path is requested, because "uac_rec" can take up
            // the relay only after it has left localRing.
            g_uconfig.local_ring_stop = 1;
            g_uconfig.remote_ring = 1;
            g_uconfig.samprate_start_pr = 1;
            post(g_uconfig.config_task, ZV_UAC_EV_REC_OPEN);
        }
    } else {
        ZV_LOG("local ring");
        if (!g_uconfig.is_local_ring) {
            g_uconfig.local_ring_stop = 0;
            g_uconfig.remote_ring = 0;
            post(g_uconfig.record_task, ZV_UAC_EV_LOCAL_RING);
        }
    }
    osiMutexUnlock(g_uconfig.lock);
}

// Second half of a hang-up: zv_uac_audeventcb only marks the paths, and this posts the close for
// each one marked.
void zorv_uac_check_recorder_palyer(void)
{
    if (!audioEnumMode())
        return;
    osiMutexLock(g_uconfig.lock);
    if (g_uconfig.play_hd != nullptr && (g_uconfig.stop_flag & 2) != 0) {
        // Cleared along with the post, since play_hd stays set until "uac_cfg" gets to the event
        // and a second call would otherwise post a second close. With stop_flag at 3, this leaves
        // 1 and the next block leaves 0.
        g_uconfig.stop_flag &= uint8_t(~2u);
        post(g_uconfig.config_task, ZV_UAC_EV_PLAY_CLOSE);
    }
    if (g_uconfig.record_hd != nullptr && (g_uconfig.stop_flag & 1) != 0) {
        g_uconfig.stop_flag &= uint8_t(~1u);
        post(g_uconfig.config_task, ZV_UAC_EV_REC_CLOSE);
    }
    osiMutexUnlock(g_uconfig.lock);
}

int zv_uac_audeventcb(const osiEvent_t *event)
{
    uint32_t id = event->id;
    ZV_LOG("uac get event id %d", int(id));
    if (id == kEvAcceptSpeechCallRsp || id == kEvInitiateSpeechCallRsp) {
        ZV_LOG("uac hand on");
        osiMutexLock(g_uconfig.lock);
        g_uconfig.is_local_ring = 0;
        g_uconfig.local_ring_stop = 1;
        g_uconfig.samprate_start_pr = 1;
        osiMutexUnlock(g_uconfig.lock);
        // A path that is already open must not be requested again, as that would close both. If
        // the downlink was already relayed as the remote ring, only the player is asked for here.
        if (g_uconfig.play_hd == nullptr)
            post(g_uconfig.config_task, ZV_UAC_EV_PLAY_OPEN);
        if (g_uconfig.record_hd == nullptr)
            post(g_uconfig.config_task, ZV_UAC_EV_REC_OPEN);
    } else if (id == kEvReleaseCallRsp || id == kEvReleaseCallInd || id == kEvErrorInd || id == kEvCallEnd) {
        // Nothing is closed here. The ring is told to stop, sample rate events are shut out and
        // the open paths are marked for closing later.
        ZV_LOG("uac hand up");
        osiMutexLock(g_uconfig.lock);
        g_uconfig.remote_ring = 0;
        g_uconfig.is_local_ring = 0;
        g_uconfig.samprate_start_pr = 0;
        g_uconfig.local_ring_stop = 1;
        if (g_uconfig.play_hd != nullptr)
            g_uconfig.stop_flag |= 2;
        if (g_uconfig.record_hd != nullptr)
            g_uconfig.stop_flag |= 1;
        osiMutexUnlock(g_uconfig.lock);
    } else if (id == kEvSpeechCallInd) {
        ZV_LOG("uac called");
    } else if (id == kEvAudioOnInd || id == kEvAlertInd) {
        // The network's own ring is already being relayed, so the local pattern must not replace
        // it.
        if (g_uconfig.remote_ring) {
            ZV_LOG("already remote ring");
            return 0;
        }
        // Closing the recorder ends relayDownlink and so frees "uac_rec" for the ring event posted
        // below.
        if (g_uconfig.record_hd != nullptr)
            post(g_uconfig.config_task, ZV_UAC_EV_REC_CLOSE);
        osiMutexLock(g_uconfig.lock);
        if (!g_uconfig.is_local_ring) {
            ZV_LOG("local ring");
            g_uconfig.local_ring_stop = 0;
            post(g_uconfig.record_task, ZV_UAC_EV_LOCAL_RING);
        }
        osiMutexUnlock(g_uconfig.lock);
    }
    return 0;
}

} // extern "C"
