// The camera family over the camera driver. The camera lock exists from
// zv_CamInit to zv_CamClose (or a failed power-on); every operation but
// init, sensor information and print runs under it.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'A', 'M')

#include "zv_camera.h"

#include "drv_camera.h"
#include "osi_api.h"
#include "zv_gpio.h"
#include "zv_open_internal.h"

namespace {

// The longest a call waits for another to finish: 20000 ms is 20 seconds, after which it gives up
// with ZV_CAMERA_MUTEX_TIMEOUT_ERR.
constexpr uint32_t kLockWaitMs = 20000;
constexpr uint8_t kPinEnd = 255;
constexpr unsigned kMaxPins = 8;

struct PinFunc {
    uint8_t pin, func;
};
// Eight pins, then the kPinEnd entry that marks the end. zv_CamInit reads at most kMaxPins
// entries, so a ninth pin would be ignored unless that limit is raised too.
const PinFunc zv_cam_pin_func[] = {{41, 0}, {42, 0}, {61, 0}, {62, 0}, {63, 0}, {66, 0}, {6, 0}, {23, 0}, {kPinEnd, 0}};

// The one camera record, shared by every call. It starts zeroed, and a null camera_mutex is what
// marks the camera as not set up.
zv_cam_drv_s camDriver;

// Returns a reference, so callers can both read and replace the pointer that the public struct
// holds as void *.
osiMutex_t *&cameraLock() { return reinterpret_cast<osiMutex_t *&>(camDriver.camera_mutex); }

// Ends the life of the lock; the caller must be holding it. The shared pointer is cleared first,
// so a call arriving from then on finds no lock instead of one about to be deleted.
void dropLock()
{
    osiMutex_t *lock = cameraLock();
    cameraLock() = nullptr;
    if (lock != nullptr) {
        osiMutexUnlock(lock);
        osiMutexDelete(lock);
    }
}

/* Runs `body` under the camera lock. */
template <typename F> int locked(F body)
{
    osiMutex_t *lock = cameraLock();
    // Without a lock there is nothing to wait for, so a call before zv_CamInit or after
    // zv_CamClose gets the timeout code at once.
    if (lock == nullptr || !osiMutexTryLock(lock, kLockWaitMs)) {
        ZV_LOG("get mutex timeout");
        return ZV_CAMERA_MUTEX_TIMEOUT_ERR;
    }
    int rc = body();
    // The body may have called dropLock, which already unlocked and deleted the mutex. The shared
    // pointer is then null and no longer equals the local copy, so the unlock is skipped.
    if (cameraLock() == lock)
        osiMutexUnlock(lock);
    return rc;
}

} // namespace

