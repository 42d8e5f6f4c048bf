// Serial NOR flash chips on a general SPI port, driven with the standard
// serial-flash commands through the SPI family. The NOR lock serialises
// initialisations only; each transfer of a read, program or erase relies on
// the SPI port lock. Command buffers are 32-byte aligned so that the DMA
// polling mode uses them in place.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'O', 'R')

#include <stdlib.h>
#include <string.h>

#include "drv_spiflash.h"
#include "osi_api.h"
#include "zv_dev.h"
#include "zv_open_internal.h"
#include "zv_spi.h"
#include "zv_spi_flash.h"

namespace {

constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kReadMfrDevice = 0x90;
constexpr uint8_t kReadJedecId = 0x9F;
// In each pair the first opcode takes a 3-byte address and the second a 4-byte one.
constexpr uint8_t kRead3 = 0x03, kRead4 = 0x13;
constexpr uint8_t kProgram3 = 0x02, kProgram4 = 0x12;
constexpr uint8_t kErase3 = 0x20, kErase4 = 0x21;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;
constexpr uint32_t kPage = 256;
// 16 MiB, the reach of a 3-byte address (0x000000 to 0xFFFFFF). A chip of exactly this size still
// fits, so the comparison that uses it is strictly greater.
constexpr uint64_t kThreeByteLimit = 0x1000000;
constexpr uint32_t kAlign = 32;
constexpr uint32_t kLockWaitMs = 20000;
constexpr unsigned kPorts = 2;

// Table row of the chip identified on each port, -1 until there is one. It outlives a port
// release, so later calls still know the chip's size.
int32_t zorv_cur_flash_index[kPorts] = {-1, -1};
osiMutex_t *zv_spi_nor_mutex;

/* A 32-byte-aligned command buffer on the stack. */
struct alignas(kAlign) Cmd {
    uint8_t b[kAlign];
};

// Gives null for a port out of range, a port without an identified chip, a missing table or an
// index beyond its end. Callers treat null as capacity 0.
const zorv_spi_nor_flash_info_s *rowOf(uint8_t port)
{
    if (port >= kPorts || zorv_cur_flash_index[port] < 0)
        return nullptr;
    const zorv_spi_nor_flash_info_s *table = nullptr;
    uint32_t len = 0;
    if (!zorv_spi_nor_props_init(&table, &len) || uint32_t(zorv_cur_flash_index[port]) >= len)
        return nullptr;
    return &table[zorv_cur_flash_index[port]];
}

int mapped(int spi) { return zv_spi_err_to_flash_err(spi); }

// Repeats the status read, each in its own frame, until the busy bit clears or a transfer fails.
int zv_spi_nor_wait_write_finish(uint8_t port)
{
    Cmd cmd{};
    cmd.b[0] = kReadStatus;
    alignas(kAlign) uint8_t status[kAlign] = {};
    do {
        int rc = zv_spi_read_follow_write(port, cmd.b, 1, status, 1);
        if (rc != ZV_SPI_SUCCESS)
            return mapped(rc);
    } while (status[0] & kStatusBusy);
    // The chip clears this bit when a program or erase completes, but after a bare write enable it
    // is expected to be set. It is therefore logged and not treated as a failure.
    if (status[0] & kStatusWel)
        ZV_LOG("status=%x", status[0]);
    return ZV_SPI_FLASH_SUCCESS;
}

/* One program command within a page. */
int zv_spi_nor_page_write(uint8_t port, uint32_t addr, const uint8_t *data, uint32_t len)
{
    if (len < 1 || len > kPage) {
        ZV_LOG("len is error");
        return ZV_SPI_FLASH_PARAM_LENGTH_ERROR;
    }
    // The chip drops its write enable after every program command, so each page needs a new one.
    int rc = zv_spi_flash_enable_write(port);
    if (rc != ZV_SPI_FLASH_SUCCESS) {
        ZV_LOG("enable_write error");
        return rc;
    }
    // 5 bytes for the command and the longest address, plus 32 to allow for alignment. With len
    // 256 that is 293 bytes, while the worst case needs 31 + 5 + 256 = 292.
    uint8_t *raw = static_cast<uint8_t *>(malloc(len + 37));
    if (raw == nullptr) {
        ZV_LOG("malloc error");
        return ZV_SPI_FLASH_MALLOC_MEM_ERROR;
    }
    // Rounds up to the next multiple of 32: 0x1004 becomes 0x1020, and an aligned address stays
    // put. `raw` is kept because free needs the original pointer.
    uint8_t *buf = reinterpret_cast<uint8_t *>((uintptr_t(raw) + kAlign - 1) & ~uintptr_t(kAlign - 1));
    const uint8_t addrLen = zv_spi_nor_get_addr_mode(port, buf, kProgram3, kProgram4, addr);
    // Data follows the address directly, so command, address and data go out as one transfer.
    memcpy(buf + addrLen + 1, data, len);
    rc = zv_spi_cs_low(port);
    if (rc != ZV_SPI_SUCCESS) {
        free(raw);
        return rc;
    }
    int wrc = zv_spi_write(port, buf, addrLen + 1 + len);
    // The chip starts programming when chip select rises. Automatic control is restored even after
    // a failed write, and the write's own result is looked at afterwards.
    rc = zv_spi_cs_auto(port);
    free(raw);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    if (wrc != ZV_SPI_SUCCESS) {
        ZV_LOG("write error=%x", unsigned(wrc));
        return mapped(wrc);
    }
    // A busy chip ignores a write enable, so the next page may not start before this one is
    // finished.
    return zv_spi_nor_wait_write_finish(port);
}

} // namespace

