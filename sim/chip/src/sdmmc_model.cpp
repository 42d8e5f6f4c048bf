/* Model of the SD/MMC host controllers and their cards; see sim_sdmmc.h and
 * hal_sdmmc.h. */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <mutex>

#include "hal_sdmmc.h"
#include "sim_chip.h"
#include "sim_dma.h"
#include "sim_sdmmc.h"

namespace sim::sdmmc {

namespace {

constexpr uint32_t kBlock = 512;

/* Card states as the R1 status shows them (bits 12..9). */
enum State : uint32_t { Idle = 0, Ready = 1, Ident = 2, Stby = 3, Tran = 4, Data = 5, Rcv = 6 };

constexpr uint32_t kReadyForData = 1u << 8;
constexpr uint32_t kAppCmd = 1u << 5;
constexpr uint32_t kOutOfRange = 1u << 31;
constexpr uint32_t kAddressError = 1u << 30;
constexpr uint32_t kIllegalCommand = 1u << 22;

using Reg128 = std::array<uint32_t, 4>; /* [3] holds bits 127..96 */

// Works bit by bit so that a field may cross a word boundary: a 32-bit value at bit 24 puts its
// low 8 bits at the top of r[0] and the other 24 at the bottom of r[1]. The width may be at most
// 32 and the field must end within bit 127.
void setBits(Reg128 &r, unsigned lsb, unsigned width, uint32_t value)
{
    for (unsigned i = 0; i < width; i++) {
        unsigned bit = lsb + i;
        uint32_t mask = 1u << (bit % 32);
        if ((value >> i) & 1u)
            r[bit / 32] |= mask;
        else
            r[bit / 32] &= ~mask;
    }
}

/* Text in consecutive bytes from bit `lsb` + 8 * (length - 1) down. */
void setAscii(Reg128 &r, unsigned lsb, const char *text)
{
    size_t n = strlen(text);
    // The first character gets the highest byte: "SIMCD" at bit 64 puts S in bits 103..96 and D in
    // bits 71..64.
    for (size_t i = 0; i < n; i++)
        setBits(r, unsigned(lsb + 8 * (n - 1 - i)), 8, uint8_t(text[i]));
}

/* CRC7 (x^7 + x^3 + 1) over bits 127..8, as the card sends it. */
uint32_t crc7(const Reg128 &r)
{
    uint8_t crc = 0;
    for (int bit = 127; bit >= 8; bit--) {
        const unsigned in = (r[bit / 32] >> (bit % 32)) & 1u;
        const unsigned top = (crc >> 6) & 1u;
        crc = uint8_t((crc << 1) & 0x7F);
        // The x^7 term has already gone with the 0x7F mask, so 0x09 adds just x^3 + 1.
        if (in ^ top)
            crc ^= 0x09;
    }
    return crc;
}

// A card backed by an image file, whose descriptor it owns. command() moves the card through its
// identification states and builds responses; the data itself goes through readBlocks() and
// writeBlock(), which HostModel calls after a command was accepted. It has no lock of its own.
class Card {
public:
    ~Card() { close(); }

    bool open(CardKind kind, const std::string &path)
    {
        // The old card goes first, so a failed open leaves no card fitted.
        close();
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0)
            return false;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            ::close(fd);
            return false;
        }
        uint64_t blocks = uint64_t(st.st_size) / kBlock;
        // The capacity is rounded down to a step that csd() can express, since it stores blocks /
        // step - 1. A file of 5000 blocks becomes 4608 on a standard card and 4096 on the other
        // kinds.
        uint64_t step = kind == CardKind::SdStandard ? 512 : 1024;
        blocks -= blocks % step;
        // The standard card's size field has 12 bits, which allows at most 4096 steps of 512
        // blocks. An image too small for one step is refused too, as the field would wrap below
        // zero.
        if (blocks == 0 || (kind == CardKind::SdStandard && blocks > 4096 * 512)) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        kind_ = kind;
        blocks_ = blocks;
        // Must follow the assignment of blocks_, which powerOff() copies into EXT_CSD.
        powerOff();
        return true;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        kind_ = CardKind::None;
    }

