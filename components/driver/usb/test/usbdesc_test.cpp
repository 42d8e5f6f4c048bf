// The device descriptor's texts come from the model's feature record: a
// model whose record names its maker, product and serial number shows them
// to the USB host; a record without texts keeps the defaults.
#include <gtest/gtest.h>

#include <string>

#include "usb_cops.h"
#include "zv_common.h"

namespace {
const char *gManufacturer = "Maker Ltd";
const char *gSerial = "SN-0042";
} // namespace

/* This program's model: its own texts, the product left out. */
extern "C" const zv_model_feature_ctx_s zv_model_feature_ctx = {
    false, 1, DSIM_SIGNEL, 0x980000, 0x640000, 7, {true, 0}, {gManufacturer, nullptr, gSerial},
    1, false, false, 0, true, 0, 0, 29, 29, 10, 0x8000, 0,
};

TEST(UsbDescriptorTexts, FromTheModelsFeatureRecord)
{
    EXPECT_EQ(std::string(zv_usbdesc_manufacturer()), "Maker Ltd");
    EXPECT_EQ(std::string(zv_usbdesc_serial()), "SN-0042");
    EXPECT_EQ(std::string(zv_usbdesc_product()), "Android") << "a text the record leaves out keeps its default";
}
