/* The application image's SIM family over the open API's SIM functions. */
#include "vessik_sim.h"

#include <stdlib.h>
#include <string.h>

#include "vessik_os.h"
#include "zv_gpio.h"
#include "zv_sim.h"

namespace {

// The length of a text of at most `max` characters (no terminator needed).
size_t boundedLength(const char *text, size_t max)
{
    size_t n = 0;
    // The bound is tested before the character is read, so a full 16-byte field without a
    // terminator is not read past its end.
    while (n < max && text[n] != 0)
        n++;
    return n;
}

// Indexed by the platform's status, with the image's number as the entry: platform 0, 1 and 20 all
// become 1 (ready), and 17 becomes 0 (not inserted). One-byte entries let sizeof serve as the
// entry count in vessikSimStatus.
constexpr int8_t kStatus[] = {1, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0, 19, 19, 1, 18, 21};
constexpr size_t kPinMax = 8;

Vessik_SIMCallback volatile g_sim_user_callback = nullptr;
Vessik_SIMSwitchCallback volatile g_sim_switch_callback = nullptr;

// A PIN of at most 8 characters into the platform's zero-filled field.
bool pinField(const char *text, size_t capacity, uint8_t (&field)[9])
{
    // Nine bytes hold at most eight characters, so a zero always follows the text. "1234" leaves
    // five zeros; an empty text is accepted and leaves all nine.
    memset(field, 0, sizeof field);
    const size_t n = boundedLength(text, capacity);
    if (n > kPinMax || n == capacity)
        return false;
    memcpy(field, text, n);
    return true;
}

void onHotplug(uint8_t sim, uint8_t status)
{
    Vessik_SIMCallback cb = g_sim_user_callback;
    if (cb == nullptr || status > 1)
        return;
    // The platform reports removal as 0, the image expects 2; statuses above 1 were dropped before
    // this.
    cb(sim, status == 1 ? 1 : 2, 0);
}

void switchThread(void *arg)
{
    // The thread owns the heap cell that Vessik_SIM_SwitchCard handed over, and frees it as soon
    // as the number is copied.
    uint8_t *cell = static_cast<uint8_t *>(arg);
    const uint8_t sim = *cell;
    free(cell);
    const bool ok = zv_sim_set_operate_id(sim) == 0;
    if (Vessik_SIMSwitchCallback cb = g_sim_switch_callback)
        cb(ok ? VESSIK_SIM_SWITCH_DONE : VESSIK_SIM_SWITCH_FAILED);
}

// Shared by enable, disable and verify, which differ only in the platform function passed as
// `call`. A null or overlong PIN returns -1 before that function runs.
template <typename Call> int withPin(uint8_t sim, Vessik_SIMPinInfoStruct *pin, Call call)
{
    zv_sim_verify_pin_info_s p;
    if (pin == nullptr || !pinField(pin->pin, sizeof pin->pin, p.pin_value))
        return -1;
    return call(sim, &p) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int vessikSimStatus(uint32_t platform_status)
{
    return platform_status < sizeof(kStatus) ? kStatus[platform_status] : -1;
}

int Vessik_SIM_Add_Event_Handler(Vessik_SIMCallback cb)
{
    // The callback is stored before registration, so an event arriving at once finds it. A null
    // one makes onHotplug drop events.
    g_sim_user_callback = cb;
    zv_sim_hotplug_register_cb(onHotplug);
    return 0;
}

int Vessik_SIM_SetSimDet(uint8_t sim, uint8_t simdet, uint8_t level)
{
    zv_pin_set_func(13, 0);
    // Registered here too, so detection does not depend on a handler having been added first;
    // until one is, onHotplug drops the events.
    zv_sim_hotplug_register_cb(onHotplug);
    const zv_sim_hotplug_gpio_s line = {4, uint8_t(level != 0)};
    // The line description is passed only when detection is turned on. Failure is 1 here, not the
    // -1 of the other functions.
    return zv_sim_set_hotplug(sim, simdet != 0, simdet != 0 ? &line : nullptr) == 0 ? 0 : 1;
}

int Vessik_SIM_GetSimDet(uint8_t sim, uint8_t *simdet, uint8_t *level)
{
    if (simdet == nullptr || level == nullptr)
        return -1;
    *level = zv_sim_hotplug_get_volttrigger(sim) == 1;
    *simdet = zv_sim_hotplug_get_status(sim) == 1;
    return 0;
}

int Vessik_SIM_GetIMSI(uint8_t sim, char *buffer, uint32_t len)
{
    // The null test comes first, so the platform is not called without a buffer.
    return buffer != nullptr && zv_sim_get_imsi(sim, buffer, len) == 0 ? 0 : -1;
}

int Vessik_SIM_GetICCID(uint8_t sim, char *buffer, uint32_t len)
{
    return buffer != nullptr && zv_sim_get_iccid(sim, buffer, len) == 0 ? 0 : -1;
}

int Vessik_SIM_GetPhoneNumber(uint8_t sim, char *buffer, uint32_t len)
{
    if (buffer == nullptr)
        return -1;
    const uint32_t rc = zv_sim_get_phonenumber(sim, buffer, len);
    return rc == 0 || rc == ZV_SIM_CFW_PHONE_NUM_GET_RSP_NULL_ERR ? 0 : -1;
}

int Vessik_SIM_GetCardStatus(uint8_t sim, Vessik_SIM_Status_e *status)
{
    zv_sim_status_e s = ZV_SIM_STATUS_UNKNOW;
    if (status == nullptr || zv_sim_get_card_status(sim, &s) != 0)
        return -1;
    const int image = vessikSimStatus(uint32_t(s));
    // A status with no number in the image's list fails and leaves *status unchanged.
    if (image < 0)
        return -1;
    *status = image;
    return 0;
}

int Vessik_SIM_PINEnable(uint8_t sim, Vessik_SIMPinInfoStruct *pin) { return withPin(sim, pin, zv_sim_enable_pin); }
int Vessik_SIM_PINDisable(uint8_t sim, Vessik_SIMPinInfoStruct *pin) { return withPin(sim, pin, zv_sim_disable_pin); }
int Vessik_SIM_PINVerify(uint8_t sim, Vessik_SIMPinInfoStruct *pin) { return withPin(sim, pin, zv_sim_verify_pin); }

int Vessik_SIM_PINUnlock(uint8_t sim, Vessik_SIMUnlockPinInfoStruct *info)
{
    zv_sim_unblock_pin_info_s p;
    // Both codes are checked before the card sees either. This matters because a SIM counts wrong
    // PUK entries and locks for good after too many.
    if (info == nullptr || !pinField(info->puk, sizeof info->puk, p.puk_value) ||
        !pinField(info->new_pin, sizeof info->new_pin, p.new_pin_value))
        return -1;
    return zv_sim_unblock_pin(sim, &p) == 0 ? 0 : -1;
}

int Vessik_SIM_PINChange(uint8_t sim, Vessik_SIMChangePinInfoStruct *info)
{
    zv_sim_change_pin_info_s p;
    if (info == nullptr || !pinField(info->old_pin, sizeof info->old_pin, p.old_pin_value) ||
        !pinField(info->new_pin, sizeof info->new_pin, p.new_pin_value))
        return -1;
    zv_sim_status_e s = ZV_SIM_STATUS_UNKNOW;
    // The change is refused only when the status was read and is none of these three values; if
    // the read fails, the request still goes to the card.
    if (zv_sim_get_card_status(sim, &s) == 0 && s != 0 && s != 1 && s != ZV_SIM_STATUS_PIN1_DISABLE)
        return -1;
    return zv_sim_change_pin(sim, &p) == 0 ? 0 : -1;
}

int Vessik_SIM_SwitchCard(uint8_t sim, Vessik_SIMSwitchCallback cb)
{
    if (sim >= 2)
        return -1;
    // Stored before the thread starts, which reads it after switching. There is one slot, so a
    // second call replaces the callback of a switch still under way.
    g_sim_switch_callback = cb;
    // The number goes on the heap because this function may return before the thread reads it.
    uint8_t *cell = static_cast<uint8_t *>(malloc(1));
    if (cell == nullptr)
        return -1;
    *cell = sim;
    Vessik_ThreadAttr attr = {"sim_switch", 1024, VESSIK_PRIORITY_SERVICE, switchThread, cell};
    // Zero means no thread was started, so the cell still belongs to this function and is freed
    // here.
    if (Vessik_Thread_Create(&attr) == 0) {
        free(cell);
        return -1;
    }
    return 0;
}

int Vessik_SIM_GetCurrentSimid(uint8_t *sim)
{
    const uint8_t id = zv_sim_get_operate_id();
    // Only 0 and 1 are passed on, the same range Vessik_SIM_SwitchCard accepts.
    if (sim == nullptr || id > 1)
        return -1;
    *sim = id;
    return 0;
}

} // extern "C"