    // A card that died in writeBlock() stays absent until setCutAfter() clears dead_; a power
    // cycle of the rail does not bring it back.
    bool present() const { return kind_ != CardKind::None && !dead_; }
    bool isSd() const { return kind_ == CardKind::SdHighCapacity || kind_ == CardKind::SdStandard; }
    bool blockAddressed() const { return kind_ != CardKind::SdStandard; }
    uint64_t blocks() const { return blocks_; }

    void powerOff()
    {
        state_ = Idle;
        appCmd_ = false;
        rca_ = 0;
        opCondCalls_ = 0;
        highCapacityRequested_ = false;
        extCsd_.fill(0);
        extCsd_[162] = 0; /* RST_n_FUNCTION */
        extCsd_[185] = 0; /* HS_TIMING */
        extCsd_[183] = 0; /* BUS_WIDTH */
        uint32_t sec = uint32_t(blocks_);
        // The sector count is stored low byte first: 66560 blocks (0x00010400) give 0x00, 0x04,
        // 0x01, 0x00 in bytes 212 to 215.
        for (int i = 0; i < 4; i++)
            extCsd_[212 + i] = uint8_t(sec >> (8 * i));
    }

    /* The response of command `index` with `arg`; false: no response. */
    bool command(uint32_t index, uint32_t arg, Reg128 &resp, bool &r2)
    {
        r2 = false;
        resp.fill(0);
        // The application prefix lasts for one command: it is taken and cleared here, and case 55
        // sets it again for the next.
        bool app = appCmd_;
        appCmd_ = false;
        // Built before the switch, so it shows the state in which the command arrived. Selecting a
        // card in stand-by answers 3 << 9 | 0x100 = 0x700, although the card is in Tran
        // afterwards.
        uint32_t status = (uint32_t(state_) << 9) | kReadyForData;
        switch (index) {
        case 0:
            state_ = Idle;
            rca_ = 0;
            opCondCalls_ = 0;
            return false;
        case 1:
            if (isSd() || state_ != Idle)
                return false;
            // The first call reports a card that is still busy and the second one that is ready,
            // so the host has to poll. An eMMC answers 0x00FF8000, then 0xC0FF8000, and just the
            // second moves it to Ready.
            resp[0] = ocr(++opCondCalls_ > 1);
            if (resp[0] & 0x80000000u)
                state_ = Ready;
            return true;
        case 2:
            if (state_ != Ready)
                return false;
            state_ = Ident;
            resp = cid();
            r2 = true;
            return true;
        case 3:
            if (state_ != Ident)
                return false;
            if (isSd()) {
                rca_ = 0x1234;
                // An SD card picks its own address and reports it in the upper half, here
                // 0x12340500. An eMMC device takes the address from the argument instead.
                resp[0] = (rca_ << 16) | (uint32_t(Ident) << 9) | kReadyForData;
            } else {
                rca_ = arg >> 16;
                resp[0] = status;
            }
            state_ = Stby;
            return true;
        case 6:
            if (app && isSd()) { /* ACMD6: bus width */
                if (state_ != Tran)
                    return false;
                busWidth_ = (arg & 3) == 2 ? 4 : 1;
                resp[0] = status | kAppCmd;
                return true;
            }
            if (!isSd() && state_ == Tran) { /* SWITCH: write one EXT_CSD byte */
                uint32_t at = (arg >> 16) & 0xFF, value = (arg >> 8) & 0xFF;
                // Access mode 3 writes a byte. Argument 0x03B70200 puts 2 in byte 183, which
                // selects the 8-bit bus. Other modes change nothing but still get the normal
                // status.
                if (((arg >> 24) & 3) == 3 && at < 512 && at != 212) {
                    extCsd_[at] = uint8_t(value);
                    if (at == 183)
                        busWidth_ = value == 1 ? 4 : value == 2 ? 8 : 1;
                }
                resp[0] = status;
                return true;
            }
            return false;
        case 7:
            if ((arg >> 16) == rca_ && state_ == Stby) {
                resp[0] = status;
                state_ = Tran;
                return true;
            }
            // Selecting another address puts this card back to stand-by, and it gives no response
            // to that command.
            if ((arg >> 16) != rca_ && state_ == Tran)
                state_ = Stby;
            return false;
        case 8:
            if (isSd()) {
                if (state_ != Idle)
                    return false;
                // Echoes the check pattern and voltage bits, so 0x1AA comes back as 0x1AA. The
                // same index on an eMMC device asks for EXT_CSD.
                resp[0] = arg & 0xFFF;
                return true;
            }
            if (state_ != Tran)
                return false;
            resp[0] = status;
            return true; /* the data phase sends EXT_CSD */
        case 9:
            if (state_ != Stby || (arg >> 16) != rca_)
                return false;
            resp = csd();
            r2 = true;
            return true;
        case 12:
            resp[0] = status;
            state_ = Tran;
            return true;
        case 13:
            // Relies on the numeric order of State: the states below Stby belong to a card that
            // has no address yet.
            if ((arg >> 16) != rca_ || state_ < Stby)
                return false;
            resp[0] = status | (app ? kAppCmd : 0);
            return true;
        case 16:
            resp[0] = status | (arg != kBlock ? kIllegalCommand : 0);
            return state_ == Tran;
        case 17: case 18: case 24: case 25: case 23:
            // Just the state is checked here. The address is checked by firstBlock() when
            // HostModel starts the data phase, which then adds the error bit to the stored
            // response.
            if (state_ != Tran)
                return false;
            resp[0] = status | (app ? kAppCmd : 0);
            return true;
        case 41:
            if (!app || !isSd() || state_ != Idle)
                return false;
            // The request is remembered across calls, so it may come with any ACMD41 up to the one
            // that reports ready. ocr() then sets bit 30 for a high-capacity card; a standard card
            // never sets it.
            if (arg & 0x40000000u)
                highCapacityRequested_ = true;
            resp[0] = ocr(++opCondCalls_ > 1);
            if (resp[0] & 0x80000000u)
                state_ = Ready;
            return true;
        case 55:
            appCmd_ = true;
            resp[0] = status | kAppCmd;
            return true;
        default:
            return false;
        }
    }

