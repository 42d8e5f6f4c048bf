/* Model of the SPI NOR flash chips behind the two flash controllers: the
 * controller's command transactions, the chip's commands and timing, the
 * image (file or host memory) and the memory-mapped window, the power-cut
 * injector and the wear counters. See sim_flash.h. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "hal_chip.h"
#include "hal_iomux.h"
#include "hal_pmic_reg.h"
#include "hal_spi_flash.h"
#include "sim_flash.h"
#include "sim_iomux.h"
#include "sim_pmic.h"
#include "sim_kernel.h"

namespace sim::flash {

namespace {

// Page, sector and block sizes must stay powers of two, because addresses are rounded down with &
// ~(size - 1).
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kBlockSize = 0x10000;
/* Status bits the status-write commands can change (SR1 | SR2 << 8): block
 * protect and SRP0 in SR1; SRP1, QE, LB1-3 and CMP in SR2. */
constexpr uint32_t kWritableSr12 = 0x7bfc;
// For chips with one status register. The two lowest bits are left out here and in the wider mask,
// so a status write can never store the busy and write-enable bits that currentStatus() adds
// itself.
constexpr uint32_t kWritableSr1 = 0x00fc;
constexpr uint32_t kSecurityWpsel = SPI_FLASH_SECURITY_WPSEL;
constexpr uint8_t kSecurityProgramFail = SPI_FLASH_SECURITY_P_FAIL;
constexpr uint8_t kSecurityEraseFail = SPI_FLASH_SECURITY_E_FAIL;

// For host or setup errors that the simulation cannot continue from. Callers rely on it not
// returning and carry on without checks of their own.
[[noreturn]] void modelFault(const char *what)
{
    fprintf(stderr, "sim flash: %s\n", what);
    abort();
}

// Advances the caller's state in place, so the same seed gives the same sequence. A zero state
// would stay zero through all the shifts, so it is replaced first.
uint32_t xorshift(uint32_t &state)
{
    uint32_t x = state != 0 ? state : 0x9e3779b9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

/* The image: a file mapped shared (so every change reaches the file at
 * once and survives the process) or host memory. */
class Image {
public:
    ~Image() { close(); }

    bool isOpen() const { return data_ != nullptr; }
    uint8_t *data() { return data_; }
    uint32_t size() const { return size_; }

    // A size of 0 leaves the image closed. The old image is closed before size_ changes, because
    // munmap() needs the length it was mapped with.
    void open(const std::string &path, uint32_t size)
    {
        close();
        size_ = size;
        if (size == 0)
            return;
        if (path.empty()) {
            // data_ points into memory_, so the vector must not be resized while the image is
            // open. Host memory starts erased at each open, and its contents are lost at close.
            memory_.assign(size, 0xff);
            data_ = memory_.data();
            return;
        }
        openFile(path, size);
    }

    void close()
    {
        // An open descriptor means data_ is a file mapping, since openFile() either completes both
        // or aborts. Host memory has no descriptor and is freed below.
        if (fd_ >= 0) {
            msync(data_, size_, MS_SYNC);
            munmap(data_, size_);
            ::close(fd_);
            fd_ = -1;
            data_ = nullptr;
        }
        memory_.clear();
        // clear() alone keeps the allocation, which is as large as the chip.
        memory_.shrink_to_fit();
        data_ = nullptr;
    }

private:
    void openFile(const std::string &path, uint32_t size)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd_ < 0)
            modelFault(("cannot open flash image " + path).c_str());
        struct stat st;
        if (fstat(fd_, &st) != 0)
            modelFault("cannot stat flash image");
        // A file longer than the chip keeps its tail, which is just not mapped. A shorter one is
        // extended: a 1 MB file for an 8 MB chip gets 7 MB of 0xff. Without that, touching the
        // mapping past the end of the file would raise SIGBUS.
        uint32_t existing = st.st_size > off_t(size) ? size : uint32_t(st.st_size);
        if (existing < size) {
            /* A new (or short) image is erased flash. */
            std::vector<uint8_t> ff(size - existing, 0xff);
            if (pwrite(fd_, ff.data(), ff.size(), existing) != ssize_t(ff.size()))
                modelFault("cannot extend flash image");
        }
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED)
            modelFault("cannot map flash image");
        data_ = static_cast<uint8_t *>(p);
    }

    int fd_ = -1;
    uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
    std::vector<uint8_t> memory_;
};

/* A program, erase or status write under way (or suspended). */
struct Change {
    // None means the chip is idle. A suspended change keeps its kind, so code that must not start
    // a second change tests the kind and not busy().
    enum Kind { None, Program, Erase, WriteStatus, WriteSecurity } kind = None;
    uint32_t address = 0;
    uint32_t size = 0;
    // Indexed by position within the page, not by order of arrival. Positions without data hold
    // 0xff, which leaves the cell alone when it is ANDed in.
    std::array<uint8_t, kPageSize> latch{};
    // The merged status value for WriteStatus, or the security register value for WriteSecurity.
    uint32_t newStatus = 0;
    Tick endAt = 0;
    // Time left when the change was suspended; resume() schedules it again from there.
    Tick remaining = 0;
    // Clock event handles for completion and for the end of the suspend latency; 0 means none is
    // pending.
    uint64_t event = 0;
    uint64_t suspendEvent = 0;
    // Set from the suspend command until its latency has passed. In that time the chip still
    // counts as busy.
    bool suspendPending = false;
    bool suspended = false;
    bool cutWhenDone = false;
};

// One chip together with its controller. Firmware queues bytes in tx_, then writes the command
// register, which runs the whole transaction at once and leaves the answer in rx_. Slow changes
// are parked in op_ and touch the image only when the clock calls complete(); there is one op_, so
// one change at a time, running or suspended.
class FlashChip : public Device {
public:
    FlashChip(Chip id, uint32_t regBase, uint32_t windowBase, uint32_t windowSize)
        : id_(id), regBase_(regBase), windowBase_(windowBase), windowSize_(windowSize)
    {
    }

