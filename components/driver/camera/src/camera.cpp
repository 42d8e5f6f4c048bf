/* Sensor framework: probe, frame buffers, power, preview and capture. */
#include <stdlib.h>
#include <string.h>

#include "camera_internal.h"
#include "osi_api.h"

// Finds the camera sensor, owns its frame pages and semaphores, and forwards power, preview and
// capture calls to it. Either drvCamInit or zorv_Cam_Init comes first and prepares two pages or
// one; drvCamPowerOn then opens the sensor, and frames can be requested until drvCamPowerOff or
// drvCamClose. ImageSensor and gOps hold the state these calls share, and the page pointers and
// semaphores sit in the sensor's own info structure.
uint8_t g_zorv_camera_type = 0;
uint8_t g_cam_index = CAM_PROBE_NONE;

namespace {

constexpr uint32_t kFrameWaitMs = 8000;
// Has to be a power of two, because aligned() uses it as a mask.
constexpr uintptr_t kAlign = 32;

typedef bool (*camRegFunc_t)(SensorOps_t *ops);
// Tried in this order, and g_cam_index is a position in this table, so moving an entry changes the
// reported index.
const camRegFunc_t pCamRegInit[] = {camGc032aReg, camGc0310Reg, CamBf30a2Reg, CamBf20a6Reg};

struct CamSize {
    uint16_t width, height;
};
// Upper limits selected by g_zorv_camera_type. Width and height are clipped separately: 320 x 240
// with type 1 becomes 240 x 240.
const CamSize g_zorv_cam_info_table[] = {{640, 480}, {240, 320}};

IMAGE_DEV_T ImageSensor;
SensorOps_t gOps;

osiSemaphore_t *sem(void *p) { return static_cast<osiSemaphore_t *>(p); }

// Rounds up to the next 32-byte boundary, 0x1004 to 0x1020 for example. This can skip up to 31
// bytes, which is why each allocation has kAlign bytes extra. free() needs the original address,
// kept in pFramebuffer.
uint16_t *aligned(void *p) { return reinterpret_cast<uint16_t *>((uintptr_t(p) + kAlign - 1) & ~(kAlign - 1)); }

// A success is remembered and later calls return at once; a failure is not, so the next call tries
// all sensors again.
bool probe()
{
    if (g_cam_index != CAM_PROBE_NONE)
        return true;
    for (unsigned n = 0; n < sizeof(pCamRegInit) / sizeof(pCamRegInit[0]); n++) {
        // Starts empty for each candidate, so one that fails leaves nothing behind in gOps.
        SensorOps_t ops = {};
        if (pCamRegInit[n](&ops)) {
            gOps = ops;
            g_cam_index = uint8_t(n);
            ImageSensor.pSensorOpsApi = &gOps;
            gOps.cameraGetSensorInfo(&ImageSensor.pSensorInfo);
            return true;
        }
    }
    OSI_LOGW("cam: no sensor answered the probe");
    return false;
}

void deleteSemaphores(sensorInfo_t *s)
{
    if (s == nullptr)
        return;
    if (s->cam_sem_capture != nullptr)
        osiSemaphoreDelete(sem(s->cam_sem_capture));
    if (s->cam_sem_preview != nullptr)
        osiSemaphoreDelete(sem(s->cam_sem_preview));
    s->cam_sem_capture = s->cam_sem_preview = nullptr;
}

// Replaces existing semaphores, so signals left from earlier frames are gone and both counts start
// at 0. Either both exist afterwards or neither does.
bool createSemaphores(sensorInfo_t *s)
{
    deleteSemaphores(s);
    s->cam_sem_capture = osiSemaphoreCreate(1, 0);
    s->cam_sem_preview = osiSemaphoreCreate(2, 0);
    if (s->cam_sem_capture != nullptr && s->cam_sem_preview != nullptr)
        return true;
    deleteSemaphores(s);
    return false;
}

void freeBuffers()
{
    for (void *&p : ImageSensor.pFramebuffer) {
        free(p);
        p = nullptr;
    }
    ImageSensor.framebuffer_count = 0;
    // The aligned pointers go together with the allocations; preview start and capture test them
    // for null and then do nothing.
    if (sensorInfo_t *s = ImageSensor.pSensorInfo) {
        s->capturedata = nullptr;
        s->previewdata[0] = s->previewdata[1] = nullptr;
    }
}

void resetBufferState(sensorInfo_t *s)
{
    s->preview_page = 0;
    s->page_turn = 0;
    s->isFirstFrame = false;
    s->isStopPrev = true;
    s->isCamIfcStart = false;
    s->camCapStatus = camCaptureIdle;
}

} // namespace