    /* Where a data command's block `nr`-addressed transfer starts, or -1
     * when it is out of range. */
    int64_t firstBlock(uint32_t arg, uint32_t count) const
    {
        // A standard card is addressed in bytes, the others in blocks: argument 1024 means block 2
        // on the former and block 1024 on the latter. A byte address such as 1000, which is not a
        // multiple of 512, is rejected.
        uint64_t first = blockAddressed() ? arg : arg / kBlock;
        if (!blockAddressed() && arg % kBlock != 0)
            return -1;
        if (first + count > blocks_)
            return -1;
        return int64_t(first);
    }

    bool readBlocks(uint64_t first, uint32_t count, std::deque<uint8_t> &out)
    {
        std::vector<uint8_t> buf(size_t(count) * kBlock);
        // The whole transfer is read in one go, and a short read counts as a failure that leaves
        // the output queue unchanged.
        if (pread(fd_, buf.data(), buf.size(), off_t(first * kBlock)) != ssize_t(buf.size()))
            return false;
        out.insert(out.end(), buf.begin(), buf.end());
        return true;
    }

    bool writeBlock(uint64_t nr, const uint8_t *data)
    {
        // A negative count means no cut. With a count of 2, two blocks reach the file; the third
        // is refused and marks the card dead, so later commands go unanswered.
        if (cutAfter_ == 0) {
            dead_ = true;
            return false;
        }
        if (cutAfter_ > 0)
            cutAfter_--;
        return pwrite(fd_, data, kBlock, off_t(nr * kBlock)) == ssize_t(kBlock);
    }

    const std::array<uint8_t, 512> &extCsd() const { return extCsd_; }
    uint32_t busWidth() const { return busWidth_; }
    void setCutAfter(long blocks) { cutAfter_ = blocks; dead_ = false; }

private:
    uint32_t ocr(bool ready) const
    {
        uint32_t v = 0x00FF8000u;
        if (!ready)
            return v;
        v |= 0x80000000u;
        if (kind_ == CardKind::Emmc || (kind_ == CardKind::SdHighCapacity && highCapacityRequested_))
            v |= 0x40000000u;
        return v;
    }