extern "C" {

int zv_spi_err_to_flash_err(int spi_err)
{
    switch (spi_err) {
    case ZV_SPI_ERROR: return ZV_SPI_FLASH_ERROR;
    case ZV_SPI_PARAM_TYPE_ERROR: return ZV_SPI_FLASH_PARAM_TYPE_ERROR;
    case ZV_SPI_PARAM_DATA_ERROR: return ZV_SPI_FLASH_PARAM_DATA_ERROR;
    case ZV_SPI_PARAM_ACQUIRE_ERROR: return ZV_SPI_FLASH_PARAM_ACQUIRE_ERROR;
    case ZV_SPI_PARAM_NULL_ERROR: return ZV_SPI_FLASH_PARAM_NULL_ERROR;
    case ZV_SPI_DEV_NOT_ACQUIRE_ERROR: return ZV_SPI_FLASH_DEV_NOT_ACQUIRE_ERROR;
    case ZV_SPI_PARAM_LENGTH_ERROR: return ZV_SPI_FLASH_PARAM_LENGTH_ERROR;
    case ZV_SPI_MALLOC_MEM_ERROR: return ZV_SPI_FLASH_MALLOC_MEM_ERROR;
    case ZV_SPI_ADDR_ALIGNED_ERROR: return ZV_SPI_FLASH_ALIGNED_ERROR;
    case ZV_SPI_MUTEX_CREATE_ERROR: return ZV_SPI_FLASH_MUTEX_CREATE_ERROR;
    case ZV_SPI_MUTEX_LOCK_ERROR: return ZV_SPI_FLASH_MUTEX_LOCK_ERROR;
    case ZV_SPI_SET_GPIO_ERROR: return ZV_SPI_FLASH_SET_GPIO_ERROR;
    /* A busy port has no code of its own here: it is an error all the same. */
    case ZV_SPI_DEV_BUSY_ERROR: return ZV_SPI_FLASH_ERROR;
    default: return ZV_SPI_FLASH_SUCCESS;
    }
}

int zv_spi_flash_init_ext(zv_spi_flash_config_s config)
{
    // Commands here live in stack buffers or in a heap block freed right after the call, so a
    // transfer must be over when the call returns. Both polling modes ensure that.
    if (config.transmode != ZV_SPI_DIRECT_POLLING && config.transmode != ZV_SPI_DMA_POLLING) {
        ZV_LOG("transmode not support");
        return ZV_SPI_FLASH_PARAM_TYPE_ERROR;
    }
    zv_spi_config_s c{};
    c.input_mode = ZV_SPI_INPUT_TRUE;
    c.port = config.port;
    c.framesize = 8;
    c.spiclk = config.spiclk;
    c.cs_polarity0 = ZV_SPI_CS_ACTIVE_LOW;
    c.cs_polarity1 = ZV_SPI_CS_ACTIVE_LOW;
    c.cpol = ZV_SPI_CPOL_LOW;
    c.cpha = ZV_SPI_CPHA_1Edge;
    c.input_sel = config.input_sel;
    c.transmode = config.transmode;
    c.cs = config.cs;
    c.cs_gpio = config.cs_gpio;
    c.clk_delay = ZV_SPI_CLK_DELAY_0;
    c.release_flag = config.release_flag;
    return mapped(zv_spi_init_ext(c));
}

// The write enable takes effect when chip select rises, so it cannot share a frame with the
// program or erase command that follows it.
int zv_spi_flash_enable_write(uint8_t port)
{
    Cmd cmd{};
    cmd.b[0] = kWriteEnable;
    int rc = zv_spi_cs_low(port);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    int wrc = zv_spi_write(port, cmd.b, 1);
    rc = zv_spi_cs_auto(port);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    return mapped(wrc);
}

int zv_spi_nor_enable_write(uint8_t port)
{
    int rc = zv_spi_flash_enable_write(port);
    if (rc != ZV_SPI_FLASH_SUCCESS)
        return rc;
    return zv_spi_nor_wait_write_finish(port);
}

// The port must be set up first, because identification talks to the chip through it. The row
// found is what later decides the address length of reads, programs and erases.
int zv_spi_nor_init_ext(zv_spi_nor_config_s config)
{
    int rc = zv_spi_flash_init_ext(config);
    if (rc != ZV_SPI_FLASH_SUCCESS)
        return rc;
    if (zv_spi_nor_mutex == nullptr && (zv_spi_nor_mutex = osiMutexCreate()) == nullptr) {
        ZV_LOG("nor lock created failed");
        return ZV_SPI_FLASH_MUTEX_CREATE_ERROR;
    }
    if (!osiMutexTryLock(zv_spi_nor_mutex, kLockWaitMs)) {
        osiMutexDelete(zv_spi_nor_mutex);
        zv_spi_nor_mutex = nullptr;
        ZV_LOG("nor lock timeout,delete lock");
        return ZV_SPI_FLASH_MUTEX_LOCK_ERROR;
    }
    const uint8_t port = config.port;
    const zorv_spi_nor_flash_info_s *table = nullptr;
    uint32_t rows = 0;
    if (!zorv_spi_nor_props_init(&table, &rows)) {
        rc = ZV_SPI_FLASH_ERROR;
    } else {
        Cmd cmd{};
        alignas(kAlign) uint8_t answer[kAlign] = {};
        cmd.b[0] = kReadMfrDevice;
        // The command byte is followed by three zero address bytes, hence a length of 4. This
        // answer is logged only; the table search uses the JEDEC id read next.
        int mrc = zv_spi_read_follow_write(port, cmd.b, 4, answer, 2);
        ZV_LOG("manufacture id=%x,ret=%d", answer[0], mrc);
        ZV_LOG("device id=%x", answer[1]);
        // Cleared so that bytes of the first answer cannot end up in the id if the second read
        // brings nothing.
        memset(&cmd, 0, sizeof(cmd));
        memset(answer, 0, sizeof(answer));
        cmd.b[0] = kReadJedecId;
        rc = mapped(zv_spi_read_follow_write(port, cmd.b, 1, answer, 3));
        // The first byte received is the lowest: 0xC8, 0x60, 0x18 give 0x1860C8, the form in which
        // the table is searched.
        const uint32_t mid = uint32_t(answer[0]) | uint32_t(answer[1]) << 8 | uint32_t(answer[2]) << 16;
        ZV_LOG("mid =%x", unsigned(mid));
        int32_t found = -1;
        for (uint32_t i = 0; i < rows && found < 0; i++)
            if (table[i].mid == mid)
                found = int32_t(i);
        if (found >= 0 && port < kPorts) {
            zorv_cur_flash_index[port] = found;
        } else {
            ZV_LOG("flash not support");
            rc = ZV_SPI_FLASH_NOT_SUPPORT_ERROR;
        }
    }
    // Done whether or not the chip was recognised, so a failed identification does not keep the
    // port from other tasks.
    if (config.release_flag == ZV_SPI_RELEASE)
        zv_spi_release(port); /* in release mode the port is given back after identification */
    osiMutexUnlock(zv_spi_nor_mutex);
    if (rc != ZV_SPI_FLASH_SUCCESS) {
        osiMutexDelete(zv_spi_nor_mutex);
        zv_spi_nor_mutex = nullptr;
    }
    return rc;
}

uint64_t zv_spi_nor_read_capacity(uint8_t port)
{
    const zorv_spi_nor_flash_info_s *row = rowOf(port);
    return row == nullptr ? 0 : uint64_t(row->capacity);
}

// The address goes out high byte first: 0x012345 in 3-byte form is 0x01, 0x23, 0x45, from shifts
// of 16, 8 and 0. `cmd` needs room for 5 bytes. A port without an identified chip has capacity 0
// and so gets the 3-byte form.
uint8_t zv_spi_nor_get_addr_mode(uint8_t port, uint8_t *cmd, uint8_t cmd3, uint8_t cmd4, uint32_t addr)
{
    const bool four = zv_spi_nor_read_capacity(port) > kThreeByteLimit;
    const uint8_t addrLen = four ? 4 : 3;
    cmd[0] = four ? cmd4 : cmd3;
    for (uint8_t i = 0; i < addrLen; i++)
        cmd[1 + i] = uint8_t(addr >> (8 * (addrLen - 1 - i)));
    return addrLen;
}

int zv_spi_nor_read(uint8_t port, uint8_t *data, uint32_t addr, uint16_t len)
{
    if (data == nullptr) {
        ZV_LOG("data is null");
        return ZV_SPI_FLASH_PARAM_NULL_ERROR;
    }
    zv_dev_feed_wdt();
    Cmd cmd{};
    const uint8_t addrLen = zv_spi_nor_get_addr_mode(port, cmd.b, kRead3, kRead4, addr);
    // No ready check comes first, because a successful write or erase returns only after the busy
    // bit has cleared.
    return mapped(zv_spi_read_follow_write(port, cmd.b, addrLen + 1, data, len));
}

int zv_spi_nor_write(uint8_t port, uint8_t *data, uint32_t addr, uint16_t len)
{
    if (data == nullptr) {
        ZV_LOG("data is null");
        return ZV_SPI_FLASH_PARAM_NULL_ERROR;
    }
    zv_dev_feed_wdt();
    uint32_t done = 0;
    uint32_t at = addr;
    while (done < len) {
        /* up to the end of the page the address lies in */
        uint32_t room = kPage - at % kPage;
        // A program command that ran past its page would wrap to the page's start. Writing 300
        // bytes at 0x1F0 gives 16 bytes there, 256 at 0x200 and 28 at 0x300. A zero `len` skips
        // the loop and succeeds.
        uint32_t piece = len - done < room ? len - done : room;
        // On a failure the pages before this one stay programmed, and the caller is not told how
        // many there were.
        int rc = zv_spi_nor_page_write(port, at, data + done, piece);
        if (rc != ZV_SPI_FLASH_SUCCESS)
            return rc;
        done += piece;
        at += piece;
    }
    return ZV_SPI_FLASH_SUCCESS;
}

int zv_spi_nor_erase_sector(uint8_t port, uint32_t addr)
{
    int rc = zv_spi_nor_enable_write(port);
    if (rc != ZV_SPI_FLASH_SUCCESS) {
        ZV_LOG("enable_write error");
        return rc;
    }
    zv_dev_feed_wdt();
    Cmd cmd{};
    // The address need not be aligned, as the chip ignores its low 12 bits: 0x12345 erases the
    // sector at 0x12000.
    const uint8_t addrLen = zv_spi_nor_get_addr_mode(port, cmd.b, kErase3, kErase4, addr);
    rc = zv_spi_cs_low(port);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    int wrc = zv_spi_write(port, cmd.b, addrLen + 1);
    // This ends the frame, which is what makes the chip begin the erase.
    rc = zv_spi_cs_auto(port);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    if (wrc != ZV_SPI_SUCCESS)
        return mapped(wrc);
    // Returns once the erase is over, so the sector can be read or programmed straight away.
    return zv_spi_nor_wait_write_finish(port);
}

} // extern "C"
