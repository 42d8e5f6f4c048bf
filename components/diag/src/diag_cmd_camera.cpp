/* Diag command 57: the camera preview test of the production line. Start
 * shows the sensor's test pattern live on the LCD, so that the operator sees
 * that the camera, its link and the display work; stop switches both off.
 *
 * The preview thread owns a camera page while it shows it, and the camera's
 * pages and semaphores are freed by the close: stop therefore waits until the
 * thread has ended before it closes anything. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'I', 'A', 'G')

#include "diag_cmd.h"
#include "diag_internal.h"
#include "drv_camera.h"
#include "drv_lcd.h"
#include "osi_api.h"

namespace {

constexpr uint8_t kTypeCameraPreview = 57;
constexpr uint8_t kSubtypeCameraPreview = 25;
constexpr uint8_t kCommandStart = 0, kCommandStop = 1;
constexpr uint8_t kAnswerOk = 0, kAnswerFail = 1;

constexpr uint32_t kLcd1 = OSI_MAKE_TAG('L', 'C', 'D', '1');
constexpr uint32_t kThreadPriority = OSI_PRIORITY_LOW;
constexpr uint32_t kThreadStack = 4096;
/* The camera's packed YUV 4:2:2 pages, as the display engine reads them. */
constexpr uint8_t kVideoFormatCamera = 2;
constexpr uint16_t kBlack = 0;
/* The thread notices the stop at its next page, which comes within the
 * camera's 8 s page wait; the flush of one frame takes far less. */
constexpr uint32_t kThreadEndWaitMs = 10000;
constexpr uint32_t kStopSettleMs = 1000;

struct CamPrev {
    osiThread_t *thread = nullptr;
    osiSemaphore_t *ended = nullptr;
    drvLcd_t *lcd = nullptr;
    /* Set by stop. A thread that did not end in time keeps it set: it still
     * uses the camera and the LCD, so nothing is closed or restarted under
     * it, and the next stop waits for it again. */
    volatile bool stop = false;
};

CamPrev gCamPrev;

drvLcdVideoLayer_t videoLayer(const uint16_t *page, const CAM_DEV_T &cam, const drvLcdPanelInfo_t &panel)
{
    drvLcdVideoLayer_t vl = {};
    vl.buf = uintptr_t(page);
    vl.enabled = true;
    vl.in_fmt = kVideoFormatCamera;
    vl.alpha = 255;
    vl.stride = cam.img_width;
    vl.buf_width = cam.img_width;
    vl.buf_height = cam.img_height;
    vl.out = {0, 0, panel.width, panel.height};
    return vl;
}

bool showPage(drvLcd_t *lcd, const uint16_t *page)
{
    CAM_DEV_T cam = {};
    drvCamGetSensorInfo(&cam);
    drvLcdPanelInfo_t panel = {};
    if (!drvLcdGetPanelInfo(lcd, &panel))
        return false;
    drvLcdVideoLayer_t vl = videoLayer(page, cam, panel);
    drvLcdLayers_t layers = {};
    layers.vl = &vl;
    layers.layer_roi = vl.out;
    layers.screen_roi = vl.out;
    return drvLcdFlush(lcd, &layers, true);
}

void previewThread(void *)
{
    CamPrev &p = gCamPrev;
    while (!p.stop) {
        uint16_t *page = drvCamPreviewDQBUF();
        if (page == nullptr)
            continue; /* no frame within the wait: the camera's trace says so */
        if (!p.stop && !showPage(p.lcd, page))
            OSI_LOGW("cam prev: frame not shown");
        drvCamPreviewQBUF(page);
    }
    osiSemaphoreRelease(p.ended);
    osiThreadExit();
}

void lcdOff(drvLcd_t *lcd)
{
    drvLcdSetBackLightEnable(lcd, false);
    drvLcdCloseV2(lcd);
}

bool startPreview()
{
    CamPrev &p = gCamPrev;
    if (p.thread != nullptr)
        return !p.stop;
    if (!drvCamInit()) {
        OSI_LOGE("cam prev: no camera");
        return false;
    }
    drvLcdInitV2();
    p.lcd = drvLcdGetByname(kLcd1);
    if (!drvLcdOpenV2(p.lcd)) {
        OSI_LOGE("cam prev: no LCD");
        drvCamClose();
        return false;
    }
    drvLcdSetBackLightEnable(p.lcd, true);
    drvLcdFill(p.lcd, kBlack, nullptr, true);
    if (!drvCamPowerOn()) {
        OSI_LOGE("cam prev: camera power on failed");
        lcdOff(p.lcd);
        drvCamClose();
        return false;
    }
    drvCamTestMode(true);
    drvCamStartPreview();
    p.stop = false;
    p.ended = osiSemaphoreCreate(1, 0);
    p.thread = p.ended != nullptr
                   ? osiThreadCreate("at-cam-prev", previewThread, nullptr, kThreadPriority, kThreadStack, 0)
                   : nullptr;
    if (p.thread == nullptr) {
        OSI_LOGE("cam prev: no thread");
        osiSemaphoreDelete(p.ended);
        p.ended = nullptr;
        lcdOff(p.lcd);
        drvCamStopPreview();
        drvCamClose();
        return false;
    }
    return true;
}

bool stopPreview()
{
    CamPrev &p = gCamPrev;
    if (p.thread == nullptr)
        return true;
    p.stop = true;
    if (!osiSemaphoreTryAcquire(p.ended, kThreadEndWaitMs)) {
        OSI_LOGE("cam prev: thread did not end");
        return false;
    }
    p.thread = nullptr;
    lcdOff(p.lcd);
    drvCamStopPreview();
    drvCamClose();
    osiSemaphoreDelete(p.ended);
    p.ended = nullptr;
    p.lcd = nullptr;
    osiThreadSleep(kStopSettleMs);
    return true;
}

bool _handleCameraPrev(const diagMsgHead_t *cmd, void *)
{
    if (cmd->subtype != kSubtypeCameraPreview) {
        diagBadCommand(cmd);
        return true;
    }
    bool ok = false;
    if (diag::payloadSize(cmd) < 1)
        ok = false;
    else if (diag::payload(cmd)[0] == kCommandStart)
        ok = startPreview();
    else if (diag::payload(cmd)[0] == kCommandStop)
        ok = stopPreview();
    uint8_t result = ok ? kAnswerOk : kAnswerFail;
    diagOutputPacket2(cmd, &result, 1);
    return true;
}

} // namespace

extern "C" void diagCamPrevTestInit(void) { diagRegisterCmdHandle(kTypeCameraPreview, _handleCameraPrev, nullptr); }