    /* The card identification register: an SD card's layout (manufacturer,
     * OEM "SM", product "SIMCD", revision 1.0, serial number, made in
     * January 2024) or an eMMC device's ("SIMEMC", made in January 2024 in
     * the 1997-based count), ending in its CRC7 and the stop bit. */
    Reg128 cid() const
    {
        Reg128 r{};
        if (isSd()) {
            setBits(r, 120, 8, 0x1D);
            setBits(r, 104, 16, 'S' << 8 | 'M');
            setAscii(r, 64, "SIMCD");
            setBits(r, 56, 8, 0x10);
            setBits(r, 24, 32, serial_);
            setBits(r, 8, 12, (2024 - 2000) << 4 | 1);
        } else {
            setBits(r, 120, 8, 0x15);
            setBits(r, 112, 2, 1); /* BGA */
            setBits(r, 104, 8, 0);
            setAscii(r, 56, "SIMEMC");
            setBits(r, 48, 8, 0x10);
            setBits(r, 16, 32, serial_);
            // The month is in the upper four bits and the year in the lower four, so January 2024
            // gives 1 << 4 | 11 = 0x1B.
            setBits(r, 8, 8, 1 << 4 | (2024 - 2013) % 16);
        }
        // The checksum has to come after all the other fields, as it covers bits 127..8.
        setBits(r, 1, 7, crc7(r));
        setBits(r, 0, 1, 1);
        return r;
    }

public:
    void setSerial(uint32_t serial) { serial_ = serial; }
    uint32_t serial() const { return serial_; }

    /* The 16 bytes of the register, most significant first. */
    std::array<uint8_t, 16> cidBytes() const
    {
        Reg128 r = cid();
        std::array<uint8_t, 16> b{};
        // Byte 0 is bits 127..120, the top of r[3], and byte 15 is the low byte of r[0] with the
        // CRC and the stop bit.
        for (int i = 0; i < 16; i++)
            b[i] = uint8_t(r[3 - i / 4] >> (24 - 8 * (i % 4)));
        return b;
    }

private:
    Reg128 csd() const
    {
        Reg128 r{};
        setBits(r, 96, 8, 0x32); /* TRAN_SPEED: 25 MHz */
        setBits(r, 80, 4, 9);    /* READ_BL_LEN: 512 */
        if (kind_ == CardKind::SdHighCapacity) {
            setBits(r, 126, 2, 1);
            // Size in units of 1024 blocks, less one: 66560 blocks are stored as 64.
            setBits(r, 48, 22, uint32_t(blocks_ / 1024 - 1));
        } else if (kind_ == CardKind::SdStandard) {
            // With the multiplier field at 7, one unit stands for 512 blocks, so 4608 blocks are
            // stored as 8.
            setBits(r, 62, 12, uint32_t(blocks_ / 512 - 1));
            setBits(r, 47, 3, 7);
        } else {
            setBits(r, 126, 2, 3);
            // The size field is held at its maximum; the real block count of an eMMC device is in
            // EXT_CSD from byte 212.
            setBits(r, 62, 12, 0xFFF);
            setBits(r, 47, 3, 7);
        }
        setBits(r, 0, 1, 1);
        return r;
    }

    int fd_ = -1;
    uint32_t serial_ = 0x00C0FFEE;
    CardKind kind_ = CardKind::None;
    uint64_t blocks_ = 0;
    State state_ = Idle;
    bool appCmd_ = false;
    bool highCapacityRequested_ = false;
    uint32_t rca_ = 0;
    unsigned opCondCalls_ = 0;
    uint32_t busWidth_ = 1;
    std::array<uint8_t, 512> extCsd_{};
    long cutAfter_ = -1;
    bool dead_ = false;
};

