/* The hardware LZMA decoder and the piece streams of the modem image. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('L', 'Z', 'M', 'A')
#include "hal_lzma.h"

#include <string.h>

#include "hal_cache.h"
#include "hal_chip.h"
#include "hal_cp_boot.h"
#include "osi_api.h"

namespace {

// Attempts per block, counting the first, so at most two resets happen in between.
constexpr unsigned kAttempts = 3;
constexpr uint32_t kResetPauseUs = 10;
constexpr uint32_t kRetryPauseUs = 100;

bool within(uintptr_t address, uint32_t size, uint32_t start, uint32_t length)
{
    // Testing size against length first keeps length - size from wrapping, and address + size is
    // never formed. In a 0x1000 area, offset 0xf00 with size 0x100 fits, since 0xf00 <= 0xf00;
    // size 0x101 does not.
    return address >= start && size <= length && address - start <= length - size;
}

// Works byte by byte, so p needs no alignment.
uint32_t readLe32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint32_t roundUp8(uint32_t n) { return (n + 7u) & ~7u; }

/* Waits until both registers read back 0 after being cleared. */
void clearDecoder(hal::Lzma &lz)
{
    lz.ctrl = LZMA_CTRL_IDLE;
    // The busy value is also the cleared one, so the poll in decodeOnce() starts from it and ends
    // when the decoder reports anything else.
    lz.status = LZMA_STATUS_BUSY;
    while (lz.ctrl != LZMA_CTRL_IDLE || lz.status != LZMA_STATUS_BUSY) {
    }
}

bool decodeOnce(const void *src, uint32_t src_size, void *dest, uint32_t dest_size, uint32_t dict_size, uint32_t *crc)
{
    hal::Lzma &lz = hal::lzma();
    halLzmaEnable();
    // Must come before the start: a status left from the previous run would end the poll at once.
    clearDecoder(lz);
    lz.in_addr = uint32_t(uintptr_t(src));
    lz.out_addr = uint32_t(uintptr_t(dest));
    lz.sizes = ((dict_size << LZMA_DICT_SHIFT) & LZMA_DICT_MASK) | (dest_size & LZMA_SIZE_MASK);
    lz.in_size = src_size & LZMA_SIZE_MASK;
    lz.mode = LZMA_MODE_MEMORY;
    // The decoder works on memory, not on the cache. The source has to be written back for it to
    // read, and dirty destination lines dropped so that they are not evicted over its output.
    osiDCacheClean(src, src_size);
    osiDCacheInvalidate(dest, dest_size);
    lz.ctrl = LZMA_CTRL_START;
    uint32_t status;
    while ((status = lz.status) == LZMA_STATUS_BUSY) {
    }
    if (status != LZMA_STATUS_DONE)
        return false;
    // Taken before the registers are cleared and the clock is stopped.
    if (crc != nullptr)
        *crc = lz.crc;
    clearDecoder(lz);
    halLzmaDisable();
    // The CPU may have fetched destination lines speculatively while the decoder was writing;
    // dropping them again makes later reads see the output.
    osiDCacheInvalidate(dest, dest_size);
    return true;
}

} // namespace