    /* --- controller registers --- */

    uint32_t read(uint32_t offset, unsigned) override
    {
        // Reading a data register consumes bytes from rx_, so these reads have side effects.
        // Offset 0x08 takes four bytes and 0x18 takes one.
        switch (offset) {
        case 0x08:
            return popRx(4);
        case 0x18:
            return popRx(1);
        case 0x0c:
            // Queued transmit bytes start at bit 8 and unread receive bytes at bit 20: 4 queued
            // and 3 unread read as 0x300400.
            return (uint32_t(tx_.size()) << 8) | (uint32_t(rx_.size() - rxPos_) << 20);
        case 0x1c:
            return clkDiv_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00:
            // The command is the low byte; the number of answer bytes is a nine-bit field. Data
            // must already be queued, as the transaction runs inside this write.
            transaction(uint8_t(value & 0xff), (value >> SPI_FLASH_CMD_RX_COUNT_SHIFT) & 0x1ff);
            break;
        case 0x04:
            pushTx(value, 4);
            break;
        case 0x14:
            pushTx(value, 1);
            break;
        case 0x1c:
            clkDiv_ = value & SPI_FLASH_CLK_DIV_MASK;
            break;
        case 0x10:
            if (value & 1) {
                tx_.clear();
                rx_.clear();
                rxPos_ = 0;
            }
            break;
        default:
            break;
        }
    }

    /* --- power --- */

    void powerOn()
    {
        // Everything a real chip forgets without power is dropped here. The security register, the
        // wear counters and the image are kept.
        op_ = Change{};
        /* The boot ROM starts the internal flash's clock; the external
         * one stays stopped until the firmware sets it. */
        clkDiv_ = id_ == Chip::Internal ? SPI_FLASH_EXT_CLK_DIV : 0;
        tx_.clear();
        rx_.clear();
        rxPos_ = 0;
        wel_ = false;
        volatileWren_ = false;
        resetEnabled_ = false;
        // Reloading from the non-volatile copy undoes status writes made with the volatile enable.
        status_ = nvStatus_;
        lockAllIfSelected();
        if (model_.jedecId == 0)
            return;
        // Order matters: ensureImage() clears windowInSync_ if it opens an image, and
        // refreshWindow() silently does nothing until the window is mapped.
        ensureImage();
        mapWindow();
        /* The window is the chip's read-only view; it only needs a full
         * copy when the image behind it was exchanged. */
        if (!windowInSync_) {
            refreshWindow(0, windowSize_);
            windowInSync_ = true;
        }
    }

    /* --- controls --- */

    void fit(const ChipModel &model)
    {
        // A power of two has one bit set, so x & (x - 1) is 0; for 3 MB, 0x300000 & 0x2fffff
        // leaves 0x200000 and is refused. The 64 KB minimum keeps capacity - kBlockSize in
        // unlockBlock() from going below zero.
        if (model.capacity > windowSize_ || (model.capacity & (model.capacity - 1)) != 0 ||
            (model.jedecId != 0 && model.capacity < kBlockSize))
            modelFault("capacity must be a power of two, 64 KB .. the window size");
        // The image was opened with the old size, so a new capacity needs a new one. With an equal
        // capacity the contents carry over to the new chip.
        if (model.capacity != model_.capacity)
            image_.close();
        windowInSync_ = false;
        model_ = model;
        /* A newly fitted chip comes with its status registers cleared. */
        nvStatus_ = status_ = 0;
        security_ = 0;
        refusal_ = Refusal::None;
        if (model.jedecId == 0)
            model_.capacity = 0;
        // One entry for each 4 KB sector, so 8 MB gives 2048. An unfitted chip has empty tables.
        wear_.assign(model_.capacity / kSectorSize, SectorWear{});
        locks_.assign(model_.capacity / kSectorSize, false);
    }

    const ChipModel &model() const { return model_; }

    void setRefusal(Refusal refusal) { refusal_ = refusal; }

    void setImagePath(const std::string &path)
    {
        // The new file is not opened here but by the next ensureImage(). Setting the same path
        // again keeps the image open.
        if (path != path_) {
            image_.close();
            windowInSync_ = false;
        }
        path_ = path;
    }

    void closeImage()
    {
        image_.close();
        windowInSync_ = false;
    }
    void setTiming(const Timing &timing) { timing_ = timing; }

    // Reads the image directly, without commands or passing time. Bytes beyond the capacity come
    // back as 0xff.
    void readImage(uint32_t offset, void *data, size_t size)
    {
        ensureImage();
        auto *out = static_cast<uint8_t *>(data);
        for (size_t i = 0; i < size; i++)
            out[i] = offset + i < model_.capacity ? image_.data()[offset + i] : 0xff;
    }

    // Bypasses the chip's rules: bits may go from 0 to 1, and protection, wear, statistics and the
    // log are not involved. The window is updated so memory-mapped reads agree.
    void writeImage(uint32_t offset, const void *data, size_t size)
    {
        ensureImage();
        if (offset >= model_.capacity)
            return;
        // Clips at the end of the chip instead of wrapping: 64 bytes at 16 bytes before the end
        // write 16.
        size_t n = size < model_.capacity - offset ? size : model_.capacity - offset;
        memcpy(image_.data() + offset, data, n);
        refreshWindow(offset, uint32_t(n));
    }

    void fillImage(uint8_t value)
    {
        ensureImage();
        memset(image_.data(), value, model_.capacity);
        refreshWindow(0, model_.capacity);
    }