// One host controller, seen by software as registers and by the DMA as a peripheral. A write with
// the send bit runs the command at once in send(), and startData() prepares a data phase. Bytes
// then pass through rx_ and tx_ as the DMA calls produce() and consume(), and transferDone()
// reports the end through the status and the interrupt.
class HostModel : public Device, public ifc::Peripheral {
public:
    HostModel(unsigned slot, unsigned irq, unsigned txLine) : slot_(slot), irq_(irq), txLine_(txLine) {}

    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00: return ctrl_;
        case 0x04: return cmdIndex_;
        case 0x08: return cmdArg_;
        case 0x0c: return config_;
        case 0x10: return status_;
        case 0x14: return mclkAdjust_;
        case 0x18: return divider_;
        case 0x1c: return blockCnt_;
        case 0x20: return blockSize_;
        case 0x24: return dataWidth_;
        case 0x28: return intMask_;
        case 0x2c: return intCause_;
        case 0x34: return railMv_;
        case 0x38: return padDrive_;
        case 0x3c: return pullUp_;
        case 0x40: case 0x44: case 0x48: case 0x4c: return resp_[(offset - 0x40) / 4];
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00:
            ctrl_ = value & SDMMC_CTRL_CLK_EN;
            // A soft reset drops queued data and the status but leaves the card's state and
            // pending interrupt causes as they are.
            if (value & SDMMC_CTRL_SOFT_RST)
                resetTransfer();
            break;
        case 0x04: cmdIndex_ = value & 0x3F; break;
        case 0x08: cmdArg_ = value; break;
        case 0x0c:
            // The send bit is not stored, so it reads back as 0. With the clock off the command is
            // dropped and status_ keeps its old value.
            config_ = value & ~SDMMC_CFG_SEND;
            if ((value & SDMMC_CFG_SEND) && (ctrl_ & SDMMC_CTRL_CLK_EN))
                send();
            break;
        case 0x14: mclkAdjust_ = value; break;
        case 0x18:
            divider_ = value & 0xFF;
            // Divider 0 gives half the source clock and 1 gives a quarter.
            stats_.clockHz = SDMMC_CLK_SOURCE_HZ / (2 * (divider_ + 1));
            break;
        case 0x1c: blockCnt_ = value & 0x3FFF; break;
        case 0x20: blockSize_ = value & 0xFFF; break;
        case 0x24: dataWidth_ = value & 7; break;
        case 0x28: intMask_ = value; updateLine(); break;
        // Causes are cleared by writing ones here and read at 0x2c.
        case 0x30: intCause_ &= ~value; updateLine(); break;
        case 0x34:
            // Just the step from a nonzero voltage to 0 resets the card; changing from one voltage
            // to another keeps its state.
            if (value == 0 && railMv_ != 0)
                card_.powerOff();
            railMv_ = value;
            stats_.railMv = value;
            break;
        case 0x38: padDrive_ = value; break;
        case 0x3c: pullUp_ = value & 0x1F; break;
        default: break;
        }
    }

    void reset() override
    {
        ctrl_ = cmdIndex_ = cmdArg_ = config_ = status_ = mclkAdjust_ = divider_ = 0;
        blockCnt_ = blockSize_ = dataWidth_ = intMask_ = intCause_ = railMv_ = padDrive_ = pullUp_ = 0;
        resp_.fill(0);
        // The card stays fitted over a power-on and loses just its volatile state.
        card_.powerOff();
        resetTransfer();
        stats_ = Stats{};
        updateLine();
    }

    /* Transmit channel: bytes for the card. */
    void consume(const uint8_t *bytes, size_t size) override
    {
        // Bytes may arrive before the write command does; they wait in tx_ until startData() sets
        // writeLeft_.
        tx_.insert(tx_.end(), bytes, bytes + size);
        drainWrites();
    }

    /* Receive channel: the card's bytes of the running read. */
    size_t produce(uint8_t *bytes, size_t size) override
    {
        size_t n = size < rx_.size() ? size : rx_.size();
        for (size_t i = 0; i < n; i++) {
            bytes[i] = rx_.front();
            rx_.pop_front();
        }
        // A read is over when the DMA has taken its last byte, not when the data was queued. A
        // call that finds the queue empty does not complete anything.
        if (n != 0 && rx_.empty() && reading_) {
            reading_ = false;
            transferDone(0);
        }
        return n;
    }

    bool insert(CardKind kind, const std::string &path) { return card_.open(kind, path); }
    void remove() { card_.close(); }
    Card &card() { return card_; }
    void cutAfter(long blocks) { card_.setCutAfter(blocks); }
    Stats stats() const
    {
        Stats s = stats_;
        s.busWidth = card_.busWidth();
        return s;
    }
    unsigned txLine() const { return txLine_; }

