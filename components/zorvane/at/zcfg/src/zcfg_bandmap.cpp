// The two maps between the module's band masks and the chip's band values,
// and the product constants that size them.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include "zcfg_internal.h"
#include "zorv_zcfg.h"

extern "C" {

// The loops below are bounded by these numbers and not by the arrays, so a row added to or removed
// from a map needs the same change here.
const uint8_t zv_band_size[2] = {4, 10};
const uint8_t zv_gsm_select = 1;
const uint8_t zv_lte_ext_size = 0;

const zorvane_band_info_s zorvane_band_tbl_gsm[4] = {
    {0x1, 12},  // GSM 900
    {0x2, 64},  // GSM 1800
    {0x4, 32},  // GSM 850
    {0x8, 128}, // GSM 1900
};

// Band 41 sits at bit 40, which is why the masks are 64 bits wide. The row order is also the order
// of the band list that zorv_map_Zorvband2Kvrband writes.
const zorvane_band_info_s zorvane_band_tbl_lte[10] = {
    {0x1, 1},           {0x4, 3},           {0x10, 5},           {0x40, 7},  {0x80, 8},
    {0x80000, 20},      {0x8000000, 28},    {0x2000000000, 38},  {0x8000000000, 40},
    {0x10000000000, 41},
};

// The product has no band above 64.
const zorvane_band_info_s *const zorvane_band_tbl_lte_ext = nullptr;

// Bits are only added, so the caller clears the masks first if it wants just this result. A chip
// value of 76 (12 + 64) adds 0x3 to the GSM mask.
void zorv_map_Kvrband2Zorvband(int64_t *gsm, int64_t *lte, int64_t *lte_ext, uint32_t chip_gsm_band,
                               const uint16_t *chip_lte_bands, uint8_t count)
{
    (void)lte_ext; // the extended mask is not touched
    if (gsm != nullptr && zv_gsm_select != 0) {
        for (unsigned i = 0; i < zv_band_size[0]; i++) {
            // One shared bit is enough: 12 is the two bits 4 and 8, and either of them alone gives
            // 0x1.
            if ((zorvane_band_tbl_gsm[i].kvr_band & chip_gsm_band) != 0)
                *gsm |= zorvane_band_tbl_gsm[i].zorv_band;
        }
    }
    if (lte == nullptr || chip_lte_bands == nullptr)
        return;
    for (unsigned n = 0; n < count; n++) {
        for (unsigned i = 0; i < zv_band_size[1]; i++) {
            // A band number without a row is passed over, and a repeated one sets the same bit
            // again.
            if (zorvane_band_tbl_lte[i].kvr_band == chip_lte_bands[n]) {
                *lte |= zorvane_band_tbl_lte[i].zorv_band;
                break;
            }
        }
    }
}

void zorv_map_Zorvband2Kvrband(int64_t gsm, int64_t lte, int64_t lte_ext, uint32_t *chip_gsm_band,
                               uint16_t *chip_lte_bands, uint8_t *count)
{
    (void)lte_ext; // not used
    if (chip_gsm_band != nullptr && zv_gsm_select != 0) {
        for (unsigned i = 0; i < zv_band_size[0]; i++) {
            if ((zorvane_band_tbl_gsm[i].zorv_band & gsm) != 0)
                *chip_gsm_band |= zorvane_band_tbl_gsm[i].kvr_band;
        }
    }
    uint8_t n = 0;
    if (chip_lte_bands != nullptr) {
        for (unsigned i = 0; i < zv_band_size[1]; i++) {
            // An LTE mask of 0x80004 gives the list 3, 20 and a count of 2. Mask bits without a
            // row are dropped.
            if ((zorvane_band_tbl_lte[i].zorv_band & lte) != 0)
                chip_lte_bands[n++] = uint16_t(zorvane_band_tbl_lte[i].kvr_band);
        }
    }
    ZV_LOG("lte band count %d", n);
    // Without a list to fill, the count is 0 whatever the mask holds.
    if (count != nullptr)
        *count = n;
}

} // extern "C"