    void armPowerCut(const PowerCut &cut)
    {
        // Arming again replaces the previous cut and restarts the count, so cut.op is relative to
        // this call. The seed makes the torn contents repeatable.
        cut_ = cut;
        cutArmed_ = true;
        cutHappened_ = false;
        opsSinceArmed_ = 0;
        rng_ = cut.seed;
    }
    void disarmPowerCut() { cutArmed_ = false; }
    bool powerCutHappened() const { return cutHappened_; }

    Stats stats() const { return stats_; }
    void resetStats()
    {
        // Also empties the operation log. The image, the locks and an armed power cut are not
        // touched.
        stats_ = Stats{};
        wear_.assign(wear_.size(), SectorWear{});
        log_.clear();
    }
    uint32_t sectorEraseCount(uint32_t sector) const { return sector < wear_.size() ? wear_[sector].erases : 0; }
    uint64_t sectorBytesProgrammed(uint32_t sector) const
    {
        return sector < wear_.size() ? wear_[sector].bytesProgrammed : 0;
    }
    std::vector<sim::flash::Operation> takeLog()
    {
        // Swapping hands over the entries and leaves log_ empty, so each operation is reported
        // once.
        std::vector<sim::flash::Operation> out;
        out.swap(log_);
        return out;
    }
    uint32_t statusRegister() const { return currentStatus(); }
    bool operationInProgress() const { return op_.kind != Change::None; }

    uint32_t regBase() const { return regBase_; }

private:
    struct SectorWear {
        uint32_t erases = 0;
        uint64_t bytesProgrammed = 0;
    };

    /* --- controller --- */

    void pushTx(uint32_t value, unsigned bytes)
    {
        // The low byte goes first: a word write of 0x03020106 queues 06, 01, 02, 03. Bytes beyond
        // SPI_FLASH_TX_MAX are dropped.
        for (unsigned i = 0; i < bytes && tx_.size() < SPI_FLASH_TX_MAX; i++)
            tx_.push_back(uint8_t(value >> (8 * i)));
    }

    uint32_t popRx(unsigned bytes)
    {
        uint32_t value = 0;
        for (unsigned i = 0; i < bytes; i++) {
            // Missing bytes read as 0xff and do not move rxPos_. With only c8 60 17 left, a word
            // read gives 0xff1760c8.
            uint8_t b = rxPos_ < rx_.size() ? rx_[rxPos_++] : 0xff;
            value |= uint32_t(b) << (8 * i);
        }
        return value;
    }

    void reply(uint8_t value, uint32_t count)
    {
        for (uint32_t i = 0; i < count; i++)
            rx_.push_back(value);
    }

    void transaction(uint8_t cmd, uint32_t rxCount)
    {
        if (rxCount > SPI_FLASH_RX_MAX)
            rxCount = SPI_FLASH_RX_MAX;
        // Unread bytes of the previous transaction are discarded, so an answer must be fetched
        // before the next command.
        rx_.clear();
        rxPos_ = 0;
        std::vector<uint8_t> tx;
        // Takes the whole transmit queue, even when no chip is listening; otherwise those bytes
        // would lead the next command.
        tx.swap(tx_);
        if (model_.jedecId == 0 || !busConnected()) {
            reply(0, rxCount); /* nothing on the bus: the data line stays low */
            return;
        }
        // Both enables hold for just the next command. They are saved and cleared before
        // execute(), which may set them again: reset enable, a status read, then reset does
        // nothing.
        bool wasVolatileWren = volatileWren_;
        volatileWren_ = false;
        bool wasResetEnabled = resetEnabled_;
        resetEnabled_ = false;
        execute(cmd, tx, rxCount, wasVolatileWren, wasResetEnabled);
        /* Whatever was not answered reads as an idle line. */
        while (rx_.size() < rxCount)
            rx_.push_back(0xff);
    }