private:
    // Below 1700 mV the card counts as absent: it answers at 1800 and is silent at 1200.
    bool cardPowered() const { return railMv_ >= 1700 && card_.present(); }

    void send()
    {
        // Starts afresh with each command, so the bits of the previous command and transfer are
        // lost. A command is done even when its response times out.
        status_ = SDMMC_STA_CMD_DONE;
        Reg128 resp{};
        bool r2 = false;
        // An unpowered card never sees the command, so its state does not move.
        bool answered = cardPowered() && card_.command(cmdIndex_, cmdArg_, resp, r2);
        if (cmdIndex_ == 0)
            stats_.resets++;
        // The data phase comes after this check, so a data command must ask for a response as
        // well.
        if (!(config_ & SDMMC_CFG_RSP_EN))
            return;
        if (!answered) {
            status_ |= SDMMC_STA_RSP_TIMEOUT;
            return;
        }
        status_ |= SDMMC_STA_RSP_DONE;
        // Each word takes its top bit from the next one: register bit 32, which is bit 0 of
        // resp[1], ends up as bit 31 of resp_[0].
        if (r2) {
            /* register bits 127..1 as one number: the end bit is dropped */
            for (int i = 0; i < 4; i++)
                resp_[i] = (resp[i] >> 1) | (i < 3 ? resp[i + 1] << 31 : 0);
        } else {
            resp_ = {resp[0], 0, 0, 0};
        }
        if (config_ & SDMMC_CFG_DATA)
            startData();
    }

    void startData()
    {
        uint32_t count = (config_ & SDMMC_CFG_MULTI) ? blockCnt_ : 1;
        // Recorded before the range checks, so transfers that fail are listed too.
        stats_.transferBlocks.push_back(count);
        if (cmdIndex_ == 8) { /* eMMC EXT_CSD */
            rx_.insert(rx_.end(), card_.extCsd().begin(), card_.extCsd().end());
            reading_ = true;
            status_ |= SDMMC_STA_DATA_BUSY;
            ifc::kick(ifc::Manager::Application);
            return;
        }
        int64_t first = card_.firstBlock(cmdArg_, count);
        // The response has already been stored, so the error is added to it afterwards. A block
        // size other than 512 is reported as an address error, and both cases end as a data
        // timeout.
        if (first < 0 || blockSize_ != kBlock) {
            resp_[0] |= first < 0 ? kOutOfRange : kAddressError;
            transferDone(SDMMC_STA_DATA_TIMEOUT);
            return;
        }
        status_ |= SDMMC_STA_DATA_BUSY;
        if (config_ & SDMMC_CFG_WRITE) {
            writeNext_ = uint64_t(first);
            writeLeft_ = count;
            // Data the DMA delivered ahead of the command is written now, since no further
            // consume() call may come for it.
            drainWrites();
        } else {
            if (!card_.readBlocks(uint64_t(first), count, rx_)) {
                transferDone(SDMMC_STA_DATA_CRC_ERR);
                return;
            }
            // Set before the kick, so that produce() finds the read marked as running and can
            // complete it.
            reading_ = true;
            ifc::kick(ifc::Manager::Application);
        }
    }

    void drainWrites()
    {
        // Writes whole blocks and leaves the rest queued: 700 bytes with two blocks to go write
        // 512 and keep 188 for the next consume().
        while (writeLeft_ != 0 && tx_.size() >= kBlock) {
            uint8_t block[kBlock];
            for (uint32_t i = 0; i < kBlock; i++) {
                block[i] = tx_.front();
                tx_.pop_front();
            }
            if (!card_.writeBlock(writeNext_, block)) {
                // A failed block ends the whole transfer; the queued bytes are dropped so that
                // they do not run into the next write.
                writeLeft_ = 0;
                tx_.clear();
                transferDone(SDMMC_STA_DATA_TIMEOUT);
                return;
            }
            writeNext_++;
            if (--writeLeft_ == 0)
                transferDone(0);
        }
    }

    void transferDone(uint32_t error)
    {
        status_ = (status_ & ~SDMMC_STA_DATA_BUSY) | error;
        // The transfer-over cause is raised on errors too, so a driver that waits for it wakes
        // either way and finds the error bit beside it.
        intCause_ |= SDMMC_INT_DAT_OVER | (error ? SDMMC_INT_DATA_ERR : 0);
        updateLine();
    }

    void resetTransfer()
    {
        rx_.clear();
        tx_.clear();
        reading_ = false;
        writeLeft_ = 0;
        status_ = 0;
    }

    // The line is a level that follows causes and mask, so this has to run after a change to
    // either.
    void updateLine() { irqSetLevel(irq_, (intCause_ & intMask_) != 0); }

    unsigned slot_, irq_, txLine_;
    Card card_;
    uint32_t ctrl_ = 0, cmdIndex_ = 0, cmdArg_ = 0, config_ = 0, status_ = 0, mclkAdjust_ = 0, divider_ = 0;
    uint32_t blockCnt_ = 0, blockSize_ = 0, dataWidth_ = 0, intMask_ = 0, intCause_ = 0, railMv_ = 0;
    uint32_t padDrive_ = 0, pullUp_ = 0;
    std::array<uint32_t, 4> resp_{};
    std::deque<uint8_t> rx_, tx_;
    bool reading_ = false;
    uint64_t writeNext_ = 0;
    uint32_t writeLeft_ = 0;
    Stats stats_;
};

