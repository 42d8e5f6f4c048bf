/* The USB manager: work modes, the composite device's function set, and
 * the controller's start and stop from VBUS, debounce and enumeration
 * time-out. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('U', 'S', 'B', 'M')

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "drv_charger.h"
#include "drv_serial.h"
#include "drv_usb.h"
#include "hal_efuse.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "usb_serial.h"
#include "vfs.h"

// Rewritten by readHostMac on each real change of work mode, before the new mode's functions are
// created.
uint8_t g_ecmHostMac[6];

/* The USB audio function while it is not linked: a weak alias of its
 * built-in answer, which the audio family replaces (the settings' built-in
 * answers are in a file of their own). */
extern "C" copsFunc_t *zv_usb_create_uac_builtin(void) { return nullptr; }
extern "C" copsFunc_t *zv_usb_create_uac(void) __attribute__((weak, alias("zv_usb_create_uac_builtin")));

namespace {

constexpr uint16_t kMode1Vid = 0x0525;
constexpr uint16_t kMode1Pid = 0xA4A7;
constexpr uint16_t kNpiPid = 0x4D12;
constexpr uint16_t kMakerPid = 0x0901;
// Last resort when neither the file nor the chip id gives an address. It is the same on every
// module, so two modules falling back to it on one host would clash.
constexpr uint8_t kDefaultHostMac[6] = {0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5};

// The manager's single instance, created by drvUsbInit and not freed here. Task code changes
// mState under mLock; udcEvent writes it from interrupt context, where a mutex cannot be taken.
struct DrvUsb {
    bool mEnable;
    // 0 means no debounce: the charger work is queued at once instead of through the timer.
    uint32_t mDebounceTimeMs;
    int64_t mStableTime;
    drvUsbState_t mState;
    drvUsbWorkMode_t mMode;
    // 1 when VBUS is taken as present from the start, so attach calls are ignored; 0 when
    // drvUsbSetAttach drives the state.
    int mDetMode;
    udc_t *mUdc;
    cops_t *mCops;
    osiTimer_t *mTimerDebounce;
    osiTimer_t *mTimerNotRecognize;
    osiWork_t *mWorkChargerOn;
    osiWork_t *mWorkNotRecognize;
    osiWorkQueue_t *mWorkQueue;
    osiMutex_t *mLock;
};

DrvUsb *gDrvUsb;

// Holds the manager's lock for a scope, so early returns release it too. gDrvUsb must exist.
// startIfReady and softStop do not lock by themselves and rely on the caller holding this.
struct Locked {
    Locked() { osiMutexLock(gDrvUsb->mLock); }
    ~Locked() { osiMutexUnlock(gDrvUsb->mLock); }
};

void setState(drvUsbState_t s)
{
    OSI_LOGI("usb state %d -> %d mode %d debounce %u", gDrvUsb->mState, s, gDrvUsb->mMode,
             (unsigned)gDrvUsb->mDebounceTimeMs);
    gDrvUsb->mState = s;
}

// The state must be exactly VBUS_STABLE, so a further call while connecting or connected finds
// this false and does not start the controller twice.
bool readyToStart()
{
    return gDrvUsb->mEnable && gDrvUsb->mState == DRV_USB_VBUS_STABLE && gDrvUsb->mMode != DRV_USB_CHARGER_ONLY;
}

void startIfReady()
{
    if (!readyToStart())
        return;
    // Must come before udcStart: udcEvent accepts a connection only in CONNECT_WIP, and an event
    // arriving earlier would be logged and lost.
    setState(DRV_USB_CONNECT_WIP);
    uint32_t limit = zv_usb_get_detect_time();
    // With the AON setting mDetMode is 1 and the second test fails, so no time-out runs; NO_VBUS
    // also has mDetMode 1 but does get one. A limit of 0 switches the time-out off. The timer is
    // armed before the start so that udcEvent can stop it.
    if ((gDrvUsb->mDetMode == 0 || zv_usb_get_det_mode() == ZV_USB_DET_NO_VBUS) && limit != 0)
        osiTimerStart(gDrvUsb->mTimerNotRecognize, limit);
    udcStart(gDrvUsb->mUdc);
}

// Goes back to VBUS_STABLE rather than IDLE, so the next startIfReady can start at once without a
// new debounce. In the other states it does nothing, and a pending debounce keeps running.
void softStop()
{
    if (gDrvUsb->mState != DRV_USB_CONNECT_WIP && gDrvUsb->mState != DRV_USB_CONNECTED)
        return;
    setState(DRV_USB_VBUS_STABLE);
    osiTimerStop(gDrvUsb->mTimerNotRecognize);
    udcStop(gDrvUsb->mUdc);
}

// Both branches end in chargerOnWork on the work queue.
void debounce()
{
    if (gDrvUsb->mDebounceTimeMs == 0)
        osiWorkEnqueue(gDrvUsb->mWorkChargerOn, gDrvUsb->mWorkQueue);
    else
        osiTimerStart(gDrvUsb->mTimerDebounce, gDrvUsb->mDebounceTimeMs);
}

void chargerOnWork(void *)
{
    Locked l;
    // With no charger or a dedicated charging port there is no host to talk to. The state then
    // stays in DEBOUNCE, and startIfReady below does nothing because it is not VBUS_STABLE.
    drvChargerType_t type = drvChargerGetType();
    // The state test keeps a late run from throwing a connecting or connected device back to
    // VBUS_STABLE.
    if (type != DRV_CHARGER_TYPE_NONE && type != DRV_CHARGER_TYPE_DCP &&
        (gDrvUsb->mState == DRV_USB_IDLE || gDrvUsb->mState == DRV_USB_DEBOUNCE)) {
        setState(DRV_USB_VBUS_STABLE);
        gDrvUsb->mStableTime = osiUpTime();
    }
    startIfReady();
}

// Runs on the work queue when mTimerNotRecognize expires. It does not retry: VBUS_STABLE is left
// so that a later startIfReady, for example from a mode change, can start again.
void notRecognizeWork(void *)
{
    Locked l;
    OSI_LOGW("usb host did not enumerate in time");
    if (gDrvUsb->mState == DRV_USB_CONNECT_WIP || gDrvUsb->mState == DRV_USB_CONNECTED) {
        setState(DRV_USB_VBUS_STABLE);
        udcStop(gDrvUsb->mUdc);
    }
}

/* Interrupt context: only the state and a timer. */
void udcEvent(void *, udcEvent_t event)
{
    // Stopping the timer here is what keeps notRecognizeWork from ending a good connection. Other
    // events, a connection reported in another state included, are only logged and leave mState
    // alone.
    if (event == UDC_CONNECTED && gDrvUsb->mState == DRV_USB_CONNECT_WIP) {
        osiTimerStop(gDrvUsb->mTimerNotRecognize);
        gDrvUsb->mState = DRV_USB_CONNECTED;
    } else {
        OSI_LOGI("usb controller event %d in state %d", event, gDrvUsb->mState);
    }
}

/* The chip's unique id (double efuse blocks 12 and 13, as the SIM lock
 * reads it). */
constexpr uint32_t kUidBlockHigh = 12, kUidBlockLow = 13;

/* A host MAC of this chip's own: one built-in address on every module would
 * give two modules on one host the same interface address. Locally
 * administered and unicast (02:...), the rest from a one-way digest of the
 * unique id: every USB host reads the MAC, and the SIM lock's key derives
 * from the id, so the MAC must not let the id be worked back. False when the
 * id cannot be read or is blank. */
bool uniqueHostMac(uint8_t mac[6])
{
    uint32_t high = 0, low = 0;
    halEfuseOpen();
    bool ok = halEfuseDoubleRead(kUidBlockHigh, &high) && halEfuseDoubleRead(kUidBlockLow, &low);
    halEfuseClose();
    // Both words zero counts as a blank id; one zero word alone is accepted.
    if (!ok || (high | low) == 0)
        return false;
    // The label keeps this digest apart from other uses of the same id. sizeof counts the closing
    // NUL, so the input is 13 + 8 = 21 bytes. Changing the label or the byte order below would
    // change the MAC of modules in use.
    static const char kPurpose[] = "usb host mac";
    uint8_t input[sizeof kPurpose + 8];
    memcpy(input, kPurpose, sizeof kPurpose);
    for (int i = 0; i < 4; i++) {
        // Most significant byte first: high = 0x11223344 is stored as 11 22 33 44, followed by low
        // in the same way.
        input[sizeof kPurpose + i] = uint8_t(high >> (24 - 8 * i));
        input[sizeof kPurpose + 4 + i] = uint8_t(low >> (24 - 8 * i));
    }
    uint8_t digest[32];
    ok = mbedtls_sha256_ret(input, sizeof input, digest, 0) == 0;
    // Used instead of memset, which may be optimised away on a buffer that is not read again.
    mbedtls_platform_zeroize(input, sizeof input);
    if (!ok)
        return false;
    mac[0] = 0x02;
    // Only 40 bits of the digest are shown to the host: a digest starting A1 B2 C3 D4 E5 gives
    // 02:A1:B2:C3:D4:E5.
    memcpy(mac + 1, digest, 5);
    mbedtls_platform_zeroize(digest, sizeof digest);
    return true;
}

void readHostMac()
{
    uint8_t mac[6];
    // A configured address wins over the derived one. The cast keeps the comparison signed, so a
    // negative error result cannot be taken for a size; a short read falls through as well.
    if (vfs_file_read("/config/usbnetmac.nv", mac, sizeof(mac)) == ssize_t(sizeof(mac)))
        memcpy(g_ecmHostMac, mac, 6);
    else if (uniqueHostMac(mac))
        memcpy(g_ecmHostMac, mac, 6);
    else
        memcpy(g_ecmHostMac, kDefaultHostMac, 6);
}

// Accepts null entries, because the list still holds them when one of the creations failed. The
// entries are not cleared, so the list must not be used afterwards.
void destroyAll(copsFunc_t **funcs, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (funcs[i] != nullptr && funcs[i]->ops.destroy != nullptr)
            funcs[i]->ops.destroy(funcs[i]);
}

constexpr uint32_t tag(char a, char b, char c, char d) { return DRV_SERIAL_NAME(a, b, c, d); }

} // namespace