    void execute(uint8_t cmd, const std::vector<uint8_t> &tx, uint32_t rxCount, bool volatileWren,
                 bool resetEnabled)
    {
        switch (cmd) {
        case SPI_FLASH_CMD_READ_ID:
            // The id goes out low byte first; bytes after the third are 0.
            for (uint32_t i = 0; i < rxCount; i++)
                rx_.push_back(i < 3 ? uint8_t(model_.jedecId >> (8 * i)) : 0);
            break;
        case SPI_FLASH_CMD_READ_SR1:
            // The answer is taken before time moves, so a poll that reports busy still does so,
            // and it is the following poll that sees the change finished.
            reply(uint8_t(currentStatus()), rxCount);
            passTimeWhileBusy();
            break;
        case SPI_FLASH_CMD_READ_SR2:
            reply(model_.hasSr2 ? uint8_t(currentStatus() >> 8) : 0, rxCount);
            break;
        case SPI_FLASH_CMD_WRITE_ENABLE:
            // Ignored while a change runs, but accepted while one is suspended.
            if (!busy() && refusal_ != Refusal::WriteEnable)
                wel_ = true;
            break;
        case SPI_FLASH_CMD_WRITE_DISABLE:
            if (!busy())
                wel_ = false;
            break;
        case SPI_FLASH_CMD_VOLATILE_SR_WREN:
            if (!busy())
                volatileWren_ = true;
            break;
        case SPI_FLASH_CMD_WRITE_SR:
            // Two bytes replace both registers if the chip has the second one. Otherwise only the
            // low byte changes and a second data byte is ignored. Busy and latch bits in the
            // merged value are masked off in writeStatus().
            if (!tx.empty())
                writeStatus(tx.size() >= 2 && model_.hasSr2
                                ? (currentStatus() & ~0xffffu) | tx[0] | (uint32_t(tx[1]) << 8)
                                : (currentStatus() & ~0xffu) | tx[0],
                            volatileWren);
            break;
        case SPI_FLASH_CMD_WRITE_SR2:
            if (!tx.empty() && model_.hasSr2)
                writeStatus((currentStatus() & 0xffu) | (uint32_t(tx[0]) << 8), volatileWren);
            break;
        case SPI_FLASH_CMD_RESET_ENABLE:
            resetEnabled_ = true;
            break;
        case SPI_FLASH_CMD_RESET:
            if (resetEnabled)
                softReset();
            break;
        case SPI_FLASH_CMD_PAGE_PROGRAM:
            startProgram(tx);
            break;
        case SPI_FLASH_CMD_ERASE_4K:
            startErase(tx, kSectorSize, timing_.erase4k);
            break;
        case SPI_FLASH_CMD_ERASE_32K:
            startErase(tx, 0x8000, timing_.erase32k);
            break;
        case SPI_FLASH_CMD_ERASE_64K:
            startErase(tx, kBlockSize, timing_.erase64k);
            break;
        case SPI_FLASH_CMD_SUSPEND:
            suspend();
            break;
        case SPI_FLASH_CMD_RESUME:
            resume();
            break;
        case SPI_FLASH_CMD_READ_SECURITY:
            reply(security_, rxCount);
            break;
        case SPI_FLASH_CMD_WPSEL:
            startSecurityWrite(uint8_t(security_ | kSecurityWpsel));
            break;
        case SPI_FLASH_CMD_SPB_ERASE:
            // Writes the register back unchanged, so the command has the busy time and the
            // write-enable rule of a security write. Its completion also locks all sectors again
            // if the lock scheme is selected.
            startSecurityWrite(security_);
            break;
        case SPI_FLASH_CMD_LOCK_ALL:
        case SPI_FLASH_CMD_UNLOCK_ALL:
            if (wel_ && !busy()) {
                // Lock changes take effect at once, with no busy period, and use up the
                // write-enable latch.
                locks_.assign(locks_.size(), cmd == SPI_FLASH_CMD_LOCK_ALL);
                wel_ = false;
            }
            break;
        case SPI_FLASH_CMD_BLOCK_UNLOCK:
            if (wel_ && !busy() && tx.size() >= 4) {
                // The first data byte is skipped; the next three are the address, high byte first.
                // The modulo keeps the index into locks_ in range.
                unlockBlock(((uint32_t(tx[1]) << 16) | (uint32_t(tx[2]) << 8) | tx[3]) % model_.capacity);
                wel_ = false;
            }
            break;
        default:
            /* Set-up commands of other families (0x3A ...) change nothing
             * this model keeps. */
            break;
        }
    }

    /* --- status --- */

    bool busy() const { return op_.kind != Change::None && !op_.suspended; }

    uint32_t currentStatus() const
    {
        // Only the writable bits are stored. Busy, latch and suspend bits are worked out from op_
        // and wel_ on each read, so they cannot get out of step.
        uint32_t s = status_ & (model_.hasSr2 ? kWritableSr12 : kWritableSr1);
        if (busy())
            s |= SPI_FLASH_SR_WIP;
        if (wel_)
            s |= SPI_FLASH_SR_WEL;
        if (op_.suspended && model_.hasSr2)
            s |= op_.kind == Change::Program ? SPI_FLASH_SR_SUS2 : SPI_FLASH_SR_SUS1;
        return s;
    }

    /* A processor that has just read "busy" only spins until the next
     * event: let time run on to it (the next read sees what changed). */
    void passTimeWhileBusy()
    {
        // In real-time mode the clock runs by itself. The next event may belong to something else,
        // so several polls can be needed before this chip is done.
        if (busy() && clock().mode() != ClockMode::Real)
            clock().advanceToNextEvent();
    }

    void writeStatus(uint32_t value, bool isVolatile)
    {
        uint32_t mask = model_.hasSr2 ? kWritableSr12 : kWritableSr1;
        // The volatile form applies at once, needs no write-enable latch and leaves nvStatus_
        // alone, so a reset or power-on brings back the old value.
        if (isVolatile) {
            if (busy() || op_.suspended)
                return;
            status_ = (status_ & ~mask) | (value & mask);
            stats_.volatileStatusWrites++;
            return;
        }
        // A suspended change blocks this too, because op_ would be overwritten and its remaining
        // work lost.
        if (!wel_ || op_.kind != Change::None) {
            stats_.rejectedOps++;
            return;
        }
        op_ = Change{};
        op_.kind = Change::WriteStatus;
        // Bits outside the mask keep their value. On a two-register chip, 0x0203 written over 0
        // stores 0x0200, since the two low bits are not writable.
        op_.newStatus = (status_ & ~mask) | (value & mask);
        schedule(timing_.writeStatus);
    }

    void startSecurityWrite(uint8_t value)
    {
        if (model_.protection != Protection::IndividualLocks)
            return;
        if (!wel_ || op_.kind != Change::None) {
            stats_.rejectedOps++;
            return;
        }
        op_ = Change{};
        op_.kind = Change::WriteSecurity;
        op_.newStatus = value;
        schedule(timing_.writeStatus);
    }

    void softReset()
    {
        /* An operation under way is abandoned without effect. */
        cancelEvents();
        op_ = Change{};
        wel_ = false;
        volatileWren_ = false;
        status_ = nvStatus_;
        lockAllIfSelected();
        stats_.resets++;
    }

    /* --- protection --- */

    bool isProtected(uint32_t address, uint32_t size) const
    {
        switch (model_.protection) {
        case Protection::StatusCmp:
            return overlapsCmpProtection(address, size);
        case Protection::IndividualLocks:
            // The locks count only once the individual lock scheme is selected in the security
            // register.
            if (!(security_ & kSecurityWpsel))
                return false;
            // One locked sector anywhere in the range refuses the whole change. Programs pass a
            // page, which lies inside one sector, so they test one lock.
            for (uint32_t a = address; a < address + size; a += kSectorSize) {
                if (locks_[a / kSectorSize])
                    return true;
            }
            return false;
        default:
            return false;
        }
    }

