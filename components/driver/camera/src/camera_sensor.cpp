/* What the four sensor drivers share: power sequences, identification,
 * open with the start-up programme, and the capture and preview state
 * machine that runs in the camera interrupt. */
#include <string.h>

#include "camera_internal.h"
#include "hal_camera.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "osi_clock.h"

// Takes a sensor from identification to delivered frames. sensorRegister powers it, compares its
// ID and, on a match, makes it the active one and hands out the operations, which all work on
// gActive and so need a successful registration first. opOpen programs the sensor and installs the
// serial or CSI handler. opCapture and opStartPrev only set a state and unmask the interrupt;
// frameEnd then advances that state at each frame end and releases a semaphore when a frame is
// whole. Threads and handler share the sensorInfo_t fields, so the start and stop operations
// change them in critical sections.
uint8_t zv_cam_iic_ch = 0xFF;

namespace cam {

namespace {

constexpr uint32_t kI2c1 = OSI_MAKE_TAG('I', '2', 'C', '1');
constexpr uint32_t kI2c2 = OSI_MAKE_TAG('I', '2', 'C', '2');
constexpr uint32_t kI2c3 = OSI_MAKE_TAG('I', '2', 'C', '3');
constexpr unsigned kWriteTries = 5;

const SensorDesc *gActive = nullptr; /* the sensor the probe installed */
osiClockConstrainRegistry_t gcCamCLK;
// Whole frames discarded so far in the current capture, counted up to the sensor's captureDrops.
uint8_t gCaptureDropped = 0;

sensorInfo_t *info() { return gActive->info; }

void sleepMs(uint32_t ms) { osiThreadSleep(ms); }

// CAMD comes up before CAMA and the clock follows both, with 1 ms between steps and a pulse on the
// power-down pin at the end. Pass powerDown the same constraint value: it releases the clock
// registry that only the true path sets up.
void powerUp(const SensorDesc *d, bool constraint)
{
    sensorInfo_t *s = d->info;
    if (constraint) {
        osiClockConstrainInit(&gcCamCLK, OSI_MAKE_TAG('C', 'A', 'M', ' '));
        osiRequestSysClkActive(&gcCamCLK);
    }
    drvCamSetPdn(false);
    sleepMs(1);
    halPmuSetPowerLevel(HAL_POWER_CAMD, s->dvdd_val);
    halPmuSwitchPower(HAL_POWER_CAMD, true, false);
    sleepMs(1);
    halPmuSetPowerLevel(HAL_POWER_CAMA, s->avdd_val);
    halPmuSwitchPower(HAL_POWER_CAMA, true, false);
    sleepMs(1);
    drvCamSetMCLK(s->sensorClk);
    sleepMs(1);
    drvCamSetPdn(true);
    sleepMs(1);
    drvCamSetPdn(false);
}

void powerDown(bool constraint)
{
    if (constraint)
        osiReleaseClk(&gcCamCLK);
    drvCamSetPdn(true);
    sleepMs(1);
    drvCamDisableMCLK();
    sleepMs(1);
    halPmuSwitchPower(HAL_POWER_CAMA, false, false);
    sleepMs(1);
    halPmuSwitchPower(HAL_POWER_CAMD, false, false);
    sleepMs(1);
}

drvI2cSlave_t slaveOf(const sensorInfo_t *s, uint8_t reg) { return {s->salve_i2c_addr_w, reg, 0, false}; }

bool writeOnce(drvI2cMaster_t *m, const sensorInfo_t *s, uint8_t addr, uint8_t data)
{
    drvI2cSlave_t slave = slaveOf(s, addr);
    return drvI2cWrite(m, &slave, &data, 1);
}

bool readId(const SensorDesc *d, drvI2cMaster_t *m, uint8_t id[2])
{
    sensorInfo_t *s = d->info;
    if (d->gcIdPage && !writeOnce(m, s, 0xF4, 0x1C))
        return false;
    drvI2cSlave_t slave = slaveOf(s, d->idReg);
    return drvI2cRead(m, &slave, id, 2);
}

/* The buses the module's camera I2C setting lets the identification try. */
unsigned candidateBuses(uint32_t buses[2])
{
    // Returns how many entries it filled; the others stay uninitialised. The default 0xFF tries
    // I2C1 and then I2C2, 0 and 1 pin one of these, and other values select I2C3.
    switch (zv_cam_iic_ch) {
    case 0xFF:
        buses[0] = kI2c1;
        buses[1] = kI2c2;
        return 2;
    case 0: buses[0] = kI2c1; return 1;
    case 1: buses[0] = kI2c2; return 1;
    default: buses[0] = kI2c3; return 1;
    }
}

// Abandons the transfer in flight, if there is one, so the result of the stop is ignored. With
// isCamIfcStart false it does nothing.
void stopRunningTransfer(sensorInfo_t *s)
{
    if (s->isCamIfcStart) {
        drvCampStopTransfer(s->nPixcels, s->capturedata);
        s->isCamIfcStart = false;
    }
}

bool startTransfer(sensorInfo_t *s, uint16_t *buf)
{
    s->isCamIfcStart = drvCampStartTransfer(s->nPixcels, buf);
    return s->isCamIfcStart;
}

void fifoReset()
{
    if (gActive->toggleSpiReg4) {
        // Flipping the same bit twice restores the register: 0x5039 is 0x5038 during the reset and
        // 0x5039 again afterwards.
        auto &r = hal::cameraController().spi_camera_reg[4];
        r = r.read() ^ 1u;
        drvCamCmdSetFifoRst();
        r = r.read() ^ 1u;
    } else {
        drvCamCmdSetFifoRst();
    }
}

/* Frame end of a capture or preview; `csi` restarts broken frames the way
 * the CSI link needs (controller off while the FIFO resets). */
void frameEnd(sensorInfo_t *s, bool csi)
{
    // In the State1 states no transfer is under way and a frame boundary is awaited; in the State2
    // states one is running. Arming at a frame end makes the transfer begin with the top of the
    // next frame instead of somewhere inside the current one.
    switch (s->camCapStatus) {
    case camCaptureState1:
        fifoReset();
        stopRunningTransfer(s);
        /* Without a channel now, the next frame end tries again. */
        if (startTransfer(s, s->capturedata))
            s->camCapStatus = camCaptureState2;
        break;
    case camCaptureState2: {
        bool whole = drvCampStopTransfer(s->nPixcels, s->capturedata);
        s->isCamIfcStart = false;
        // A short frame is retried into the same buffer at once; only if the channel refuses does
        // the capture fall back to waiting for a frame end.
        if (!whole) {
            if (!startTransfer(s, s->capturedata))
                s->camCapStatus = camCaptureState1;
        } else if (gCaptureDropped < s->captureDrops) {
            // With captureDrops at 2, the first two whole frames only raise the counter and the
            // third is delivered.
            gCaptureDropped++;
            s->camCapStatus = camCaptureState1;
        } else {
            s->camCapStatus = camCaptureIdle;
            gCaptureDropped = 0;
            // Interrupts are masked before the semaphore is released, so no further frame end can
            // restart a transfer into the buffer the waiting thread now reads.
            drvCamClrIrqMask();
            if (csi)
                drvCameraControllerEnable(false);
            osiSemaphoreRelease(static_cast<osiSemaphore_t *>(s->cam_sem_capture));
        }
        break;
    }
    case campPreviewState1:
        fifoReset();
        stopRunningTransfer(s);
        if (startTransfer(s, s->previewdata[s->preview_page]))
            s->camCapStatus = campPreviewState2;
        break;
    case campPreviewState2: {
        fifoReset();
        bool whole = drvCampStopTransfer(s->nPixcels, s->previewdata[s->preview_page]);
        s->isCamIfcStart = false;
        // The page stays the same after a broken frame, so the next attempt overwrites it and the
        // caller is not woken.
        if (!whole) {
            s->camCapStatus = campPreviewState1;
            break;
        }
        // The page flips before the release, so the finished page is the one preview_page does not
        // name.
        s->preview_page ^= 1;
        osiSemaphoreRelease(static_cast<osiSemaphore_t *>(s->cam_sem_preview));
        // page_turn counts the pages that may still be filled. From 2, the first whole frame
        // leaves 1 and filling goes on in the other page; the second leaves 0 and stops, unless
        // opPrevNotify gave a page back in between.
        if (s->page_turn > 0)
            s->page_turn--;
        if (s->page_turn == 0) {
            /* Both pages are the caller's now: nothing may write into them
             * until one is given back. */
            s->camCapStatus = camCaptureIdle;
            drvCamClrIrqMask();
            if (csi)
                drvCameraControllerEnable(false);
            break;
        }
        if (!startTransfer(s, s->previewdata[s->preview_page]))
            s->camCapStatus = campPreviewState1;
        break;
    }
    default: break;
    }
}

uint32_t runningMask(bool csi) { return CAMERA_IRQ_FEND | (csi ? CAMERA_IRQ_OVERFLOW | CAMERA_IRQ_DMA : 0); }

void serialIsr(void *)
{
    // Read and cleared ahead of the checks, so that an interrupt which is then ignored is
    // acknowledged as well.
    uint32_t cause = drvCamReadClearIrqCause();
    if (gActive == nullptr || !(cause & CAMERA_IRQ_FEND))
        return;
    frameEnd(info(), false);
}

void csiIsr(void *)
{
    uint32_t cause = drvCamReadClearIrqCause();
    if (gActive == nullptr)
        return;
    sensorInfo_t *s = info();
    // An overflow takes precedence over a frame end in the same cause, so the damaged frame never
    // reaches frameEnd. page_turn and preview_page are kept, and a preview refills the same page.
    if (cause & CAMERA_IRQ_OVERFLOW) {
        /* The frame is lost: start it again from the next frame end. */
        drvCameraControllerEnable(false);
        drvCamCmdSetFifoRst();
        drvCameraControllerEnable(true);
        stopRunningTransfer(s);
        if (s->camCapStatus == camCaptureState2)
            s->camCapStatus = camCaptureState1;
        else if (s->camCapStatus == campPreviewState2)
            s->camCapStatus = campPreviewState1;
        return;
    }
    if (cause & CAMERA_IRQ_FEND)
        frameEnd(s, true);
}

bool isCsi() { return gActive->info->sensorType == camCsi_In; }

/* ---- the operations ---- */

bool opOpen()
{
    const SensorDesc *d = gActive;
    sensorInfo_t *s = d->info;
    powerUp(d, true);
    s->i2c_p = drvI2cMasterAcquire(s->i2c_name, s->baud);
    if (s->i2c_p == nullptr) {
        OSI_LOGE("cam %s: no I2C master", s->name);
        powerDown(true);
        return false;
    }
    // Failures from here on are collected in ok, so that the single exit below gives back both the
    // I2C master and the power. A false ok also skips the table loop, which matters when csiTable
    // is null.
    bool ok = true;
    if (s->sensorType == camCsi_In && d->csiTable == nullptr) {
        OSI_LOGE("cam %s init fail: no CSI link", s->name);
        ok = false;
    }
    if (ok && d->gcIdPage) {
        ok = writeOnce(s->i2c_p, s, 0xF4, 0x1C);
        sleepMs(1);
    }
    if (ok && d->maxPixelBytes != 0 && s->nPixcels > d->maxPixelBytes) {
        OSI_LOGE("cam %s: %u bytes a frame refused", s->name, unsigned(s->nPixcels));
        ok = false;
    }
    const cameraReg_t *table = s->sensorType == camCsi_In ? d->csiTable : d->table;
    uint32_t size = s->sensorType == camCsi_In ? d->csiTableSize : d->tableSize;
    for (uint32_t n = 0; ok && n < size; n++) {
        ok = sensorWriteReg(table[n].addr, table[n].data);
        OSI_LOGD("cam write reg %x,%x", unsigned(table[n].addr), unsigned(table[n].data));
        osiDelayUS(5);
    }
    if (!ok) {
        drvI2cMasterRelease(s->i2c_p);
        s->i2c_p = nullptr;
        powerDown(true);
        return false;
    }
    drvCampRegInit(s);
    drvCamSetIrqHandler(isCsi() ? csiIsr : serialIsr, nullptr);
    s->isCamOpen = true;
    s->camCapStatus = camCaptureIdle;
    s->page_turn = 0;
    gCaptureDropped = 0;
    if (d->enableAtOpen)
        drvCameraControllerEnable(true);
    return true;
}

void opClose()
{
    sensorInfo_t *s = info();
    if (!s->isCamOpen)
        return;
    // Masking comes first so that no frame end can start a new transfer while the last one is
    // being stopped; power goes last, after the I2C master is released.
    drvCamClrIrqMask();
    stopRunningTransfer(s);
    drvCamDisableIrq();
    drvCampRegDeInit();
    if (s->i2c_p != nullptr)
        drvI2cMasterRelease(s->i2c_p);
    s->i2c_p = nullptr;
    powerDown(true);
    s->isCamOpen = false;
    s->camCapStatus = camCaptureIdle;
    s->page_turn = 0;
}

void opGetId(uint8_t *id, uint8_t len)
{
    // The ID reads as zeroes when no I2C master is held, and at most two bytes are written however
    // large len is.
    uint8_t got[2] = {};
    sensorInfo_t *s = info();
    if (s->i2c_p != nullptr)
        readId(gActive, s->i2c_p, got);
    for (uint8_t n = 0; n < len && n < 2; n++)
        id[n] = got[n];
}

void opNothing(uint8_t) {}

void opCapture(uint32_t size)
{
    sensorInfo_t *s = info();
    uint32_t critical = osiEnterCritical();
    // The old transfer has to be stopped before nPixcels changes, because the stop uses the size
    // it was started with.
    stopRunningTransfer(s);
    s->nPixcels = size;
    s->camCapStatus = camCaptureState1;
    gCaptureDropped = 0;
    drvCamSetIrqMask(runningMask(isCsi()));
    drvCameraControllerEnable(true);
    osiExitCritical(critical);
}

void opStartPrev(uint32_t size)
{
    sensorInfo_t *s = info();
    uint32_t critical = osiEnterCritical();
    // A preview that still has pages to fill is left as it is, and the new size is ignored.
    if (s->page_turn != 0) {
        osiExitCritical(critical);
        return;
    }
    drvCamClrIrqMask();
    stopRunningTransfer(s);
    s->nPixcels = size;
    s->camCapStatus = campPreviewState1;
    s->page_turn = 2;
    s->isFirstFrame = true;
    s->isStopPrev = false;
    drvCamSetIrqMask(runningMask(isCsi()));
    drvCameraControllerEnable(true);
    osiExitCritical(critical);
}

void opStopPrev()
{
    sensorInfo_t *s = info();
    uint32_t critical = osiEnterCritical();
    drvCamClrIrqMask();
    stopRunningTransfer(s);
    drvCameraControllerEnable(false);
    s->camCapStatus = camCaptureIdle;
    // Makes opPrevNotify ignore pages handed back after the stop, while the zero page_turn lets a
    // later opStartPrev through.
    s->isStopPrev = true;
    s->page_turn = 0;
    osiExitCritical(critical);
}

/* Called in a critical section: the caller gave a page back. */
void opPrevNotify()
{
    sensorInfo_t *s = info();
    if (!s->isCamOpen || s->isStopPrev)
        return;
    // At 0 the handler has stopped for lack of a page and must be set going again; at 1 it is
    // still filling, so only the count rises. At 2 nothing changes, which caps the count at the
    // two preview pages.
    if (s->page_turn == 0) {
        s->page_turn = 1;
        s->camCapStatus = campPreviewState1;
        drvCamSetIrqMask(runningMask(isCsi()));
        drvCameraControllerEnable(true);
    } else if (s->page_turn == 1) {
        s->page_turn = 2;
    }
}

void opGetInfo(sensorInfo_t **out) { *out = info(); }

bool opFlash(uint8_t level)
{
    if (level > 15)
        return false;
    if (level == 0)
        return halPmuSwitchPower(HAL_POWER_CAMFLASH, false, false);
    // The level is set before the supply is switched on, so the flash does not light at an earlier
    // level.
    halPmuSetCamFlashLevel(level);
    return halPmuSwitchPower(HAL_POWER_CAMFLASH, true, false);
}

void opTestMode(bool on)
{
    if (gActive->testMode != nullptr)
        gActive->testMode(on);
}

// Entries are matched to SensorOps_t by position, so their order has to follow that type;
// opNothing fills the slots these sensors do not use.
const SensorOps_t kOps = {
    opOpen,    opClose,      opGetId,      opNothing,   opNothing, opNothing, opNothing, opNothing,
    opCapture, opStartPrev,  opStopPrev,   opPrevNotify, opGetInfo, opFlash,   opTestMode,
};

} // namespace

// The symbol is weak and its address is null when nothing defines it, so it is tested before the
// call.
bool traceEnabled() { return zv_zorv_trace_is_enabled != nullptr && zv_zorv_trace_is_enabled(); }

bool sensorWriteReg(uint8_t addr, uint8_t data)
{
    // Needs the I2C master that opOpen acquires and opClose releases.
    sensorInfo_t *s = info();
    for (unsigned n = 0; n < kWriteTries; n++) {
        if (writeOnce(s->i2c_p, s, addr, data))
            return true;
    }
    OSI_LOGE("cam %s: register 0x%02x not written", s->name, unsigned(addr));
    return false;
}

bool sensorRegister(const SensorDesc *d, SensorOps_t *ops)
{
    sensorInfo_t *s = d->info;
    // Probing again would end in powerDown and cut off the running camera, so an open sensor is
    // accepted without touching ops.
    if (gActive == d && s->isCamOpen) {
        OSI_LOGI("camera is opened");
        return true;
    }
    powerUp(d, false);
    uint32_t buses[2];
    unsigned count = candidateBuses(buses);
    bool found = false;
    for (unsigned n = 0; n < count && !found; n++) {
        drvI2cMaster_t *m = drvI2cMasterAcquire(buses[n], s->baud);
        if (m == nullptr)
            continue;
        uint8_t id[2] = {};
        bool read = readId(d, m, id);
        OSI_LOGI("%s get id 0x%x,0x%x", s->name, unsigned(id[0]), unsigned(id[1]));
        drvI2cMasterRelease(m);
        if (read && id[0] == s->sensorid[0] && id[1] == s->sensorid[1]) {
            // opOpen acquires its master by this name, so the bus that answered replaces the
            // preset one.
            s->i2c_name = buses[n];
            found = true;
        }
    }
    // The sensor is powered only for the probe, whatever the outcome; opOpen powers it up again.
    powerDown(false);
    if (!found) {
        OSI_LOGI("check id error");
        return false;
    }
    // Reached on a match only, so a failed probe leaves the previously active sensor and the
    // caller's ops unchanged.
    gActive = d;
    *ops = kOps;
    return true;
}

} // namespace cam