HostModel gHosts[2] = {HostModel(0, HAL_SYSIRQ_SDMMC1, 0), HostModel(1, HAL_SYSIRQ_SDMMC2, 2)};

void powerOn()
{
    for (unsigned n = 0; n < 2; n++) {
        gHosts[n].reset();
        busAttach(n == 0 ? REG_SDMMC1_BASE : REG_SDMMC2_BASE, REG_SDMMC_SIZE, &gHosts[n]);
    }
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

bool insert(unsigned slot, CardKind kind, const std::string &path)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (slot >= 2 || kind == CardKind::None || !gHosts[slot].insert(kind, path))
        return false;
    /* The controller takes its DMA request lines while a card is fitted, so
     * that tests of the DMA alone may put their own peripheral there. */
    ifc::attach(ifc::Manager::Application, gHosts[slot].txLine(), &gHosts[slot]);
    ifc::attach(ifc::Manager::Application, gHosts[slot].txLine() + 1, &gHosts[slot]);
    return true;
}

void remove(unsigned slot)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (slot >= 2)
        return;
    // The image file is closed here; commands sent afterwards get a response timeout.
    gHosts[slot].remove();
    ifc::attach(ifc::Manager::Application, gHosts[slot].txLine(), nullptr);
    ifc::attach(ifc::Manager::Application, gHosts[slot].txLine() + 1, nullptr);
}

void cutPowerAfterWrittenBlocks(unsigned slot, long blocks)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // A new count also revives a card that an earlier cut killed, and a negative one lifts the
    // limit.
    if (slot < 2)
        gHosts[slot].cutAfter(blocks);
}

void setSerialNumber(unsigned slot, uint32_t serial)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // The number belongs to the slot's card object and stays when another image is inserted.
    if (slot < 2)
        gHosts[slot].card().setSerial(serial);
}

std::array<uint8_t, 16> cid(unsigned slot)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return slot < 2 ? gHosts[slot].card().cidBytes() : std::array<uint8_t, 16>{};
}

Stats stats(unsigned slot)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Returned as a copy, so the caller can use it after the lock is released.
    return slot < 2 ? gHosts[slot].stats() : Stats{};
}

} // namespace sim::sdmmc