    /* The protected range of a two-register chip with complement bit, as
     * its data sheet gives it: BP2..BP0 select a size, TB the bottom (set)
     * or top, SEC 4 KB..32 KB sectors instead of blocks; CMP protects the
     * complement. */
    void cmpProtectedRange(uint32_t *start, uint32_t *end) const
    {
        const uint32_t capacity = model_.capacity;
        // Uses the working copy, so a volatile status write changes the protection immediately.
        uint32_t sr = status_;
        uint32_t bp = (sr >> 2) & 7;
        bool tb = (sr & 0x20) != 0;
        bool sec = (sr & 0x40) != 0;
        // With SEC set, BP 1, 2 and 3 give 4, 8 and 16 KB, and 4 to 6 all give 32 KB. BP 0 and 7
        // mean nothing and everything, whatever SEC says.
        uint32_t size;
        if (bp == 0)
            size = 0;
        else if (bp == 7)
            size = capacity;
        else if (sec)
            size = bp >= 4 ? 0x8000 : kSectorSize << (bp - 1);
        else {
            // The unit is 1/64 of the chip but at least 64 KB. For 8 MB it is 128 KB, so BP 3
            // protects 512 KB. For 1 MB it is 64 KB, and BP 6 would give 2 MB, hence the cap.
            uint32_t unit = capacity / 64 > kBlockSize ? capacity / 64 : kBlockSize;
            size = unit << (bp - 1);
            if (size > capacity)
                size = capacity;
        }
        bool all = size == capacity;
        // The range is half-open. On 8 MB with BP 1, TB clear gives 0x7e0000 to 0x800000 and TB
        // set gives 0 to 0x20000.
        uint32_t lo = all || tb ? 0 : capacity - size;
        uint32_t hi = all || !tb ? capacity : size;
        if (size == 0)
            lo = hi = 0;
        // Example: 0x7e0000 to 0x800000 becomes 0 to 0x7e0000. The empty and full ranges are
        // tested first because they also start at 0 and would be taken for a bottom range.
        if (model_.hasSr2 && (sr & SPI_FLASH_SR_CMP)) {
            /* The complement of a range at one end is a range at the other. */
            if (size == 0) {
                lo = 0;
                hi = capacity;
            } else if (all) {
                lo = hi = 0;
            } else if (lo == 0) {
                lo = hi;
                hi = capacity;
            } else {
                hi = lo;
                lo = 0;
            }
        }
        *start = lo;
        *end = hi;
    }

    bool overlapsCmpProtection(uint32_t address, uint32_t size) const
    {
        uint32_t lo, hi;
        cmpProtectedRange(&lo, &hi);
        // Touching ends do not overlap, and the empty range 0 to 0 matches no address.
        return address < hi && address + size > lo;
    }

    void lockAllIfSelected()
    {
        // Run after power-on, reset and a security write: with the scheme selected, the chip comes
        // up fully locked and sectors must be unlocked again.
        if (model_.protection == Protection::IndividualLocks && (security_ & kSecurityWpsel))
            locks_.assign(locks_.size(), true);
    }

    /* The first and last 64 KB lock by 4 KB sector, the rest by 64 KB block. */
    void unlockBlock(uint32_t address)
    {
        // On an 8 MB chip, 0x2345 unlocks only the sector at 0x2000, while 0x12345 unlocks all 16
        // sectors from 0x10000.
        bool edge = address < kBlockSize || address >= model_.capacity - kBlockSize;
        uint32_t unit = edge ? kSectorSize : kBlockSize;
        uint32_t start = address & ~(unit - 1);
        for (uint32_t a = start; a < start + unit; a += kSectorSize)
            locks_[a / kSectorSize] = false;
    }

    /* --- program and erase --- */

    bool acceptChange(uint32_t address, uint32_t size, uint8_t failFlag)
    {
        // The common gate for programs and erases. An earlier change, even a suspended one, blocks
        // a new one, and this refusal drops the write-enable latch.
        if (!wel_ || op_.kind != Change::None) {
            stats_.rejectedOps++;
            wel_ = false;
            return false;
        }
        if (isProtected(address, size) || refusal_ == Refusal::Changes) {
            stats_.rejectedOps++;
            /* The chip ignores the command, so its latch stays set; a chip
             * with a security register flags the failure there instead and
             * drops the latch. */
            if (model_.protection == Protection::IndividualLocks) {
                security_ |= failFlag;
                wel_ = false;
            }
            return false;
        }
        // An accepted change clears both failure flags, so they describe the latest attempt only.
        security_ &= uint8_t(~(kSecurityProgramFail | kSecurityEraseFail));
        return true;
    }

    void startProgram(const std::vector<uint8_t> &tx)
    {
        // Three address bytes and at least one data byte are required, which also keeps op_.size
        // above 0 for the modulo in applyPartially().
        if (tx.size() < 4)
            return;
        // Addresses beyond the chip wrap: on 8 MB, 0x900000 becomes 0x100000.
        uint32_t address = ((uint32_t(tx[0]) << 16) | (uint32_t(tx[1]) << 8) | tx[2]) % model_.capacity;
        uint32_t page = address & ~(kPageSize - 1);
        // The whole page is checked, since data that runs past its end wraps to its start.
        if (!acceptChange(page, kPageSize, kSecurityProgramFail))
            return;
        op_ = Change{};
        op_.kind = Change::Program;
        op_.address = address;
        op_.size = uint32_t(tx.size() - 3);
        op_.latch.fill(0xff);
        /* The page buffer wraps: beyond 256 bytes, the last ones win. */
        for (size_t i = 3; i < tx.size(); i++)
            op_.latch[(address + (i - 3)) % kPageSize] = tx[i];
        log_.push_back({sim::flash::Operation::Program, address, op_.size});
        startChange(timing_.pageProgram);
    }

