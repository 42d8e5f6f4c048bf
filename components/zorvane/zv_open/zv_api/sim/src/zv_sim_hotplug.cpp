// SIM hot-plug settings: which detect line (GPIO and inserted level) each SIM
// uses and whether its detection is on. One 4-byte record for the device,
// "/zvconfig/sim_hotplug_file.nvm", holds the settings of the SIM set last;
// the start-up switches that SIM's detection as the record says.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'H', 'P')

#include "ats_sim.h"
#include "osi_sysnv.h"
#include "srv_sim_detect.h"
#include "vfs.h"
#include "zv_open_internal.h"
#include "zv_sim.h"

namespace {

const char kRecordFile[] = "/zvconfig/sim_hotplug_file.nvm";
// Exclusive bound: GPIO numbers 0 to 31 pass, apart from 6 and 16.
constexpr uint8_t kGpioMax = 32;
constexpr uint8_t kGpioReservedA = 6, kGpioReservedB = 16;

// State of one SIM in RAM. cur_status holds what detection was last switched to successfully, so a
// request for the same status needs no further switch call.
struct HotplugEntry {
    uint8_t gpio_num;
    uint8_t gpio_level;
    uint8_t cur_status;
    bool isInit; // the entry's detect line is registered
};

// Written to and read from the file as raw bytes, so the order and width of the fields are the
// file format.
struct HotplugRecord {
    uint8_t gpio_num;
    uint8_t gpio_level;
    uint8_t onoff;
    uint8_t nSim;
};
static_assert(sizeof(HotplugRecord) == 4, "the stored record is 4 bytes");

// Indexed by SIM number 0 or 1; the srvSimDetect calls count SIMs from 1 and take nSim + 1.
HotplugEntry sim_hotplug_cfg[2] = {};

bool readRecord(HotplugRecord &rec)
{
    return vfs_sfile_read(kRecordFile, &rec, sizeof rec) == ssize_t(sizeof rec);
}

} // namespace

extern "C" {

// A missing or unreadable record still returns success, leaving detection untouched; only a failed
// switch is reported as an error.
uint32_t zv_sim_hotplug_init(void)
{
    HotplugRecord rec = {};
    if (vfs_sfile_size(kRecordFile) < 0)
        return ZV_SIM_SUCCESS;
    // The nSim check keeps a damaged record from indexing past the two table entries.
    if (!readRecord(rec) || rec.nSim > 1) {
        ZV_LOG("sim_hotplug read failed");
        return ZV_SIM_SUCCESS;
    }
    HotplugEntry &e = sim_hotplug_cfg[rec.nSim];
    if (!e.isInit) {
        e.cur_status = ZV_SIM_HOTPLUG_DISABLE;
        gSysnvSimHotPlug = false;
        gSysnvSimVoltTrigMode = rec.onoff != 0;
        e.isInit = true;
        e.gpio_num = rec.gpio_num;
        e.gpio_level = rec.gpio_level;
    }
    if (rec.onoff == e.cur_status)
        return ZV_SIM_SUCCESS;
    if (!srvSimDetectSwitch(rec.nSim + 1, rec.onoff != 0)) {
        ZV_LOG("sim%d hot plug switch err", rec.nSim);
        return ZV_SIM_EXECUTE_ERR;
    }
    // Set only after the switch succeeded, so cur_status never claims a state that was refused.
    e.cur_status = rec.onoff;
    return ZV_SIM_SUCCESS;
}

// Validates first, then registers the line if needed, switches if the status differs, and saves
// last. A failed registration or switch therefore returns before the stored record is changed.
uint32_t zv_sim_set_hotplug(uint8_t nSim, uint8_t status, const zv_sim_hotplug_gpio_s *gpio_cfg)
{
    const bool enable = status == ZV_SIM_HOTPLUG_ENABLE;
    if (nSim > 1 || status > ZV_SIM_HOTPLUG_ENABLE)
        return ZV_SIM_INVALID_PARAM_ERR;
    if (enable && (gpio_cfg == nullptr || gpio_cfg->gpio_num >= kGpioMax || gpio_cfg->gpio_num == kGpioReservedA ||
                   gpio_cfg->gpio_num == kGpioReservedB || gpio_cfg->gpio_level > LVL_HIGH))
        return ZV_SIM_INVALID_PARAM_ERR;
    // Disabling takes no GPIO settings; those for the record are carried over from the file.
    if (!enable && gpio_cfg != nullptr)
        return ZV_SIM_INVALID_PARAM_ERR;
    HotplugEntry &e = sim_hotplug_cfg[nSim];
    HotplugRecord rec = {};
    bool save = true;
    if (enable) {
        rec.gpio_num = gpio_cfg->gpio_num;
        rec.gpio_level = gpio_cfg->gpio_level;
    } else if (!readRecord(rec)) {
        // Without a stored line to carry over, detection is still switched off but no record is
        // written.
        ZV_LOG("sim_hotplug read failed! will not save ! :%d", 0);
        save = false;
    }
    rec.nSim = nSim;
    rec.onoff = status;
    if (enable) {
        if (gpio_cfg->gpio_num != e.gpio_num || gpio_cfg->gpio_level != e.gpio_level)
            e.isInit = false;
        gSysnvSimHotPlug = false;
        gSysnvSimVoltTrigMode = (gpio_cfg->gpio_level & 1) != 0;
        e.gpio_level = gpio_cfg->gpio_level;
        if (!e.isInit) {
            if (!srvSimDetectRegister(nSim + 1, gpio_cfg->gpio_num, atCfwSimHotPlugCB)) {
                ZV_LOG("sim%d hot plug reg err", nSim);
                return ZV_SIM_EXECUTE_ERR;
            }
            e.isInit = true;
            // A newly registered line counts as off. Moving from GPIO 5 to 7 while enabled thus
            // makes the status differ below, and the switch runs again for the new line.
            e.cur_status = ZV_SIM_HOTPLUG_DISABLE;
            e.gpio_num = gpio_cfg->gpio_num;
        }
    }
    if (status != e.cur_status) {
        if (!srvSimDetectSwitch(nSim + 1, enable)) {
            ZV_LOG("sim%d hot plug switch err", nSim);
            return ZV_SIM_EXECUTE_ERR;
        }
        e.cur_status = status;
    }
    // A skipped or failed save is only logged; the setting already took effect, so the call still
    // returns success.
    if (!save) {
        ZV_LOG("sim%d read failed not save!", nSim);
    } else if (vfs_sfile_write(kRecordFile, &rec, sizeof rec) != ssize_t(sizeof rec)) {
        ZV_LOG("sim%d hot plug save failed", nSim);
    }
    return ZV_SIM_SUCCESS;
}

uint8_t zv_sim_hotplug_get_status(uint8_t nSim) { return nSim < 2 ? sim_hotplug_cfg[nSim].cur_status : 0; }

uint8_t zv_sim_hotplug_get_volttrigger(uint8_t nSim) { return nSim < 2 ? sim_hotplug_cfg[nSim].gpio_level : 0; }

} // extern "C"