extern "C" {

int zv_CamInit(uint16_t width, uint16_t height)
{
    if (cameraLock() != nullptr) {
        ZV_LOG("mutex already exist");
        return ZV_CAMERA_MUTEX_ALREADY_EXIST_ERR;
    }
    osiMutex_t *lock = osiMutexCreate();
    if (lock == nullptr) {
        ZV_LOG("create mutex err");
        return ZV_CAMERA_CREATE_MUTEX_ERR;
    }
    cameraLock() = lock;
    // Held through the whole set-up, so that a power-on from another task waits until the sensor
    // has been initialised or the lock is gone.
    osiMutexLock(lock);
    // With the present table i runs from 0 to 7 and the loop ends on kMaxPins; the break serves a
    // table with fewer pins.
    for (unsigned i = 0; i < kMaxPins; i++) {
        if (zv_cam_pin_func[i].pin == kPinEnd) {
            ZV_LOG("init exit %d!", int(i));
            break;
        }
        zv_pin_set_func(zv_cam_pin_func[i].pin, zv_cam_pin_func[i].func);
    }
    if (!zorv_Cam_Init(width, height)) {
        ZV_LOG("Cam init fail");
        // Clearing the lock lets zv_CamInit be tried again; otherwise it would answer
        // ZV_CAMERA_MUTEX_ALREADY_EXIST_ERR.
        dropLock();
        return ZV_CAMERA_INIT_ERR;
    }
    // Fills only the name and the size fields of the shared record, leaving its status and mutex
    // as they are.
    zv_CamGetSensorInfo(&camDriver);
    camDriver.Status.Cam_Init_status = true;
    ZV_LOG("Cam init success");
    osiMutexUnlock(lock);
    return ZV_CAMERA_SUCCESS;
}

int zv_CamPowerOn(void)
{
    return locked([] {
        if (!camDriver.Status.Cam_Init_status) {
            ZV_LOG("Cam is not init");
            return int(ZV_CAMERA_NO_INIT_ERR);
        }
        if (camDriver.Status.Cam_Power_status) {
            ZV_LOG("Cam is on");
            return int(ZV_CAMERA_ALREADY_POWER_ON_ERR);
        }
        if (!drvCamPowerOn()) {
            ZV_LOG("Cam power on fail");
            camDriver.Status.Cam_Init_status = false; /* it must be initialised again */
            // With the lock gone, a repeated zv_CamPowerOn returns the timeout code until
            // zv_CamInit has succeeded again.
            dropLock();
            return int(ZV_CAMERA_POWER_ON_ERR);
        }
        camDriver.Status.Cam_Power_status = true;
        ZV_LOG("Cam power on success");
        return int(ZV_CAMERA_SUCCESS);
    });
}

int zv_CamPreview(void)
{
    return locked([] {
        if (!camDriver.Status.Cam_Power_status) {
            ZV_LOG("Cam is off");
            return int(ZV_CAMERA_CLOSE_ERR);
        }
        if (camDriver.Status.Cam_Preview_status) {
            ZV_LOG("Cam is previewing");
            return int(ZV_CAMERA_PREVIEWING_ERR);
        }
        drvCamStartPreview();
        camDriver.Status.Cam_Preview_status = true;
        ZV_LOG("Cam preview success");
        return int(ZV_CAMERA_SUCCESS);
    });
}

int zv_CamStopPreview(void)
{
    return locked([] {
        if (!camDriver.Status.Cam_Power_status)
            return int(ZV_CAMERA_CLOSE_ERR);
        if (!camDriver.Status.Cam_Preview_status) {
            ZV_LOG("Cam has stop preview");
            return int(ZV_CAMERA_NO_PREVIEW_ERR);
        }
        drvCamStopPreview();
        camDriver.Status.Cam_Preview_status = false;
        ZV_LOG("Cam stop preview success");
        return int(ZV_CAMERA_SUCCESS);
    });
}

// State is checked before the argument, so a null frame with the power off still gives
// ZV_CAMERA_CLOSE_ERR. *frame is written only on success and otherwise keeps the caller's value.
int zv_CamPreviewDQBUF(uint16_t **frame)
{
    return locked([frame] {
        if (!camDriver.Status.Cam_Power_status)
            return int(ZV_CAMERA_CLOSE_ERR);
        if (!camDriver.Status.Cam_Preview_status) {
            ZV_LOG("Cam preview stopped");
            return int(ZV_CAMERA_NO_PREVIEW_ERR);
        }
        if (frame == nullptr)
            return int(ZV_CAMERA_DQBUF_ERR);
        uint16_t *filled = drvCamPreviewDQBUF();
        if (filled == nullptr)
            return int(ZV_CAMERA_DQBUF_ERR);
        *frame = filled;
        return int(ZV_CAMERA_SUCCESS);
    });
}

// Give frames back before zv_CamStopPreview: once the preview has stopped, this returns
// ZV_CAMERA_NO_PREVIEW_ERR and the driver is not called.
int zv_CamPreviewQBUF(uint16_t *frame)
{
    return locked([frame] {
        if (!camDriver.Status.Cam_Power_status)
            return int(ZV_CAMERA_CLOSE_ERR);
        if (!camDriver.Status.Cam_Preview_status) {
            ZV_LOG("Cam has stop preview");
            return int(ZV_CAMERA_NO_PREVIEW_ERR);
        }
        drvCamPreviewQBUF(frame);
        return int(ZV_CAMERA_SUCCESS);
    });
}

// Takes no lock itself, and zv_CamInit calls it while holding the lock. In the caller's struct,
// Status and camera_mutex are left untouched.
int zv_CamGetSensorInfo(zv_cam_drv_s *info)
{
    ZV_LOG("Get cam sensor Info");
    CAM_DEV_T dev{};
    drvCamGetSensorInfo(&dev);
    if (info == nullptr)
        return ZV_CAMERA_GET_INFO_ERR;
    info->pNamestr = dev.pNamestr;
    info->img_width = dev.img_width;
    info->img_height = dev.img_height;
    info->nPixcels = dev.nPixcels;
    return ZV_CAMERA_SUCCESS;
}

// Needs only a successful init, so it may be called with the power off or with a preview still
// running.
int zv_CamClose(void)
{
    return locked([] {
        if (!camDriver.Status.Cam_Init_status) {
            ZV_LOG("Cam is not init");
            return int(ZV_CAMERA_NO_INIT_ERR);
        }
        drvCamClose();
        /* a preview does not outlive the camera: the next one may start */
        camDriver.Status = {};
        // Comes last because the driver call and the status reset must happen under the lock.
        dropLock();
        return int(ZV_CAMERA_SUCCESS);
    });
}

int zv_camPrint(uint16_t *) { return ZV_CAMERA_PRINT_ERR; }

} // extern "C"