    void startErase(const std::vector<uint8_t> &tx, uint32_t size, Tick duration)
    {
        if (tx.size() < 3)
            return;
        uint32_t address = ((uint32_t(tx[0]) << 16) | (uint32_t(tx[1]) << 8) | tx[2]) % model_.capacity;
        // Any address inside the unit selects it: 0x12345 erases from 0x12000 with 4 KB and from
        // 0x10000 with 64 KB.
        address &= ~(size - 1);
        if (!acceptChange(address, size, kSecurityEraseFail))
            return;
        op_ = Change{};
        op_.kind = Change::Erase;
        op_.address = address;
        op_.size = size;
        log_.push_back({sim::flash::Operation::Erase, address, size});
        startChange(duration);
    }

    void startChange(Tick duration)
    {
        // Only accepted programs and erases get here, so refused commands and status writes are
        // not counted. The first one after arming is number 1, and the cut fires once.
        if (cutArmed_ && ++opsSinceArmed_ == cut_.op) {
            cutArmed_ = false;
            if (cut_.point == CutPoint::DuringOperation) {
                // A cut during the operation applies the torn result right away and schedules
                // nothing. For the other cut point the change runs its full time and complete()
                // cuts the power afterwards.
                applyPartially();
                op_ = Change{};
                wel_ = false;
                losePower();
                return;
            }
            op_.cutWhenDone = true;
        }
        schedule(duration);
    }

    void schedule(Tick duration)
    {
        // Also used by resume() with the remaining time, so endAt is always the end of the current
        // run.
        op_.endAt = clock().now() + duration;
        op_.event = clock().schedule(op_.endAt, [this] { complete(); });
    }

    void cancelEvents()
    {
        if (op_.event != 0)
            clock().cancel(op_.event);
        if (op_.suspendEvent != 0)
            clock().cancel(op_.suspendEvent);
        op_.event = 0;
        op_.suspendEvent = 0;
    }

    void complete()
    {
        // This event has just fired, so its handle is dropped rather than cancelled. A suspend
        // still in its latency came too late and is cancelled, or it would hit the next change.
        op_.event = 0;
        if (op_.suspendEvent != 0)
            clock().cancel(op_.suspendEvent);
        // The change is copied out and op_ freed before the effect is applied; the write-enable
        // latch ends with every completed change.
        Change done = op_;
        op_ = Change{};
        wel_ = false;
        switch (done.kind) {
        case Change::Program:
            applyProgram(done, kPageSize, 0);
            break;
        case Change::Erase:
            applyErase(done, done.size, false);
            break;
        case Change::WriteStatus:
            nvStatus_ = status_ = done.newStatus;
            stats_.statusWrites++;
            break;
        case Change::WriteSecurity:
            security_ = uint8_t(done.newStatus);
            lockAllIfSelected();
            break;
        default:
            break;
        }
        // Last, so that the finished change is in the image when the power goes.
        if (done.cutWhenDone)
            losePower();
    }

    /* Programs the first `full` bytes of the page (in page order from the
     * start address); byte `full` gets the bits of `partialMask` only. */
    void applyProgram(const Change &op, uint32_t full, uint8_t partialMask)
    {
        uint32_t page = op.address & ~(kPageSize - 1);
        uint32_t start = op.address % kPageSize;
        uint32_t count = op.size < kPageSize ? op.size : kPageSize;
        uint8_t *image = image_.data();
        // Runs one byte past `full` to reach the partly programmed one. A complete program passes
        // 256, which i never reaches, so its mask of 0 is not used.
        for (uint32_t i = 0; i < count && i <= full; i++) {
            uint32_t a = page + (start + i) % kPageSize;
            // Programming only clears bits: 0xf0 in the cell and 0x3c in the latch leave 0x30. For
            // the partial byte, latch 0x0f with mask 0x3c becomes 0xcf, so just bits 4 and 5 are
            // cleared.
            uint8_t latch = op.latch[(start + i) % kPageSize];
            if (i < full)
                image[a] &= latch;
            else
                image[a] &= uint8_t(latch | ~partialMask);
        }
        refreshWindow(page, kPageSize);
        // The partly programmed byte is not counted.
        uint32_t programmed = full < count ? full : count;
        stats_.pagePrograms++;
        stats_.bytesProgrammed += programmed;
        wear_[page / kSectorSize].bytesProgrammed += programmed;
    }

    void applyErase(const Change &op, uint32_t erased, bool scrambleRest)
    {
        uint8_t *image = image_.data();
        // A complete erase passes the full size. After a cut, the bytes behind `erased` get random
        // values or, without scrambling, keep their old contents.
        memset(image + op.address, 0xff, erased);
        if (scrambleRest) {
            for (uint32_t i = erased; i < op.size; i++)
                image[op.address + i] = uint8_t(xorshift(rng_));
        }
        refreshWindow(op.address, op.size);
        if (op.size == kSectorSize)
            stats_.erases4k++;
        else if (op.size == 0x8000)
            stats_.erases32k++;
        else
            stats_.erases64k++;
        // Every 4 KB sector in the range is charged one erase, so a 32 KB erase adds one to eight
        // sectors. An erase torn by a power cut counts like a full one.
        for (uint32_t s = op.address / kSectorSize; s < (op.address + op.size) / kSectorSize; s++)
            wear_[s].erases++;
    }

    void applyPartially()
    {
        uint32_t size = op_.kind == Change::Program ? (op_.size < kPageSize ? op_.size : kPageSize) : op_.size;
        // The remainder is 0 to size - 1, so a cut change is never complete: a 4 KB erase stops
        // after at most 4095 bytes.
        uint32_t done = xorshift(rng_) % size;
        if (op_.kind == Change::Program)
            applyProgram(op_, done, uint8_t(xorshift(rng_)));
        else
            applyErase(op_, done, cut_.scrambleRest);
    }

