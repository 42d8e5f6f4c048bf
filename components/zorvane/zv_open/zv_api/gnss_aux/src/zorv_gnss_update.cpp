// The receiver's firmware update at power-on: when the images "UFS:boot"
// and "UFS:firm" are present and intact, the receiver is power-cycled, its
// boot loader caught with the wake-up pattern, and the boot image, the
// receiver data ("UFS:gnss_data", while the receiver-data switch is on) and
// the firmware image are sent over XMODEM-1K (CRC-16) on UART3.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include <stdlib.h>
#include <string.h>

#include "zorv_gnss.h"
#include "zv_common.h"
#include "zv_file.h"
#include "zv_gpio.h"
#include "zv_open_internal.h"
#include "zv_rtos.h"
#include "zv_uart.h"

namespace {

constexpr char kBootFile[] = "UFS:boot";
constexpr char kFirmFile[] = "UFS:firm";
constexpr char kDataFile[] = "UFS:gnss_data";
constexpr uint32_t kHeaderSize = 32;
// Also the size of the buffer the data file is read into; a larger file is refused by
// zorv_gnss_file_read and counts as a failed check.
constexpr uint32_t kApflashMax = 6144;
constexpr uint32_t kFrameData = 1024;
constexpr uint32_t kBlockSize = 8192;
constexpr uint32_t kBootBaud = 230400;
constexpr uint32_t kFlashBaud = 4468750;
constexpr uint32_t kFrameTicks = 3000;
constexpr unsigned kMaxNakRetries = 50;
constexpr unsigned kAttempts = 5;
constexpr unsigned kCatchCycles = 5;
constexpr unsigned kPatternRepeats = 50;
constexpr uint8_t kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18, kPad = 0x1A;

osiSemaphore_t *xmodem_semp;
/* Repetitions of the wake-up pattern: kept across cycles and attempts. */
unsigned gPatternCount;

// Eight little-endian words in file order. ih_hcrc covers the 28 bytes before it, ih_checksum the
// payload of ih_size bytes after the header.
struct ImageHeader {
    uint32_t ih_magic, ih_checksum, ih_time, ih_size, ih_reserved, pkg_flash_addr, pkg_run_addr, ih_hcrc;
};
static_assert(sizeof(ImageHeader) == kHeaderSize, "image header");

// Built from single bytes, so neither alignment nor the CPU's byte order matters: 78 56 34 12
// gives 0x12345678.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

ImageHeader parseHeader(const uint8_t *p)
{
    ImageHeader h;
    // Steps through the members as an array, which relies on the struct being eight uint32_t
    // without gaps; the static_assert on its size guards that.
    uint32_t *f = &h.ih_magic;
    for (unsigned i = 0; i < 8; i++)
        f[i] = le32(p + 4 * i);
    return h;
}

/* The sum of little-endian words; a final partial word counts with its
 * missing high bytes as zero. */
uint32_t wordSum(const uint8_t *p, uint32_t size, uint32_t sum)
{
    // Six bytes 01 00 00 00 02 00 add 1 and 2 to sum. The addition wraps modulo 2^32. A caller
    // feeding pieces must keep each but the last a multiple of four, or a word would be split.
    uint32_t i = 0;
    for (; i + 4 <= size; i += 4)
        sum += le32(p + i);
    if (i < size) {
        uint8_t last[4] = {};
        memcpy(last, p + i, size - i);
        sum += le32(last);
    }
    return sum;
}

bool closing() { return zorv_gnss_state_get() == GNSS_CLOSE; }

uint8_t enableGpio() { return zv_model_feature_ctx.gnss_device_type == 2 ? GPIO_9 : GPIO_10; }

bool sameName(const char *a, const char *b)
{
    // Folds ASCII letters only, so "ufs:BOOT" equals "UFS:boot". The loop ends at the shorter
    // name, and the last comparison holds only when both ended together.
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z')
            x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = char(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return *a == *b;
}

void zorv_gnss_xmodem_notify_cb(uint32_t ind_type, zv_uart_port_number_e port, uint32_t)
{
    if (ind_type == ZV_UART_EVENT_RX_ARRIVED && port == ZV_UART_PORT_3 && xmodem_semp != nullptr) {
        ZV_LOG("xd_semp");
        osiSemaphoreRelease(xmodem_semp);
    }
}

/* One byte from the receiver within 10 waits of 20 ms: bytes read. */
int uart_get_char(uint8_t uart_port, uint8_t *ack_id)
{
    *ack_id = 0;
    // A result of 0 with *ack_id zero means silence for about 200 ms; sendBlock tells silence from
    // an answer by that zero. A release of the semaphore cuts a 20 ms wait short.
    for (int i = 0; i < 10; i++) {
        if (zv_uart_read(zv_uart_port_number_e(uart_port), ack_id, 1) == 1)
            return 1;
        *ack_id = 0;
        if (xmodem_semp != nullptr)
            osiSemaphoreTryAcquire(xmodem_semp, 20);
        else
            osiThreadSleep(20);
    }
    return 0;
}

int zorv_gnss_wait_recv_char(uint8_t uart_port, char resp_char)
{
    uint8_t buf[257];
    // Twenty looks 20 ms apart, about 400 ms. Other bytes read on the way are discarded, and
    // memchr is used with the count since the data may hold zero bytes.
    for (int cnt = 0; cnt < 20; cnt++) {
        memset(buf, 0, sizeof buf);
        const int n = zv_uart_read(zv_uart_port_number_e(uart_port), buf, 256);
        if (n > 0 && memchr(buf, resp_char, size_t(n)) != nullptr) {
            ZV_LOG("cnt=%d/'C'", cnt);
            return 0;
        }
        osiThreadSleep(20);
    }
    return -1;
}

void sendFrame(uint8_t *frame, const uint8_t *data, uint8_t number)
{
    // 1029 bytes in all: start byte, number, its complement, 1024 data bytes and the CRC with its
    // high byte first. Number 1 is sent as 01 FE. The CRC covers the data alone.
    frame[0] = kStx;
    frame[1] = number;
    frame[2] = uint8_t(~number);
    memcpy(frame + 3, data, kFrameData);
    const uint16_t crc = zorv_gnss_crc16(data, kFrameData);
    frame[3 + kFrameData] = uint8_t(crc >> 8);
    frame[4 + kFrameData] = uint8_t(crc);
    zorv_gnss_uart_write(frame, kFrameData + 5);
}

bool deadlinePassed(uint32_t start)
{
    /* Unsigned difference: the tick counter's wrap is taken into account. */
    return zv_rtos_get_system_tick() - start > kFrameTicks;
}

/* One block of `length` bytes (a multiple of 1024) as frames: 0 or -1. */
int sendBlock(uint8_t uart_port, const uint8_t *block, uint32_t length, uint8_t &number, uint8_t *frame)
{
    // Acked sends the next frame, Nak repeats the current one, Waiting listens without sending.
    // Silence leads to Nak; ACK advances by 1024 bytes; CAN gives up; any other byte, 0x15
    // included, leads to Waiting, from where quiet on the line leads to the repeat.
    enum class State { Acked, Nak, Waiting };
    State state = State::Acked;
    uint32_t sent = 0;
    unsigned retries = 0;
    uint32_t deadline = 0;
    uint8_t ack = 0;
    for (;;) {
        if (closing())
            return -1;
        switch (state) {
        case State::Acked:
            if (sent == length)
                return 0;
            // Raised before sending, so the first frame of an image is number 1. The caller's
            // variable carries it from block to block, and it wraps from 255 to 0.
            number++;
            retries = 0;
            sendFrame(frame, block + sent, number);
            deadline = zv_rtos_get_system_tick();
            uart_get_char(uart_port, &ack);
            if (ack == kAck) {
                sent += kFrameData;
            } else if (ack == 0) {
                state = State::Nak;
            } else if (ack == kCan) {
                ZV_LOG("ack_id is CAN!");
                return -1;
            } else {
                state = State::Waiting;
            }
            break;
        case State::Nak:
            // Checked before the increment: 51 repeats of a frame are possible. Only a new frame
            // resets the count, so changing to Waiting and back does not extend it.
            if (retries > kMaxNakRetries)
                return -1;
            retries++;
            ZV_LOG("T84 packcount%d NACK code, retry_num: %d", int(number), int(retries));
            sendFrame(frame, block + sent, number);
            deadline = zv_rtos_get_system_tick();
            uart_get_char(uart_port, &ack);
            if (ack == kAck) {
                sent += kFrameData;
                state = State::Acked;
            } else if (ack == kCan) {
                ZV_LOG("ack_id is CAN!");
                return -1;
            } else if (ack != 0) {
                state = State::Waiting;
            }
            break;
        case State::Waiting:
            if (deadlinePassed(deadline)) {
                ZV_LOG("timeout error!");
                return -1;
            }
            uart_get_char(uart_port, &ack);
            if (ack == kAck) {
                sent += kFrameData;
                state = State::Acked;
            } else if (ack == 0) {
                state = State::Nak;
            } else if (ack == kCan) {
                ZV_LOG("ack_id is CAN!");
                return -1;
            }
            break;
        }
    }
}

/* Catches the boot loader: 0 when it answered "Y" then "C". */
int catchBootLoader()
{
    static const uint8_t kPattern[] = "M!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!TM!T";
    static_assert(sizeof kPattern - 1 == 90, "wake-up pattern");
    for (unsigned cycle = 0; cycle < kCatchCycles; cycle++) {
        // The loader counts as caught only on 'Y' followed by 'C'. Silence between them keeps
        // armed set, while another byte clears it; a repeated 'Y' sets it again.
        bool armed = false;
        while (!closing()) {
            // The count lives outside the call, so it goes on after a success: caught at the 21st
            // pattern, the next call has 29 left in its first cycle. It rises before the write, so
            // failed writes use up the cycle too and the loop ends.
            if (++gPatternCount > kPatternRepeats) {
                gPatternCount = 0;
                break;
            }
            if (zorv_gnss_uart_write(kPattern, sizeof kPattern - 1) != int(sizeof kPattern - 1))
                continue;
            zv_uart_tx_wait_complete(ZV_UART_PORT_3, 100);
            osiThreadSleep(10);
            uint8_t c = 0;
            zorv_gnss_uart_read(&c, 1);
            ZV_LOG("check rx data = %c", c != 0 ? char(c) : ' ');
            if (c == 'Y') {
                armed = true;
            } else if (c == 'C' && armed) {
                ZV_LOG("resp ok to update");
                ZV_LOG("T84 2rd ok");
                return 0;
            } else if (c != 0) {
                armed = false;
            }
        }
        if (closing())
            return -1;
        ZV_LOG("T84 2rd err");
        osiThreadSleep(100);
        zorv_gnss_uart_reopen(kBootBaud);
        zorv_gnss_supply(false);
        osiThreadSleep(300);
        zorv_gnss_supply(true);
        osiThreadSleep(1);
    }
    ZV_LOG("T84 reset failed");
    return -1;
}

/* One image under the UART3 lock with the notify callback installed. */
int sendImage(const char *name)
{
    struct stat st;
    if (zv_stat(name, &st) != 0)
        return -1;
    // The lock keeps other users of it off UART3 for the whole image, and the callback is removed
    // before the unlock so that it does not outlive the transfer.
    zorv_gnss_mutex_lock();
    zv_uart_register_cb(ZV_UART_PORT_3, zorv_gnss_xmodem_notify_cb);
    const int rc = xmodem_flash_send(ZV_UART_PORT_3, kBlockSize, name, uint32_t(st.st_size));
    zv_uart_register_cb(ZV_UART_PORT_3, nullptr); /* the application registers again */
    zorv_gnss_mutex_unlock();
    return rc;
}

void setUpdateSuccess(bool success)
{
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    gnss_operation_param.gnss_firmware_update_success = success;
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
}

uint32_t fileSize(const char *name)
{
    struct stat st;
    // A missing and an empty file both give 0, which zorv_gnss_firmware_update takes as nothing to
    // send.
    return zv_stat(name, &st) == 0 ? uint32_t(st.st_size) : 0;
}

} // namespace

extern "C" uint16_t zorv_gnss_crc16(const uint8_t *data, size_t size)
{
    static uint16_t crc16tab[256];
    static bool ready = false;
    if (!ready) {
        // Entry i is the CRC of the single byte i, from polynomial 0x1021 and start value 0: for
        // 1, 0x0100 shifts seven times to 0x8000, and the eighth shift brings in 0x1021.
        for (unsigned i = 0; i < 256; i++) {
            uint16_t c = uint16_t(i << 8);
            for (int b = 0; b < 8; b++)
                c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
            crc16tab[i] = c;
        }
        ready = true;
    }
    uint16_t crc = 0;
    // The high byte of the CRC joined with the next data byte picks the entry, which replaces
    // eight single-bit steps. "123456789" gives 0x31C3.
    for (size_t i = 0; i < size; i++)
        crc = uint16_t((crc << 8) ^ crc16tab[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

extern "C" uint16_t zorv_gnss_crc16_bitwise(const uint8_t *data, size_t size)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        crc ^= uint16_t(data[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

extern "C" int zorv_gnss_uc6226_check_file(const char *fname)
{
    if (zv_file_exist(fname) != 0) {
        ZV_LOG("file name : %s is not exist", fname);
        return -1;
    }
    ZFILE fd = zv_fopen(fname, "rb");
    if (fd <= 0) {
        ZV_LOG("%s Couldn't read file", fname);
        return -1;
    }
    uint8_t *buf = static_cast<uint8_t *>(malloc(kFrameData));
    int rc = -1;
    do {
        if (buf == nullptr || zv_fread(buf, 1, kHeaderSize, fd) != int(kHeaderSize)) {
            ZV_LOG("%s Couldn't read file", fname);
            break;
        }
        const ImageHeader h = parseHeader(buf);
        ZV_LOG("magic %x checksum %x time %x size %d", unsigned(h.ih_magic), unsigned(h.ih_checksum),
               unsigned(h.ih_time), int(h.ih_size));
        ZV_LOG("reserved %x flash %x run %x hcrc %x", unsigned(h.ih_reserved), unsigned(h.pkg_flash_addr),
               unsigned(h.pkg_run_addr), unsigned(h.ih_hcrc));
        // Checked before ih_size is used for reading. The 28 bytes are the header up to ih_hcrc,
        // of which only the low 16 bits count.
        if (zorv_gnss_crc16_bitwise(buf, 28) != (h.ih_hcrc & 0xFFFF)) {
            ZV_LOG("--%s-- check crc16 error !!!", fname);
            break;
        }
        ZV_LOG("--%s-- check crc16 ok !!!", fname);
        uint32_t sum = 0, left = h.ih_size;
        bool readOk = true;
        while (left > 0) {
            // An ih_size of 2501 is read as 1024, 1024 and 453 bytes; the last odd byte counts as
            // a word with zero high bytes.
            const uint32_t want = left < kFrameData ? left : kFrameData;
            if (zv_fread(buf, 1, want, fd) != int(want)) {
                ZV_LOG("%s Couldn't read file", fname);
                readOk = false;
                break;
            }
            /* Whole words until the last unit (1024 is a multiple of 4). */
            sum = wordSum(buf, want, sum);
            left -= want;
        }
        if (!readOk)
            break;
        if (sum != h.ih_checksum) {
            ZV_LOG("--%s-- check pack error !!!", fname);
            break;
        }
        ZV_LOG("--%s-- check pack ok !!!", fname);
        rc = 0;
    } while (false);
    free(buf);
    zv_fclose(fd);
    return rc;
}

extern "C" int zorv_gnss_apflash_check(const uint8_t *buffer, uint32_t size)
{
    if (buffer == nullptr || size < kHeaderSize || size > kApflashMax)
        return -1;
    const ImageHeader h = parseHeader(buffer);
    if (zorv_gnss_crc16(buffer, 28) != (h.ih_hcrc & 0xFFFF)) {
        ZV_LOG("apflash check crc16 error !!!");
        return -1;
    }
    ZV_LOG("apflash check crc16 ok !!!");
    // Rounded down to whole words, so 1002 becomes 1000 and the last two bytes do not count,
    // unlike in zorv_gnss_uc6226_check_file, which adds a partial word.
    const uint32_t payload = h.ih_size & ~3u;
    // The length test comes first, so wordSum stays inside the buffer: 6144 bytes leave room for a
    // payload of 6112.
    if (payload > size - kHeaderSize || wordSum(buffer + kHeaderSize, payload, 0) != h.ih_checksum) {
        ZV_LOG("apflash check chk32 error !!!");
        return -1;
    }
    ZV_LOG("apflash check chk32 ok !!!");
    return 0;
}

extern "C" int xmodem_flash_send(uint8_t uart_port, uint32_t block_size, const char *Name, uint32_t data_size)
{
    // The multiple of 1024 is needed because the last block is padded up to whole frames inside a
    // buffer of block_size.
    if (block_size == 0 || block_size % kFrameData != 0 ||
        !(sameName(Name, kBootFile) || sameName(Name, kFirmFile) || sameName(Name, kDataFile))) {
        ZV_LOG("file_size_err");
        return -1;
    }
    // 20000 bytes in blocks of 8192 give remainder 3616 and 3 blocks: 8 + 8 + 4 frames. Size 0
    // gives no block, and only the end byte is sent.
    const uint32_t remainder = data_size % block_size;
    const uint32_t blocks = data_size / block_size + (remainder != 0 ? 1 : 0);
    ZV_LOG("T84 block_data_size = %d,sum_data_size = %d,pack_num = %d,yu = %d", int(block_size), int(data_size),
           int(blocks), int(remainder));
    uint8_t *block = static_cast<uint8_t *>(malloc(block_size));
    uint8_t *frame = static_cast<uint8_t *>(malloc(kFrameData + 5));
    if (block == nullptr || frame == nullptr) {
        ZV_LOG("%s malloc fail", Name);
        free(block);
        free(frame);
        return -1;
    }
    ZV_LOG("T84 xmodem_%s_send start", Name);
    ZFILE fd = zv_fopen(Name, "rb");
    if (fd <= 0) {
        ZV_LOG("%s Couldn't read file", Name);
        free(block);
        free(frame);
        return -1;
    }
    int rc = 0;
    uint8_t number = 0;
    for (uint32_t b = 0; b < blocks && rc == 0; b++) {
        if (closing()) {
            rc = -1;
            break;
        }
        memset(block, 0, block_size);
        const bool last = b + 1 == blocks && remainder != 0;
        const uint32_t want = last ? remainder : block_size;
        const int n = zv_fread(block, 1, want, fd);
        if (n <= 0) {
            ZV_LOG("T84 read error---");
            rc = -1;
            break;
        }
        uint32_t length = uint32_t(n);
        // 3616 bytes round up to 4096, and the 480 added bytes are 0x1A.
        const uint32_t padded = (length + kFrameData - 1) / kFrameData * kFrameData;
        memset(block + length, kPad, padded - length);
        length = padded;
        rc = sendBlock(uart_port, block, length, number, frame);
    }
    if (rc == 0) {
        ZV_LOG("T84 xmodem_%s_send last fram", Name);
        uint8_t ack = 0;
        // The end byte is repeated until ACK, at most 51 times, with uart_get_char's wait of up to
        // 200 ms between. ACK on the last try still ends the loop as a success.
        for (unsigned tries = 0; ack != kAck; tries++) {
            if (closing() || tries > kMaxNakRetries) {
                rc = -1;
                break;
            }
            const uint8_t eot = kEot;
            zorv_gnss_uart_write(&eot, 1);
            uart_get_char(uart_port, &ack);
        }
        if (rc == 0)
            ZV_LOG("T84 xmodem_%s_send end", Name);
    }
    zv_fclose(fd);
    free(block);
    free(frame);
    return rc;
}

// The files are found, then checked, then up to five attempts send boot image, data and firmware.
// Reported codes follow the path taken: 3 file absent, 4 check failed, 1 loader not caught, 2
// transfer not completed, 0 sent. For the data, 1 also covers a return before the first attempt. A
// failure in the data file does not stop the firmware.
extern "C" void zorv_gnss_firmware_update(void)
{
    // Cleared first, so that each early return leaves a false flag for detectPortSpeed.
    setUpdateSuccess(false);
    const bool withData = gnss_apflash_flag.gnss_apflash_switch;
    uint32_t dataSize = 0;
    if (withData) {
        if (zv_file_exist(kDataFile) != 0) {
            ZV_LOG("%s Couldn't open file", kDataFile);
            zorv_gnss_report_hanlder(ZV_GNSS_APFLASH_REPORT_TYPE, 3);
        } else {
            dataSize = fileSize(kDataFile);
        }
    }
    if (zv_file_exist(kBootFile) != 0 || zv_file_exist(kFirmFile) != 0) {
        ZV_LOG("%s Couldn't open file", zv_file_exist(kBootFile) != 0 ? kBootFile : kFirmFile);
        zorv_gnss_report_hanlder(ZV_GNSS_FIRMWARE_REPORT_TYPE, 3);
        if (dataSize != 0)
            zorv_gnss_report_hanlder(ZV_GNSS_APFLASH_REPORT_TYPE, 1);
        return;
    }
    ZV_LOG("bootsize= %d apflashsize= %d firmsize = %d", int(fileSize(kBootFile)), int(dataSize),
           int(fileSize(kFirmFile)));
    ZV_LOG("T84 1st start, checksum boot&firm");
    zorv_gnss_report_code_set(ZV_GNSS_FIRMWARE_REPORT_TYPE, 0);
    zorv_gnss_report_code_set(ZV_GNSS_APFLASH_REPORT_TYPE, 0);
    zorv_gnss_mutex_lock();
    const int bootOk = zorv_gnss_uc6226_check_file(kBootFile);
    const int firmOk = zorv_gnss_uc6226_check_file(kFirmFile);
    zorv_gnss_mutex_unlock();
    if (bootOk != 0 || firmOk != 0) {
        ZV_LOG("T84 check error! bootloader:%d,firmware:%d", bootOk, firmOk);
        zorv_gnss_report_hanlder(ZV_GNSS_FIRMWARE_REPORT_TYPE, 4);
        if (dataSize != 0)
            zorv_gnss_report_hanlder(ZV_GNSS_APFLASH_REPORT_TYPE, 1);
        ZV_LOG("GNSS Update failed");
        return;
    }
    bool sendData = false;
    if (dataSize != 0) {
        uint8_t *buf = static_cast<uint8_t *>(malloc(kApflashMax));
        const uint32_t n = buf != nullptr ? zorv_gnss_file_read(kDataFile, buf, kApflashMax) : 0;
        const int dataOk = n != 0 ? zorv_gnss_apflash_check(buf, n) : -1;
        free(buf);
        if (dataOk != 0) {
            ZV_LOG("T84 check error! apflash_file_sta:%d", dataOk);
            zorv_gnss_report_hanlder(ZV_GNSS_APFLASH_REPORT_TYPE, 4);
        } else {
            sendData = true;
        }
    }
    if (xmodem_semp == nullptr) {
        xmodem_semp = osiSemaphoreCreate(1, 0);
        ZV_LOG("xd_semp crt");
    }
    bool updated = false, handshakeFailed = false, dataSent = false;
    for (unsigned attempt = 0; attempt < kAttempts && !updated && !closing(); attempt++) {
        zorv_gnss_mutex_lock();
        // An earlier attempt may have left the port at the higher speed, so each one starts at
        // 230400 again.
        zorv_gnss_uart_reopen(kBootBaud);
        zorv_gnss_mutex_unlock();
        zorv_gnss_ctrl_lines_output();
        zv_gpio_set_level(enableGpio(), LVL_LOW);
        zv_gpio_set_level(GPIO_12, LVL_LOW);
        zorv_gnss_supply(false);
        osiThreadSleep(300);
        zorv_gnss_supply(true);
        // Overwritten by each attempt, so the final report reflects the last one: 1 when the
        // loader was not caught, 2 when a transfer failed after it.
        handshakeFailed = catchBootLoader() != 0;
        if (handshakeFailed)
            continue;
        // The power cycle starts the receiver afresh, so data sent in an earlier attempt no longer
        // counts.
        dataSent = false;
        if (sendImage(kBootFile) != 0) {
            ZV_LOG("T84 3th failed, again");
            continue;
        }
        ZV_LOG("T84 3th ok");
        // The speed changes only after the boot image is through, since the loader itself was
        // caught at 230400. The waits for 'C' give up after about 400 ms and their result is not
        // used, so sending goes on either way.
        zorv_gnss_uart_reopen(kFlashBaud);
        osiThreadSleep(100);
        zorv_gnss_wait_recv_char(ZV_UART_PORT_3, 'C');
        if (sendData) {
            dataSent = sendImage(kDataFile) == 0;
            if (dataSent)
                ZV_LOG("send apflash ok");
            else
                ZV_LOG("send apflash, err");
            zorv_gnss_wait_recv_char(ZV_UART_PORT_3, 'C');
        }
        ZV_LOG("T84 4th start");
        if (sendImage(kFirmFile) != 0) {
            ZV_LOG("T84 4th failed, again");
            continue;
        }
        ZV_LOG("T84 4th ok");
        zorv_gnss_report_hanlder(ZV_GNSS_FIRMWARE_REPORT_TYPE, 0);
        updated = true;
    }
    if (!updated)
        zorv_gnss_report_hanlder(ZV_GNSS_FIRMWARE_REPORT_TYPE, handshakeFailed ? 1 : 2);
    if (sendData)
        zorv_gnss_report_hanlder(ZV_GNSS_APFLASH_REPORT_TYPE, handshakeFailed && !updated ? 1 : dataSent ? 0 : 2);
    if (xmodem_semp != nullptr) {
        osiSemaphoreDelete(xmodem_semp);
        xmodem_semp = nullptr;
    }
    if (updated)
        ZV_LOG("GNSS Update successed");
    else
        ZV_LOG("GNSS Update failed");
    setUpdateSuccess(updated);
}