/* The module maker's composition for a work mode. */
bool zorv_usb_serial_create(cops_t *cops, drvUsbWorkMode_t mode)
{
    int enumMode = zv_usb_get_enum_mode();
    OSI_LOGI("usb mode %d", enumMode);
    // The largest set is mode 6 with the audio setting: network, ACM, six serial ports and audio,
    // so n reaches 9 and COPS_FUNC_MAX must be no smaller.
    copsFunc_t *funcs[COPS_FUNC_MAX] = {};
    unsigned n = 0;
    if (enumMode == ZV_USB_ENUM_NONE) {
        OSI_LOGI("usb none mode");
        return false;
    }
    // This setting overrides the work mode's composition: even an RNDIS or ECM mode gets no
    // network function here.
    if (enumMode == ZV_USB_ENUM_ACM_ONLY) {
        funcs[n++] = createCdcAcmFunc(tag('A', 'C', 'M', '0'));
        funcs[n++] = createDebugSerialFunc(tag('U', 'S', 'L', '3'));
        funcs[n++] = createDebugSerialFunc(tag('U', 'S', 'L', '4'));
    } else {
        /* Mode 3 exposes RNDIS, modes 5 and 6 ECM; mode 6 adds the CDC ACM
         * port its name promises (building mode 3's RNDIS set for it would
         * give the host a composition other than the one it asked for). */
        bool ecm = mode == DRV_USB_ECM_AND_SERIALS || mode == DRV_USB_ECM_ACM_SERIALS;
        funcs[n++] = drvUsbCreateNetFunc(ecm);
        if (mode == DRV_USB_ECM_ACM_SERIALS)
            funcs[n++] = createCdcAcmFunc(tag('A', 'C', 'M', '0'));
        funcs[n++] = createSerialFunc(tag('U', 'S', 'L', '0'));
        funcs[n++] = createDebugSerialFunc(tag('U', 'S', 'L', '1'));
        funcs[n++] = createDebugSerialFunc(tag('U', 'S', 'L', '2'));
        funcs[n++] = createDebugSerialFunc(tag('U', 'S', 'L', '3'));
        funcs[n++] = createDebugSerialFunc(tag('U', 'S', 'L', '4'));
        funcs[n++] = createSerialFunc(tag('U', 'S', 'L', '5'));
        /* The ACM port of mode 6 takes two IN endpoints: with it, "USL6"
         * would need a thirteenth, which the controller does not have, and
         * the whole mode would be refused. Mode 6 leaves it out. */
        if (enumMode == ZV_USB_ENUM_USBNET_COM && mode != DRV_USB_ECM_ACM_SERIALS)
            funcs[n++] = createSerialFunc(tag('U', 'S', 'L', '6'));
        else if (enumMode == ZV_USB_ENUM_USBNET_COM_UAC)
            funcs[n++] = zv_usb_create_uac();
    }
    for (unsigned i = 0; i < n; i++) {
        // All or nothing: one missing function refuses the whole mode. The built-in
        // zv_usb_create_uac returns null, so the audio setting without the audio function linked
        // ends here, and drvUsbSetWorkMode falls back to charger only.
        if (funcs[i] == nullptr) {
            OSI_LOGE("item %d failed", (int)i);
            destroyAll(funcs, n);
            return false;
        }
        funcs[i]->port_mode = uint8_t(mode);
    }
    // Until this succeeds the functions belong to this code, which destroys them on failure.
    // Afterwards they are taken out through copsRemoveAllFunction.
    if (!copsAddFunctions(cops, funcs, n)) {
        destroyAll(funcs, n);
        return false;
    }
    copsSetVendorId(cops, DRV_USB_MAKER_VID);
    copsSetProductId(cops, kMakerPid);
    return true;
}