    void losePower()
    {
        cutHappened_ = true;
        // Only a file image has something to write back; host memory stays as it is.
        if (image_.isOpen() && !path_.empty())
            msync(image_.data(), image_.size(), MS_ASYNC);
        kernel::requestStop(kernel::StopReason::PowerOff);
    }

    /* --- suspend --- */

    void suspend()
    {
        // Only a running program or erase can be suspended. Status and security writes, an idle
        // chip and a repeated suspend ignore the command.
        if (!busy() || op_.suspendPending ||
            (op_.kind != Change::Program && op_.kind != Change::Erase))
            return;
        op_.suspendPending = true;
        op_.suspendEvent = clock().schedule(clock().now() + timing_.suspend, [this] {
            op_.suspendEvent = 0;
            op_.suspendPending = false;
            if (op_.kind == Change::None || op_.event == 0)
                return;
            clock().cancel(op_.event);
            op_.event = 0;
            Tick now = clock().now();
            // A change due at tick 1000 and suspended at 400 keeps 600; resumed at 5000, it ends
            // at 5600.
            op_.remaining = op_.endAt > now ? op_.endAt - now : 0;
            op_.suspended = true;
            stats_.suspends++;
        });
    }

    void resume()
    {
        // A resume sent during the suspend latency does nothing, because `suspended` is set only
        // when that latency has passed.
        if (!op_.suspended)
            return;
        op_.suspended = false;
        stats_.resumes++;
        schedule(op_.remaining);
    }

    /* --- image and window --- */

    void ensureImage()
    {
        // The image is opened on first need, so a path set earlier is used here. With no chip
        // there is no size to open it with.
        if (model_.capacity == 0)
            modelFault("no chip fitted");
        if (!image_.isOpen()) {
            image_.open(path_, model_.capacity);
            windowInSync_ = false;
        }
    }

    void mapWindow()
    {
        if (windowMapped_)
            return;
        if (windowBase_ == CONFIG_NOR_PHY_ADDRESS) {
            windowMapped_ = true; /* the chip's memory map provides it */
            return;
        }
        void *want = reinterpret_cast<void *>(uintptr_t(windowBase_));
        // The window must sit at exactly this address because firmware reads flash through plain
        // pointers. MAP_FIXED_NOREPLACE fails if something is already mapped there, instead of
        // replacing it.
        void *got =
            mmap(want, windowSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got != want)
            modelFault("cannot map the external flash window");
        windowMapped_ = true;
    }

    /* The window shows the image; beyond the capacity it reads erased. */
    void refreshWindow(uint32_t offset, uint32_t size)
    {
        // Changes made before the window is mapped are not lost: powerOn() copies the whole image
        // while windowInSync_ is false.
        if (!windowMapped_ || !image_.isOpen())
            return;
        auto *window = reinterpret_cast<uint8_t *>(uintptr_t(windowBase_));
        uint32_t end = offset + size > windowSize_ ? windowSize_ : offset + size;
        for (uint32_t a = offset; a < end;) {
            // With a 4 MB chip in an 8 MB window, a full refresh takes two passes: 4 MB copied,
            // then 4 MB of 0xff.
            if (a < model_.capacity) {
                uint32_t n = (end < model_.capacity ? end : model_.capacity) - a;
                memcpy(window + a, image_.data() + a, n);
                a += n;
            } else {
                memset(window + a, 0xff, end - a);
                a = end;
            }
        }
    }

    /* A pad set carries the bus when all its pads have the bus's select. */
    static bool padsSelect(uint32_t firstPad, uint32_t select)
    {
        for (uint32_t pad = firstPad; pad < firstPad + HAL_SPI6_PAD_COUNT; pad++) {
            // Pads are numbered from 1, so pad 1 has the register at offset 0. A single pad routed
            // elsewhere disconnects the set.
            if ((iomux::reg(REG_IOMUX_BASE + 4 * (pad - 1)) & IOMUX_PAD_SEL_MASK) != select)
                return false;
        }
        return true;
    }

    /* The external chip hears nothing until its bus clock runs and its pads
     * are routed (the second pad set also needs the LCD supply it sits on). */
    bool busConnected() const
    {
        if (id_ == Chip::Internal)
            return true;
        if (clkDiv_ == 0)
            return false;
        if (padsSelect(HAL_SPI6_PORT0_FIRST_PAD, HAL_SPI6_PORT0_SELECT))
            return true;
        // A clear bit in the power-down register means the supply is on; its configuration must
        // also equal PMIC_LDO_LCD_CFG_BOOT.
        const bool lcdSupplyOn = (pmicRegister(PMIC_LDO_PD_CTRL0) & (1u << kLcdSupplyDomain)) == 0 &&
                                 pmicRegister(PMIC_LDO_LCD_CFG) == PMIC_LDO_LCD_CFG_BOOT;
        return lcdSupplyOn && padsSelect(HAL_SPI6_PORT1_FIRST_PAD, HAL_SPI6_PORT1_SELECT);
    }

    static constexpr unsigned kLcdSupplyDomain = 2;

    const Chip id_;
    const uint32_t regBase_;
    const uint32_t windowBase_;
    const uint32_t windowSize_;
    bool windowMapped_ = false;
    // False when the image was closed, opened or exchanged since the last full copy. Smaller
    // changes are copied range by range and leave it true.
    bool windowInSync_ = false;

    std::vector<uint8_t> tx_;
    std::vector<uint8_t> rx_;
    // Index of the next unread byte; consumed bytes stay in rx_ until the next transaction or a
    // FIFO clear.
    size_t rxPos_ = 0;

