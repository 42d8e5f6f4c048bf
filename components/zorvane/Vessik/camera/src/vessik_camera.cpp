/* The application image's camera over the open API's camera family. The
 * camera thread is asked to end and ends itself, instead of being deleted
 * from outside: it may be inside the camera's lock or the heap when the
 * image closes the camera. */
#include "vessik_camera.h"

#include <stdlib.h>
#include <string.h>

#include "vessik_debug.h"
#include "zv_camera.h"
#include "zv_rtos.h"

// Takes preview frames from the sensor on one thread and offers each to three consumers: a
// decoder, a scaled print to the LCD and a one-shot image save. Opening copies the configuration
// into the shared state and starts the thread; the scan and capture calls set switches there,
// which the thread reads at its next frame. Closing stops the sensor, raises an end flag and waits
// for the thread's answer before wiping the state, because the thread works from that same state.
#define CAM_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_camera\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kStack = 10240;
constexpr uint8_t kPriority = 12;
constexpr uint32_t kEvents = 5;
constexpr uint32_t kFrameMs = 200;
constexpr unsigned kEndWaits = 50; /* frames */

struct Vessik_CameraState {
    volatile uint8_t is_used;
    volatile uint8_t decord_switch;
    volatile uint8_t perview_switch;
    volatile uint8_t capture_switch;
    Callback_decode decode_callback;
    Vessik_CAMConfig cam_config;
};

Vessik_CameraState camera_state = {};
zv_task_t camera_task = nullptr;
volatile bool gEndAsked = false;
volatile bool gEnded = false;

// Builds a plane of one byte per pixel from the odd byte of each two-byte pixel, so pixel 3 comes
// from bytes[7]. The plane is freed on return, so decode_pro must not keep the pointer.
void decode(const uint16_t *frame, uint32_t w, uint32_t h)
{
    auto *plane = static_cast<uint8_t *>(calloc(size_t(w) * h, 1));
    if (plane == nullptr) {
        CAM_LOG("decode buffer malloc failed");
        return;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(frame);
    for (uint32_t i = 0; i < w * h; i++)
        plane[i] = bytes[2 * i + 1];
    if (Decode_Method pro = camera_state.cam_config.decode_pro)
        pro(plane, w, h);
    free(plane);
}

void preview(const uint16_t *frame, uint32_t w, uint32_t h)
{
    const uint32_t lw = camera_state.cam_config.lcdprewidth, lh = camera_state.cam_config.lcdpreheight;
    if (lw == 0 || lh == 0)
        return;
    auto *lcd = static_cast<uint16_t *>(calloc(size_t(lw) * lh, 2));
    if (lcd == nullptr) {
        CAM_LOG("lcd buffer malloc failed");
        return;
    }
    vessikCameraScale(frame, w, h, lcd, lw, lh);
    zv_camPrint(lcd);
    free(lcd);
}

void Vessik_camera_demo_thread(void *)
{
    zv_CamInit(camera_state.cam_config.camwidth, camera_state.cam_config.camheight);
    zv_cam_drv_s info;
    memset(&info, 0, sizeof info);
    zv_CamGetSensorInfo(&info);
    const uint32_t w = info.img_width, h = info.img_height;
    zv_CamPowerOn();
    zv_CamPreview();
    while (!gEndAsked) {
        uint16_t *frame = nullptr;
        if (zv_CamPreviewDQBUF(&frame) != 0 || frame == nullptr) {
            CAM_LOG("camera get preview buffer failed");
            frame = nullptr;
        } else if (w != 0 && h != 0) {
            if (camera_state.decord_switch == 1)
                decode(frame, w, h);
            if (camera_state.perview_switch == 1)
                preview(frame, w, h);
            if (camera_state.capture_switch == 1) {
                // Cleared before the save, so a capture asked for while save() runs is kept for
                // the next frame. Without a save function the request is dropped.
                camera_state.capture_switch = 0;
                if (SaveImage_Method save = camera_state.cam_config.saveimg_pro)
                    save(frame, w, h);
            }
        }
        if (frame != nullptr)
            zv_CamPreviewQBUF(frame);
        zv_rtos_task_sleep_ms(kFrameMs);
    }
    // Set after the last use of camera_state, since Vessik_camera_close() clears that state as
    // soon as it sees the flag.
    gEnded = true;
    zv_rtos_task_delete(nullptr);
}

} // namespace

extern "C" {

// Nearest-neighbour scaling in 32-bit words, so two neighbouring pixels move together. From
// 640x480 to 320x240 both ratios are 2: output row 3 reads source row 6, which starts at word
// 1920, and its word 5 comes from word 10 of that row. Widths are expected to be even, since a row
// is taken as width / 2 words.
void vessikCameraScale(const uint16_t *frame, uint32_t w, uint32_t h, uint16_t *lcd, uint32_t lcdw, uint32_t lcdh)
{
    const float zw = float(w) / float(lcdw), zh = float(h) / float(lcdh);
    const auto *src = reinterpret_cast<const uint32_t *>(frame);
    auto *dst = reinterpret_cast<uint32_t *>(lcd);
    for (uint32_t m = 0; m < lcdh; m++) {
        const uint32_t row = uint32_t(float(m) * zh);
        const uint32_t *line = src + row * w / 2;
        for (uint32_t k = 0; k < lcdw / 2; k++)
            dst[m * (lcdw / 2) + k] = line[uint32_t(float(k) * zw)];
    }
}

int Vessik_camera_open(Vessik_CAMConfig *config)
{
    if (config == nullptr || camera_state.is_used)
        return -1;
    camera_state.cam_config = *config;
    camera_state.perview_switch = config->prebufcnt != 0;
    // Both flags are reset before the thread exists; gEndAsked left over from the last close would
    // make the new thread leave its loop at once.
    gEndAsked = false;
    gEnded = false;
    if (zv_rtos_task_create(&camera_task, kStack, kPriority, "camera DEMO", Vessik_camera_demo_thread, nullptr,
                            kEvents) != 0 ||
        camera_task == nullptr) {
        camera_task = nullptr;
        zv_CamStopPreview();
        zv_CamClose();
        return -1;
    }
    camera_state.is_used = 1;
    return 0;
}

int Vessik_camera_close(void)
{
    zv_CamStopPreview();
    // On failure the state stays and the thread is not asked to end, so the camera still counts as
    // open and the close can be repeated.
    if (zv_CamClose() != 0)
        return -1;
    if (camera_task != nullptr) {
        // The thread checks this flag once per frame; the wait for its answer is limited to 50 x
        // 200 ms, or 10 s.
        gEndAsked = true;
        for (unsigned n = 0; !gEnded && n < kEndWaits; n++)
            zv_rtos_task_sleep_ms(kFrameMs);
    }
    camera_task = nullptr;
    memset(&camera_state, 0, sizeof camera_state);
    return 0;
}

int Vessik_set_camera_model(uint8_t model)
{
    (void)model;
    return 0;
}

int Vessik_camera_scandecode_callback(Callback_decode cb)
{
    camera_state.decode_callback = cb;
    return 0;
}

void Vessik_camera_scandecode_start(void) { camera_state.decord_switch = 1; }

void Vessik_camera_scandecode_resume(void) { camera_state.decord_switch = 1; }

void Vessik_camera_scandecode_pause(void) { camera_state.decord_switch = 0; }

void Vessik_camera_scandecode_stop(void) { camera_state.decord_switch = 0; }

int Vessik_camera_capture(void)
{
    camera_state.capture_switch = 1;
    return 0;
}

} // extern "C"