namespace {

bool singleDebugSerial(uint32_t name, uint16_t vid, uint16_t pid, drvUsbWorkMode_t mode)
{
    copsFunc_t *f = createDebugSerialFunc(name);
    if (f == nullptr)
        return false;
    f->port_mode = uint8_t(mode);
    if (!copsAddFunction(gDrvUsb->mCops, f)) {
        f->ops.destroy(f);
        return false;
    }
    copsSetVendorId(gDrvUsb->mCops, vid);
    copsSetProductId(gDrvUsb->mCops, pid);
    return true;
}

// Expects an emptied function set. Charger only succeeds with nothing added; an unknown mode
// fails, which the caller also turns into charger only.
bool buildMode(drvUsbWorkMode_t mode)
{
    switch (mode) {
    case DRV_USB_CHARGER_ONLY:
        return true;
    case DRV_USB_KVR_ROM_SERIAL:
        return singleDebugSerial(tag('U', 'S', 'L', '0'), kMode1Vid, kMode1Pid, mode);
    case DRV_USB_NPI_SERIAL:
        return singleDebugSerial(tag('U', 'S', 'L', '1'), DRV_USB_CHIP_VID, kNpiPid, mode);
    case DRV_USB_RNDIS_AND_SERIALS:
    case DRV_USB_ECM_AND_SERIALS:
    case DRV_USB_ECM_ACM_SERIALS:
        return zorv_usb_serial_create(gDrvUsb->mCops, mode);
    default:
        return false;
    }
}

} // namespace