    ChipModel model_;
    Timing timing_;
    std::string path_;
    Image image_;
    // The non-volatile copy and the working copy. Protection and status reads use status_; a
    // non-volatile write sets both.
    uint32_t nvStatus_ = 0;
    uint32_t status_ = 0;
    uint32_t clkDiv_ = 0;
    uint8_t security_ = 0;
    bool wel_ = false;
    Refusal refusal_ = Refusal::None;
    bool volatileWren_ = false;
    bool resetEnabled_ = false;
    std::vector<bool> locks_;
    Change op_;

    PowerCut cut_;
    bool cutArmed_ = false;
    bool cutHappened_ = false;
    uint64_t opsSinceArmed_ = 0;
    // Random state for torn operations, set from the seed when a cut is armed.
    uint32_t rng_ = 1;

    Stats stats_;
    std::vector<SectorWear> wear_;
    std::vector<sim::flash::Operation> log_;
};

FlashChip &chipOf(Chip chip)
{
    static FlashChip *chips[2] = {nullptr, nullptr};
    // Both chips are created on first use and never deleted. Only the internal one is given a
    // model here; the external one is set up through fit().
    if (chips[0] == nullptr) {
        HostAllocScope host;
        chips[0] = new FlashChip(Chip::Internal, REG_SPI_FLASH1_BASE, CONFIG_NOR_PHY_ADDRESS, CONFIG_NOR_WINDOW_SIZE);
        chips[1] = new FlashChip(Chip::External, REG_SPI_FLASH2_BASE, CONFIG_NOR_EXT_PHY_ADDRESS,
                                 CONFIG_NOR_EXT_WINDOW_SIZE);
        chips[0]->fit(defaultInternalChip());
    }
    return *chips[chip == Chip::Internal ? 0 : 1];
}

void powerOnFlash()
{
    for (Chip chip : {Chip::Internal, Chip::External}) {
        FlashChip &c = chipOf(chip);
        // The registers are attached to the bus again at each power-on, before the chip's own
        // state is reset.
        busAttach(c.regBase(), REG_SPI_FLASH_BLOCK_SIZE, &c);
        c.powerOn();
    }
}

struct Registration {
    // The constructor runs during static initialisation, so the hook is in place without a call
    // from elsewhere.
    Registration() { chipAddPowerOnHook(powerOnFlash); }
} gRegistration;

/* Every control runs under the chip lock and allocates on the host. */
template <typename F>
auto locked(F f)
{
    // The plain auto return type yields a value, so models and statistics are copied while the
    // lock is held and no reference into a chip escapes.
    HostAllocScope host;
    std::lock_guard<ChipLock> lock(chipLock());
    return f();
}

} // namespace

ChipModel defaultInternalChip()
{
    ChipModel m;
    // Sent low byte first, so the firmware receives c8, 60, 17.
    m.jedecId = 0x1760c8;
    m.capacity = 8u << 20;
    m.hasSr2 = true;
    m.protection = Protection::StatusCmp;
    return m;
}

void fit(Chip chip, const ChipModel &model)
{
    locked([&] { chipOf(chip).fit(model); });
}

void unfit(Chip chip)
{
    // Goes through the normal fitting path, so the status and security registers, a set refusal
    // and the wear tables are reset as well.
    locked([&] { chipOf(chip).fit(ChipModel{}); });
}

ChipModel fitted(Chip chip)
{
    return locked([&] { return chipOf(chip).model(); });
}

void setImagePath(Chip chip, const std::string &path)
{
    locked([&] { chipOf(chip).setImagePath(path); });
}

void closeImage(Chip chip)
{
    locked([&] { chipOf(chip).closeImage(); });
}

void setRefusal(Chip chip, Refusal refusal)
{
    locked([&] { chipOf(chip).setRefusal(refusal); });
}

void setTiming(Chip chip, const Timing &timing)
{
    // Affects changes started from now on; one already scheduled keeps its end time.
    locked([&] { chipOf(chip).setTiming(timing); });
}

void readImage(Chip chip, uint32_t offset, void *data, size_t size)
{
    locked([&] { chipOf(chip).readImage(offset, data, size); });
}

void writeImage(Chip chip, uint32_t offset, const void *data, size_t size)
{
    locked([&] { chipOf(chip).writeImage(offset, data, size); });
}

void fillImage(Chip chip, uint8_t value)
{
    locked([&] { chipOf(chip).fillImage(value); });
}

void armPowerCut(Chip chip, const PowerCut &cut)
{
    locked([&] { chipOf(chip).armPowerCut(cut); });
}

void disarmPowerCut(Chip chip)
{
    locked([&] { chipOf(chip).disarmPowerCut(); });
}

bool powerCutHappened(Chip chip)
{
    return locked([&] { return chipOf(chip).powerCutHappened(); });
}

Stats stats(Chip chip)
{
    return locked([&] { return chipOf(chip).stats(); });
}

void resetStats(Chip chip)
{
    locked([&] { chipOf(chip).resetStats(); });
}

uint32_t sectorEraseCount(Chip chip, uint32_t sector)
{
    return locked([&] { return chipOf(chip).sectorEraseCount(sector); });
}

uint64_t sectorBytesProgrammed(Chip chip, uint32_t sector)
{
    return locked([&] { return chipOf(chip).sectorBytesProgrammed(sector); });
}

std::vector<Operation> takeOperationLog(Chip chip)
{
    return locked([&] { return chipOf(chip).takeLog(); });
}

uint32_t statusRegister(Chip chip)
{
    // Unlike a status read by the firmware, this does not let time run on while the chip is busy.
    return locked([&] { return chipOf(chip).statusRegister(); });
}

bool operationInProgress(Chip chip)
{
    // Also true for a suspended change, when the busy bit in the status register is clear.
    return locked([&] { return chipOf(chip).operationInProgress(); });
}

} // namespace sim::flash
