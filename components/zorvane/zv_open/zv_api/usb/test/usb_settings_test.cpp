// The USB settings family over its settings file: the built-in answers
// without a file (network and serial layout, remote wake-up enabled), the
// file's values once read, and the refused forms.
#include <gtest/gtest.h>

#include <string.h>

#include "../../../../../fs/vfs/test/vfs_memfs.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "drv_usb.h"
#include "vfs.h"
#include "zorv_setting_nv.h"
#include "zv_usb.h"

namespace {

// Runs the USB settings code inside simulated firmware against an in-memory disk and compares what
// it reports with the contents of its files. Each test clears gDisk before the run, mounts it
// inside, writes a record if the case has one, loads it and only then calls the getters. Answers
// are copied into variables outside the firmware lambda, and the expectations run on those copies
// after r.finished confirms that the run got to its end.
memfs::Fs gDisk;

void mountDisk()
{
    vfs_ops_t ops = memfs::plainOps();
    vfs_register("/", &ops, &gDisk);
    vfs_mkdir("/config", 0777);
}

struct Seen {
    // The -9 start values match none of the expected answers, so a getter that was not reached
    // shows up as a failure.
    int enumMode = -9, wakeup = -9, hid = 0, null = 0, detNull = 0;
    zv_usb_msc_cfg_t msc = {};
};

// Gathers good and refused calls in one pass. The HID type and the null buffer are requests that
// must fail, and their return codes are kept for the expectations.
Seen readAll()
{
    Seen s;
    s.enumMode = zv_usb_get_enum_mode();
    s.wakeup = zv_usb_get_remote_wakeup();
    uint8_t byte;
    s.hid = zv_usb_get_config_nvm(&byte, ZV_USB_NV_TYPE_HID);
    s.null = zv_usb_get_config_nvm(nullptr, ZV_USB_NV_TYPE_ENUM_MODE);
    s.detNull = int(zv_usb_get_detmode(nullptr) == ZV_USB_INVALID_PARAM);
    zv_usb_get_config_nvm(&s.msc, ZV_USB_NV_TYPE_MSC);
    return s;
}

TEST(ZvUsbSettings, WithoutTheFileTheBuiltInAnswers)
{
    memfs::init(&gDisk);
    Seen s;
    auto r = sim::runFirmware([&] {
        mountDisk();
        zv_usb_config_nvm_init();
        s = readAll();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(s.enumMode, 0);
    EXPECT_EQ(s.wakeup, ZV_USB_REMOTE_WAKEUP_ENABLE);
    EXPECT_EQ(s.hid, -1);
    EXPECT_EQ(s.null, -1);
    EXPECT_EQ(s.detNull, 1);
}

TEST(ZvUsbSettings, TheFilesValuesAndAShortFile)
{
    memfs::init(&gDisk);
    Seen whole, shortFile;
    auto r = sim::runFirmware([&] {
        mountDisk();
        zv_usb_nv_t nv;
        memset(&nv, 0, sizeof nv);
        nv.enum_mode = ZV_USB_ENUM_MODE_ACM_ONLY;
        nv.remote_wakeup = ZV_USB_REMOTE_WAKEUP_DISABLE;
        nv.msc_cfg.msc_device = 2;
        nv.msc_cfg.protocol = 1;
        strcpy(nv.msc_cfg.dev_name, "disk");
        vfs_sfile_write(ZV_USB_CFG_FILE, &nv, sizeof nv);
        zv_usb_config_nvm_init();
        whole = readAll();
        // The second write leaves 100 bytes of the same record, and the load is repeated in the
        // same run. The built-in answers must therefore replace the values of the first load, not
        // merely appear on a fresh start.
        vfs_sfile_write(ZV_USB_CFG_FILE, &nv, 100); // cut short
        zv_usb_config_nvm_init();
        shortFile = readAll();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(whole.enumMode, ZV_USB_ENUM_MODE_ACM_ONLY);
    EXPECT_EQ(whole.wakeup, ZV_USB_REMOTE_WAKEUP_DISABLE);
    EXPECT_EQ(whole.msc.msc_device, 2);
    EXPECT_EQ(whole.msc.protocol, 1);
    EXPECT_STREQ(whole.msc.dev_name, "disk");
    EXPECT_EQ(shortFile.enumMode, 0) << "a short file is no setting";
    EXPECT_EQ(shortFile.wakeup, ZV_USB_REMOTE_WAKEUP_ENABLE);
}

// What the USB manager starts with: charger detection and no enumeration
// limit unless the maker's USB record says otherwise.
TEST(ZvUsbSettings, TheManagersDetectionModeAndTimeComeFromTheUsbRecord)
{
    struct Case {
        const char *name;
        bool file;
        uint32_t detMode, detectTime;
        int wantMode;
        uint32_t wantTime;
    };
    const Case cases[] = {
        {"no record: the defaults", false, 0, 0, ZV_USB_DET_CHARGER, 0},
        {"always-on detection", true, ZV_USB_DET_AON, 3000, ZV_USB_DET_AON, 3000},
        {"no VBUS line", true, ZV_USB_DET_NO_VBUS, 0, ZV_USB_DET_NO_VBUS, 0},
        {"charger detection saved", true, ZV_USB_DET_CHARGER, 500, ZV_USB_DET_CHARGER, 500},
    };
    for (const Case &c : cases) {
        memfs::init(&gDisk);
        int mode = -1;
        // 99 is no row's expected time, so a skipped read cannot pass.
        uint32_t time = 99;
        auto r = sim::runFirmware([&] {
            mountDisk();
            // Resets the setting in memory for each row, so a value loaded by the row before
            // cannot satisfy this one.
            zorv_usb_current_setting = {0, 9000, 1000, {0, 0, {0, 0}}};
            if (c.file) {
                zv_usb_setting_t record = {c.detectTime, 9000, 1000, {c.detMode, 0, {0, 0}}};
                vfs_sfile_write(ZORV_USB_SETTING_FILE, &record, sizeof record);
            }
            zorv_usb_setting_read();
            mode = zv_usb_get_det_mode();
            time = zv_usb_get_detect_time();
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(mode, c.wantMode) << c.name;
        EXPECT_EQ(time, c.wantTime) << c.name;
    }
}

} // namespace