void drvUsbInit(void)
{
    if (gDrvUsb != nullptr)
        return;
    // The zeroed block leaves mEnable false, so nothing can start before drvUsbEnable.
    gDrvUsb = static_cast<DrvUsb *>(calloc(1, sizeof(DrvUsb)));
    if (gDrvUsb == nullptr)
        osiPanic();
    int det = zv_usb_get_det_mode();
    gDrvUsb->mDetMode = (det == ZV_USB_DET_AON || det == ZV_USB_DET_NO_VBUS) ? 1 : 0;
    gSysnvUsbDetMode = gDrvUsb->mDetMode;
    gDrvUsb->mLock = osiMutexCreate();
    gDrvUsb->mUdc = udcCreate(DRV_SERIAL_NAME('U', 'S', 'B', '2'));
    gDrvUsb->mCops = copsCreate();
    gDrvUsb->mWorkQueue = osiWorkQueueCreate("usb", 1, 40, 2048);
    if (gDrvUsb->mLock == nullptr || gDrvUsb->mUdc == nullptr || gDrvUsb->mCops == nullptr ||
        gDrvUsb->mWorkQueue == nullptr) {
        OSI_LOGE("usb manager creation failed");
        osiPanic();
    }
    udcStop(gDrvUsb->mUdc);
    udcSetNotifier(gDrvUsb->mUdc, udcEvent, gDrvUsb);
    // Notifier and gadget driver are bound once; later mode changes only exchange the functions
    // inside mCops.
    udcBindDriver(gDrvUsb->mUdc, copsGetGadgetDriver(gDrvUsb->mCops));
    gDrvUsb->mWorkChargerOn = osiWorkCreate(chargerOnWork, nullptr, gDrvUsb);
    gDrvUsb->mWorkNotRecognize = osiWorkCreate(notRecognizeWork, nullptr, gDrvUsb);
    // The timers queue work instead of acting themselves, since the handlers take a mutex and
    // start or stop the controller.
    gDrvUsb->mTimerDebounce = osiTimerCreateWork(gDrvUsb->mWorkChargerOn, gDrvUsb->mWorkQueue);
    gDrvUsb->mTimerNotRecognize = osiTimerCreateWork(gDrvUsb->mWorkNotRecognize, gDrvUsb->mWorkQueue);
    if (gDrvUsb->mWorkChargerOn == nullptr || gDrvUsb->mWorkNotRecognize == nullptr ||
        gDrvUsb->mTimerDebounce == nullptr || gDrvUsb->mTimerNotRecognize == nullptr) {
        OSI_LOGE("usb manager creation failed");
        osiPanic();
    }
    // The controller starts only once both drvUsbSetWorkMode and drvUsbEnable have been called.
    // Either order works, as both end in startIfReady.
    gDrvUsb->mMode = DRV_USB_CHARGER_ONLY;
    if (gDrvUsb->mDetMode == 1) {
        gDrvUsb->mState = DRV_USB_VBUS_STABLE;
        gDrvUsb->mStableTime = osiUpTime();
    } else {
        gDrvUsb->mState = DRV_USB_IDLE;
    }
}

