/* The application image's SD card over the open API's SD and file families. */
#include "vessik_sd.h"

#include "vessik_pin_map.h"
#include "zv_common.h"
#include "zv_file.h"
#include "zv_gpio.h"
#include "zv_rtos.h"
#include "zv_sdmmc.h"

namespace {

constexpr uint32_t kDetectEvent = 0x83020001u;
constexpr uint32_t kDebounceMs = 100;
constexpr uint8_t kSdPins[] = {33, 31, 30, 29, 28, 32};
constexpr int kMaxOpenFiles = 255;

uint8_t det_pin_number = 0;
// The line level that means a card is present, compared directly with the level read in onSettled.
volatile uint8_t mode_det = SD_DET_INSERT_LEVEL_LOW;
zv_timer_t sdmmc_det_debounce_timer = nullptr;
zv_task_t sdmmc_det_task = nullptr;
Vessik_SdCallback volatile vessik_sd_callback = nullptr;

// Interrupt: the first edge starts the debounce; later ones within it are
// ignored.
void onEdge(void *)
{
    // The interrupt is enabled before the timer exists, so an early edge must find the null check.
    // As a running timer is not restarted, the delay counts from the first edge: edges at 0, 20
    // and 60 ms lead to one reading at about 100 ms.
    if (sdmmc_det_debounce_timer != nullptr && !zv_rtos_timer_is_running(sdmmc_det_debounce_timer))
        zv_rtos_timer_start(sdmmc_det_debounce_timer, kDebounceMs, 0);
}

// On "sd_det" once the line has settled.
void onSettled(void *)
{
    zv_rtos_timer_stop(sdmmc_det_debounce_timer);
    uint8_t level = 0;
    // The level is read now and not at the edge, so contact bounce does not decide the result.
    zv_gpio_get_level(det_pin_number, &level);
    // With the low mode, level 0 equals mode_det and sends 1; level 1 sends 0.
    const zv_event_t ev = {kDetectEvent, level == mode_det ? 1u : 0u, 0, 0};
    zv_rtos_event_send(sdmmc_det_task, &ev);
}

void detTask(void *)
{
    for (;;) {
        zv_event_t ev = {};
        // A failed wait or another event goes back to waiting, so only the event sent by onSettled
        // touches the card.
        if (zv_event_wait(&ev, 0xFFFFFFFFu) != 0 || ev.id != kDetectEvent)
            continue;
        if (ev.param1 != 0)
            zv_sdmmc_mount();
        else
            zv_sdmmc_umount();
        // The mount or unmount comes before the callback. The pointer is copied once, so the one
        // tested is the one called.
        if (Vessik_SdCallback cb = vessik_sd_callback)
            cb(ev.param1);
    }
}

void closeFilesOnCard()
{
    // This limit also bounds fds, since each position adds at most one descriptor.
    const int count = zv_open_file_get_cnt();
    if (count < 1 || count > kMaxOpenFiles)
        return;
    // Closing removes entries: collect the descriptors first.
    int fds[kMaxOpenFiles];
    int n = 0;
    for (int pos = 0; pos < count; pos++) {
        zv_file_open_list_t info = {};
        if (zv_open_file_get_info(pos, &info) != 0)
            continue;
        char real[ZV_FILE_REAL_PATH_MAX + 1] = {};
        uint8_t type = 0;
        // The path check is used for the storage type it reports; files on other storage stay
        // open.
        if (zv_file_check_path(info.file_name, real, &type) == 0 && type == ZV_FILE_SD_1ST)
            fds[n++] = info.fd;
    }
    for (int i = 0; i < n; i++)
        zv_fclose(fds[i]);
}

} // namespace

extern "C" {

int Vessik_sd_mount(void)
{
    // The card's lines must be on their SD function before the mount. The first pin that fails
    // ends the call, with the earlier ones already switched.
    for (uint8_t pin : kSdPins) {
        if (zv_pin_set_func(pin, 0) != 0)
            return -1;
    }
    return zv_sdmmc_mount() == 0 ? 0 : -1;
}

int Vessik_sd_format(void)
{
    // Open files go first, because formatting replaces the file system their descriptors refer to.
    closeFilesOnCard();
    return zv_sdmmc_mkfs(2) == 0 ? 0 : -1;
}

int Vessik_sd_set_det(uint32_t gpio, Vessik_sd_det_mode mode)
{
    const Vessik_GPIOPinMap *row = vessikPinMapRow(gpio);
    if (row == nullptr || mode > SD_DET_INSERT_LEVEL_HIGH)
        return -1;
    // Mode and pin are stored before the interrupt is enabled, since onSettled reads both.
    mode_det = uint8_t(mode);
    det_pin_number = row->internal_pin;
    if (!vessikTakePinForGpio(row, true))
        return -1;
    // The pull is opposite to the inserted level, so an undriven line reads as no card.
    const uint8_t pull = mode == SD_DET_INSERT_LEVEL_HIGH ? PULL_DOWN : PULL_UP;
    if (zv_int_register(row->internal_pin, EDGE_TRIGGER, DEBOUNCE_EN, EDGE_BOTH, pull, onEdge, nullptr) != 0 ||
        zv_int_enable(row->internal_pin) != 0)
        return -1;
    // The task comes before the timer, which is created with its handle. Both are kept for later
    // calls, and a handle is reset to null on failure so that the next call tries again.
    if (sdmmc_det_task == nullptr &&
        zv_rtos_task_create(&sdmmc_det_task, 2048, 12, "sd_det", detTask, nullptr, 5) != 0) {
        sdmmc_det_task = nullptr;
        return -1;
    }
    if (sdmmc_det_debounce_timer == nullptr &&
        zv_rtos_timer_create(&sdmmc_det_debounce_timer, sdmmc_det_task, onSettled, nullptr) != 0) {
        sdmmc_det_debounce_timer = nullptr;
        return -1;
    }
    return 0;
}

int Vessik_sd_set_callback(Vessik_SdCallback cb)
{
    // Null is refused, so a callback can be replaced but not cleared.
    if (cb == nullptr)
        return -1;
    vessik_sd_callback = cb;
    return 0;
}

} // extern "C"