extern "C" {

// Enable and disable have registers of their own, so a plain write of the module's bit needs no
// read-modify-write.
void halLzmaEnable(void) { hal::regAt(REG_SYS_CTRL_AP_CLOCK_ENABLE) = SYS_CTRL_MODULE_LZMA; }

void halLzmaDisable(void) { hal::regAt(REG_SYS_CTRL_AP_CLOCK_DISABLE) = SYS_CTRL_MODULE_LZMA; }

void halLzmaReset(void)
{
    hal::regAt(REG_SYS_CTRL_AP_RESET_SET) = SYS_CTRL_MODULE_LZMA;
    osiDelayUS(kResetPauseUs);
    hal::regAt(REG_SYS_CTRL_AP_RESET_CLEAR) = SYS_CTRL_MODULE_LZMA;
    osiDelayUS(kResetPauseUs);
}

bool halLzmaBufferPlaced(const void *address, uint32_t size, uint32_t align)
{
    // The align argument is a divisor and must not be 0.
    auto a = uintptr_t(address);
    if (address == nullptr || (a % align) != 0)
        return false;
#ifdef SIM_SANITIZE
    /* The sanitizer owns malloc there: heap buffers lie outside the chip's
     * RAM, as the handle range checks accept too. */
    (void)size;
    return true;
#endif
    // The buffer must lie wholly inside one of the two RAMs.
    return within(a, size, CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_SIZE) ||
           within(a, size, CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_SIZE);
}

bool halLzmaDecompressBlock(const void *src, uint32_t src_size, void *dest, uint32_t dest_size, uint32_t dict_size,
                            uint32_t *crc)
{
    if (src_size > HAL_LZMA_MAX_BLOCK || dest_size > HAL_LZMA_MAX_BLOCK || dict_size > HAL_LZMA_MAX_DICT)
        return false;
    if (!halLzmaBufferPlaced(src, src_size, HAL_LZMA_INPUT_ALIGN) ||
        !halLzmaBufferPlaced(dest, dest_size, HAL_LZMA_OUTPUT_ALIGN))
        return false;
    // Between attempts the module is reset and its clock stopped; decodeOnce() starts the clock
    // again. The pause sleeps the calling thread.
    for (unsigned attempt = 1;; attempt++) {
        if (decodeOnce(src, src_size, dest, dest_size, dict_size, crc))
            return true;
        if (attempt >= kAttempts)
            return false;
        halLzmaReset();
        halLzmaDisable();
        osiThreadSleepUS(kRetryPauseUs);
    }
}

int halLzmaDecompressFile(const void *stream, uint32_t stream_size, void *dest, uint32_t dest_size)
{
    if (!halLzmaBufferPlaced(stream, stream_size, HAL_LZMA_INPUT_ALIGN) ||
        !halLzmaBufferPlaced(dest, dest_size, HAL_LZMA_OUTPUT_ALIGN) || stream_size < HAL_LZMA_STREAM_HEADER_SIZE)
        return -1;
    auto *in = static_cast<const uint8_t *>(stream);
    halLzmaStreamHeader_t header;
    memcpy(&header, in, sizeof(header));
    uint32_t block_size = uint32_t(header.block_kib) * 1024u;
    uint32_t dict_size = uint32_t(header.dict_kib) * 1024u;
    /* The whole output must fit where it goes, and each block must stay
     * within what the decoder takes: a stream that claims more is refused
     * before anything is written. */
    if (header.data_size > dest_size || block_size == 0 || block_size > HAL_LZMA_MAX_BLOCK ||
        dict_size > HAL_LZMA_MAX_DICT) {
        OSI_LOGE("lzma: stream of %u bytes in blocks of %u refused (room %u)", unsigned(header.data_size),
                 unsigned(block_size), unsigned(dest_size));
        return -1;
    }
    // pos never exceeds stream_size: each advance is checked or clipped against what is left, so
    // stream_size - pos cannot wrap.
    uint32_t pos = HAL_LZMA_STREAM_HEADER_SIZE;
    uint32_t done = 0;
    auto *out = static_cast<uint8_t *>(dest);
    // A stream with data_size 0 returns 0 without using the decoder.
    while (done < header.data_size) {
        if (stream_size - pos < HAL_LZMA_BLOCK_HEADER_SIZE)
            return -1;
        uint32_t packed = readLe32(in + pos);
        uint32_t stored_crc = readLe32(in + pos + 4);
        pos += HAL_LZMA_BLOCK_HEADER_SIZE;
        if (packed > stream_size - pos)
            return -1;
        // Every block but the last yields block_size bytes: 10000 bytes in 4 KiB blocks decode as
        // 4096, 4096 and 1808.
        uint32_t out_size = header.data_size - done < block_size ? header.data_size - done : block_size;
        uint32_t crc = 0;
        // Placement, alignment and packed size are checked again for each block, so a misplaced
        // block fails here.
        if (!halLzmaDecompressBlock(in + pos, packed, out + done, out_size, dict_size, &crc)) {
            OSI_LOGE("lzma: block at %u failed to decode", unsigned(done));
            return -1;
        }
        // The decoder's own CRC is compared with the one in the block header. After a mismatch,
        // earlier blocks and this one remain in dest, so its contents count only when the call
        // succeeds.
        if (crc != stored_crc) {
            OSI_LOGE("lzma: block at %u crc 0x%08x, stored 0x%08x", unsigned(done), unsigned(crc),
                     unsigned(stored_crc));
            return -1;
        }
        done += out_size;
        // Blocks start at multiples of 8 from the first one: 13 packed bytes take up 16.
        uint32_t padded = roundUp8(packed);
        if (padded > stream_size - pos)
            padded = stream_size - pos; /* the last block's padding may be cut */
        pos += padded;
    }
    return int(header.data_size);
}

} // extern "C"
