/* The controller's firmware image, carried as constant data and copied
 * unchanged into the controller's code memory (after its marker word).
 *
 * This build's controller is the stand-in of the chip model, whose radio
 * and link layer are BlueZ's emulated controller: its image is a small
 * self-describing one the controller checks before it runs. Layout (all
 * values little-endian):
 *   0..3    "ZBTC"
 *   4..7    length of the image in bytes
 *   8..11   CRC-32 (IEEE) of the image, with these four bytes and the
 *           parameter-block window taken as zero
 *   12..15  version
 *   the parameter-block window (code-memory bytes 512..787, image bytes
 *   508..783): zero here; the loader writes the block over it
 *   the rest: the controller's code (a fixed pseudo-random body here). */
#include "bt_h4_link.h"

namespace {

struct Image {
    UINT8 bytes[BT_CONTROLLER_IMAGE_SIZE];
};

constexpr UINT32 kWindowStart = BT_PSKEY_BLOCK_OFFSET - 4;
constexpr UINT32 kWindowEnd = kWindowStart + BT_PSKEY_BLOCK_SIZE;

constexpr void put32(UINT8 *p, UINT32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = UINT8(v >> (8 * i));
}

constexpr Image build()
{
    Image img = {};
    img.bytes[0] = 'Z';
    img.bytes[1] = 'B';
    img.bytes[2] = 'T';
    img.bytes[3] = 'C';
    put32(img.bytes + 4, BT_CONTROLLER_IMAGE_SIZE);
    put32(img.bytes + 12, 1);
    UINT32 x = 0x2545F491u;
    for (UINT32 i = 16; i < BT_CONTROLLER_IMAGE_SIZE; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img.bytes[i] = i >= kWindowStart && i < kWindowEnd ? 0 : UINT8(x);
    }
    UINT32 crc = 0xFFFFFFFFu;
    for (UINT32 i = 0; i < BT_CONTROLLER_IMAGE_SIZE; i++) {
        crc ^= img.bytes[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(img.bytes + 8, ~crc);
    return img;
}

constexpr Image kImage = build();

} // namespace

extern "C" const UINT8 *const psram_midi = kImage.bytes;