bool drvUsbSetWorkMode(drvUsbWorkMode_t mode)
{
    OSI_LOGI("usb work mode %d -> %d", gDrvUsb->mMode, mode);
    // Setting the current mode again leaves a running connection undisturbed and does not reread
    // the host MAC.
    if (mode == gDrvUsb->mMode)
        return true;
    readHostMac();
    Locked l;
    // The controller stops before its functions are removed, so none is taken away while in use.
    softStop();
    copsRemoveAllFunction(gDrvUsb->mCops);
    bool ok = buildMode(mode);
    if (!ok) {
        // The previous mode is not restored: the set is emptied and the device stays stopped until
        // a later mode change succeeds.
        copsRemoveAllFunction(gDrvUsb->mCops);
        gDrvUsb->mMode = DRV_USB_CHARGER_ONLY;
        return false;
    }
    gDrvUsb->mMode = mode;
    // If the device was running, softStop left it in VBUS_STABLE, so this starts it again and the
    // host enumerates the new set.
    startIfReady();
    return true;
}

drvUsbWorkMode_t drvUsbCurrentMode(void) { return gDrvUsb->mMode; }

void drvUsbEnable(uint32_t debounce_ms)
{
    if (gDrvUsb->mEnable)
        return;
    Locked l;
    gDrvUsb->mEnable = true;
    gDrvUsb->mDebounceTimeMs = debounce_ms;
    if (gDrvUsb->mDetMode == 0) {
        // An attach may already have armed the timer with the former debounce time; it is started
        // afresh below with the new one.
        osiTimerStop(gDrvUsb->mTimerDebounce);
        // States after VBUS_STABLE need mEnable, and drvUsbDisable leaves them through softStop,
        // so meeting one here means the bookkeeping is broken. The test relies on the order of the
        // enum values.
        if (gDrvUsb->mState > DRV_USB_VBUS_STABLE) {
            OSI_LOGE("usb enable in state %d", gDrvUsb->mState);
            osiPanic();
        }
        if (gDrvUsb->mState != DRV_USB_IDLE) {
            setState(DRV_USB_DEBOUNCE);
            debounce();
        }
    }
    // Matters when mDetMode is 1. With detection the state is now IDLE or DEBOUNCE, and the start
    // comes later from chargerOnWork.
    startIfReady();
}