extern "C" {

bool drvCamInit(void)
{
    // With the sensor powered the pages may be in use, so they are left as they are.
    if (ImageSensor.poweron_flag)
        return true;
    if (!probe())
        return false;
    sensorInfo_t *s = ImageSensor.pSensorInfo;
    uint32_t pixels = uint32_t(s->spi_pixels_per_line) * s->spi_pixels_per_column;
    // The transfer size is one byte per pixel for RAW8 and two otherwise, but pages are always
    // allocated for two: 640 x 480 takes 614400 bytes plus alignment.
    s->nPixcels = s->image_format == CAM_FORMAT_RAW8 ? pixels : pixels * 2;
    ImageSensor.nPixcels = s->nPixcels;
    freeBuffers();
    for (void *&p : ImageSensor.pFramebuffer) {
        p = malloc(pixels * 2 + kAlign);
        if (p == nullptr) {
            freeBuffers();
            return false;
        }
    }
    ImageSensor.framebuffer_count = 2;
    s->previewdata[0] = aligned(ImageSensor.pFramebuffer[0]);
    s->previewdata[1] = aligned(ImageSensor.pFramebuffer[1]);
    // Capture has no page of its own; it shares the first preview page.
    s->capturedata = s->previewdata[0];
    if (!createSemaphores(s)) {
        freeBuffers();
        return false;
    }
    resetBufferState(s);
    return true;
}

bool drvCamPowerOn(void)
{
    if (ImageSensor.pSensorOpsApi == nullptr)
        return false;
    if (ImageSensor.poweron_flag)
        return true;
    ImageSensor.poweron_flag = gOps.cameraOpen();
    if (!ImageSensor.poweron_flag) {
        // A failed open gives up pages and semaphores, so initialisation has to be repeated before
        // another attempt.
        freeBuffers();
        deleteSemaphores(ImageSensor.pSensorInfo);
    }
    return ImageSensor.poweron_flag;
}

void drvCamPowerOff(void)
{
    if (ImageSensor.pSensorOpsApi == nullptr)
        return;
    // Cleared before the sensor closes, so preview and capture calls made from here on are
    // refused. Pages and semaphores stay for the next power-on.
    ImageSensor.poweron_flag = false;
    gOps.cameraClose();
}

// The sensor is closed before its pages are freed, so that no transfer is left writing to them.
// The probe result is kept.
void drvCamClose(void)
{
    drvCamPowerOff();
    freeBuffers();
    deleteSemaphores(ImageSensor.pSensorInfo);
}

void drvCamStartPreview(void)
{
    sensorInfo_t *s = ImageSensor.pSensorInfo;
    if (!ImageSensor.poweron_flag || s == nullptr || s->previewdata[0] == nullptr)
        return;
    gOps.cameraStartPrev(uint32_t(s->spi_pixels_per_line) * s->spi_pixels_per_column * 2);
}

void drvCamStopPreview(void)
{
    if (ImageSensor.poweron_flag)
        gOps.cameraStopPrev();
}

void drvCamPreviewQBUF(uint16_t *buf)
{
    (void)buf;
    if (!ImageSensor.poweron_flag)
        return;
    // Keeps interrupt handlers out while the sensor's preview state is updated. The page address
    // plays no part.
    uint32_t critical = osiEnterCritical();
    gOps.cameraPrevNotify();
    osiExitCritical(critical);
}

uint16_t *drvCamPreviewDQBUF(void)
{
    sensorInfo_t *s = ImageSensor.pSensorInfo;
    if (s == nullptr || s->cam_sem_preview == nullptr)
        return nullptr;
    if (!osiSemaphoreTryAcquire(sem(s->cam_sem_preview), kFrameWaitMs)) {
        OSI_LOGW("cam: Semaphore Time_out");
        return nullptr;
    }
    // The page not being filled: with preview_page 0 this is page 1. After zorv_Cam_Init both
    // entries are the same page.
    return s->previewdata[1 - s->preview_page];
}

uint16_t *drvCamCaptureImage(void)
{
    sensorInfo_t *s = ImageSensor.pSensorInfo;
    if (!ImageSensor.poweron_flag || s == nullptr || s->cam_sem_capture == nullptr || s->capturedata == nullptr)
        return nullptr;
    gOps.cameraCaptureImage(s->nPixcels);
    if (!osiSemaphoreTryAcquire(sem(s->cam_sem_capture), kFrameWaitMs)) {
        OSI_LOGW("cam: Semaphore Time_out");
        return nullptr;
    }
    // The page still belongs to the driver, so the caller must not free it.
    return s->capturedata;
}

void drvCamGetSensorInfo(CAM_DEV_T *dev)
{
    if (dev == nullptr)
        return;
    static char kEmpty[] = "";
    sensorInfo_t *s = ImageSensor.pSensorInfo;
    if (s == nullptr) {
        *dev = {kEmpty, 0, 0, 0};
        return;
    }
    *dev = {const_cast<char *>(s->name), s->spi_pixels_per_line, s->spi_pixels_per_column, s->nPixcels};
}

void drvCamTestMode(bool on)
{
    if (ImageSensor.pSensorOpsApi != nullptr)
        gOps.cameraTestMode(on);
}

bool drvCamFlashSet(uint8_t level)
{
    // Before a successful probe gOps holds null pointers, so the first test has to come first.
    return ImageSensor.pSensorOpsApi != nullptr && gOps.cameraFlashSet(level);
}

IMAGE_DEV_T *zorv_getImageSensor(void) { return &ImageSensor; }

bool zorv_Cam_Init(uint16_t width, uint16_t height)
{
    if (!ImageSensor.poweron_flag && !probe())
        return false;
    if (g_zorv_camera_type < sizeof(g_zorv_cam_info_table) / sizeof(g_zorv_cam_info_table[0])) {
        const CamSize &max = g_zorv_cam_info_table[g_zorv_camera_type];
        if (width > max.width)
            width = max.width;
        if (height > max.height)
            height = max.height;
    }
    // Rejected before the sensor information or the existing pages are touched.
    if (width == 0 || height == 0)
        return false;
    if (cam::traceEnabled())
        OSI_LOGI("%p %d cam w=%d h=%d", __func__, __LINE__, int(width), int(height));
    sensorInfo_t *s = ImageSensor.pSensorInfo;
    s->spi_pixels_per_line = width;
    s->spi_pixels_per_column = height;
    s->dstWinColEnd = width;
    s->dstWinRowEnd = height;
    s->nPixcels = uint32_t(width) * height * 2;
    ImageSensor.nPixcels = s->nPixcels;
    freeBuffers();
    ImageSensor.pFramebuffer[0] = malloc(s->nPixcels + kAlign);
    if (ImageSensor.pFramebuffer[0] == nullptr)
        return false;
    ImageSensor.framebuffer_count = 1;
    // A single page serves preview and capture, so each new frame overwrites the one before.
    s->previewdata[0] = s->previewdata[1] = s->capturedata = aligned(ImageSensor.pFramebuffer[0]);
    if (!createSemaphores(s)) {
        freeBuffers();
        return false;
    }
    resetBufferState(s);
    return true;
}

} // extern "C"