// A debounce still pending runs to its end, but its start is then refused because mEnable is
// false.
void drvUsbDisable(void)
{
    if (!gDrvUsb->mEnable)
        return;
    Locked l;
    gDrvUsb->mEnable = false;
    softStop();
}

void drvUsbSetAttach(bool attach)
{
    if (gDrvUsb->mDetMode == 1)
        return;
    Locked l;
    if (attach) {
        setState(DRV_USB_DEBOUNCE);
        debounce();
        return;
    }
    // Kept because setState overwrites it, and the clean-up depends on what was in progress.
    drvUsbState_t old = gDrvUsb->mState;
    setState(DRV_USB_IDLE);
    if (old == DRV_USB_CONNECT_WIP)
        osiTimerStop(gDrvUsb->mTimerNotRecognize);
    if (old == DRV_USB_DEBOUNCE) {
        if (gDrvUsb->mDebounceTimeMs != 0)
            osiTimerStop(gDrvUsb->mTimerDebounce);
        // Stopping the timer is not enough, since the work may already be queued. chargerOnWork
        // accepts IDLE, so a leftover run could move a detached device on to VBUS_STABLE.
        osiWorkCancel(gDrvUsb->mWorkChargerOn);
    }
    udcStop(gDrvUsb->mUdc);
}

// Restarts the controller with the same functions, leaving mState and the timers as they are.
void drvUsbReset(void)
{
    if (!gDrvUsb->mEnable)
        return;
    udcStop(gDrvUsb->mUdc);
    udcStart(gDrvUsb->mUdc);
}

bool drvUsbIsConnected(void) { return gDrvUsb != nullptr && gDrvUsb->mState == DRV_USB_CONNECTED; }
bool drvUsbIsSuspend(void) { return gDrvUsb != nullptr && udcUsbIsSuspend(gDrvUsb->mUdc); }
// Needs drvUsbInit to have run, as does drvUsbCurrentMode; the neighbouring getters also answer
// before it.
drvUsbState_t drvUsbState(void) { return gDrvUsb->mState; }
osiWorkQueue_t *drvUsbWorkQueue(void) { return gDrvUsb != nullptr ? gDrvUsb->mWorkQueue : nullptr; }
cops_t *drvUsbComposite(void) { return gDrvUsb != nullptr ? gDrvUsb->mCops : nullptr; }
