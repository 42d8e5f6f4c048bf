/* Model of the efuse array and controller; see sim_efuse.h. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "hal_efuse.h"
#include "sim_chip.h"
#include "sim_efuse.h"

namespace sim::efuse {

namespace {

// Serves an array of fuse words to the register bus and to host-side callers, and keeps it in a
// file so that burnt bits outlast the process. Bus accesses to the data words pass the
// controller's checks before they reach the array; a refused one sets the error register and is
// counted. The functions at the end take the chip lock and go to the array directly, past those
// checks. Power-on reads the file again and resets the controller, while an earlier access loads
// the array on demand.
constexpr unsigned kWords = HAL_EFUSE_SINGLE_COUNT;
constexpr size_t kFileSize = kWords * 4;
// Data words and control registers share one bus window; an offset from the data base at or above
// this value belongs to the control registers.
constexpr uint32_t kCtrlOffset = REG_EFUSE_CTRL_BASE - REG_EFUSE_DATA_BASE;

// Stops the whole process, so a damaged or unreadable image never passes for a blank array.
[[noreturn]] void configFault(const std::string &path, const char *what)
{
    fprintf(stderr, "sim efuse: %s: %s\n", path.c_str(), what);
    abort();
}

/* The array, backed by its file. */
class Array {
public:
    // Only marks the held words as stale. The new file is read at the next get(), burn() or
    // power-on.
    void setPath(const std::string &path)
    {
        path_ = path;
        loaded_ = false;
    }
    const std::string &path() const { return path_; }

    /* Reads the file again (power-on: the fuses are what the file says). */
    void reload()
    {
        // Clearing the words and setting loaded_ before the open makes a missing file count as a
        // blank array. The file itself appears with the first burn.
        words_.fill(0);
        loaded_ = true;
        int fd = ::open(path_.c_str(), O_RDONLY);
        if (fd < 0) {
            if (errno != ENOENT)
                configFault(path_, strerror(errno));
            return;
        }
        // The spare byte exposes an oversized file: the read then returns kFileSize + 1 and fails
        // the size check, just as a short file does.
        uint8_t bytes[kFileSize + 1];
        ssize_t n = ::read(fd, bytes, sizeof(bytes));
        ::close(fd);
        if (n != ssize_t(kFileSize))
            configFault(path_, "not an efuse image (expected 1024 bytes)");
        // The file holds each word lowest byte first whatever the host's byte order: bytes 78 56
        // 34 12 give 0x12345678.
        for (unsigned i = 0; i < kWords; i++)
            words_[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                        uint32_t(bytes[4 * i + 3]) << 24;
    }

    uint32_t get(unsigned block)
    {
        ensureLoaded();
        return words_[block];
    }

    /* Sets bits (never clears) and writes the word through to the file. */
    void burn(unsigned block, uint32_t bits)
    {
        // Needed before the OR: after setPath() the words still hold the previous file's bits,
        // which would be merged into the new file.
        ensureLoaded();
        words_[block] |= bits;
        store(block);
    }

    // The lock bits are fuses in the first words of the array, one per block: block 37 is locked
    // by bit 5 of word 1. Burning those words therefore locks blocks for good. burn() does not
    // look here; writeData() has to ask first.
    bool locked(unsigned block)
    {
        unsigned bit = block;
        return (get(bit / 32) >> (bit % 32)) & 1;
    }

private:
    void ensureLoaded()
    {
        if (!loaded_)
            reload();
    }

    void store(unsigned block)
    {
        makeParentFolder();
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            configFault(path_, strerror(errno));
        struct stat st;
        // A file just created by the open has size 0. It gets the full array because reload()
        // accepts nothing but a full-size image.
        if (fstat(fd, &st) == 0 && st.st_size != off_t(kFileSize)) {
            /* A new file: write the whole array once. */
            uint8_t bytes[kFileSize];
            for (unsigned i = 0; i < kWords; i++)
                putWord(bytes + 4 * i, words_[i]);
            writeAll(fd, bytes, kFileSize, 0);
        } else {
            uint8_t bytes[4];
            putWord(bytes, words_[block]);
            // Only the burnt word is rewritten: block 5 goes to byte offset 20.
            writeAll(fd, bytes, 4, off_t(block) * 4);
        }
        ::close(fd);
    }

    void writeAll(int fd, const uint8_t *bytes, size_t size, off_t at)
    {
        if (pwrite(fd, bytes, size, at) != ssize_t(size))
            configFault(path_, "cannot write");
    }

    static void putWord(uint8_t *to, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            to[i] = uint8_t(v >> (8 * i));
    }

    // Creates the last folder level only: for "a/b/efuse.bin" it makes "a/b" and faults if "a"
    // does not exist. A bare file name or a file directly under the root needs no folder.
    void makeParentFolder()
    {
        size_t slash = path_.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return;
        std::string dir = path_.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            configFault(path_, "cannot create its folder");
    }

    std::string path_ = "run/efuse.bin";
    bool loaded_ = false;
    std::array<uint32_t, kWords> words_{};
};

class EfuseModel : public Device {
public:
    explicit EfuseModel(Array &array) : array_(array) {}

    uint32_t read(uint32_t offset, unsigned) override
    {
        if (offset >= kCtrlOffset)
            return readControl(offset - kCtrlOffset);
        return readData(offset);
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset >= kCtrlOffset)
            writeControl(offset - kCtrlOffset, value);
        else
            writeData(offset, value);
    }

    // Clears the registers and the counters but not the array, since fuses survive a reset.
    void reset() override
    {
        mode_ = 0;
        error_ = 0;
        prog_ = 0;
        writeEnable_ = 0;
        stats_ = Stats();
    }

    // Both the enable bit and the exact unlock value are required, for reading as well as for
    // programming.
    bool open() const { return (mode_ & EFUSE_MODE_ENABLE) && writeEnable_ == EFUSE_UNLOCK_VALUE; }
    const Stats &stats() const { return stats_; }

private:
    bool doubleMode() const { return (mode_ & EFUSE_MODE_DOUBLE) != 0; }

    /* The single blocks a data word stands for in the current mode; false
     * when the word is outside the array. */
    bool blocksOf(uint32_t offset, unsigned *first, unsigned *count) const
    {
        if (offset % 4 != 0)
            return false;
        // In double mode each data word stands for two neighbouring blocks: offset 8 is index 2
        // and covers blocks 4 and 5. In single mode it is block 2 alone.
        unsigned index = offset / 4;
        *count = doubleMode() ? 2 : 1;
        *first = index * *count;
        return index < (doubleMode() ? HAL_EFUSE_DOUBLE_COUNT : HAL_EFUSE_SINGLE_COUNT);
    }

    // Returns 0 so that readData() can pass it on as the value of a refused read.
    uint32_t refuse()
    {
        error_ = 1;
        stats_.refused++;
        return 0;
    }

    uint32_t readData(uint32_t offset)
    {
        unsigned first, count;
        if (!open() || !blocksOf(offset, &first, &count))
            return refuse();
        error_ = 0;
        stats_.reads++;
        // The two blocks of a pair are ORed, so a bit burnt in either one reads as set.
        uint32_t v = 0;
        for (unsigned i = 0; i < count; i++)
            v |= array_.get(first + i);
        return v;
    }

    void writeData(uint32_t offset, uint32_t value)
    {
        unsigned first, count;
        if (!open() || !(prog_ & EFUSE_PROG_ENABLE) || !blocksOf(offset, &first, &count)) {
            refuse();
            return;
        }
        // All blocks are checked before the first burn, so a locked second block of a pair leaves
        // the first one untouched.
        for (unsigned i = 0; i < count; i++) {
            if (array_.locked(first + i)) {
                refuse();
                return;
            }
        }
        error_ = 0;
        stats_.programs++;
        for (unsigned i = 0; i < count; i++)
            array_.burn(first + i, value);
    }

    uint32_t readControl(uint32_t offset) const
    {
        switch (offset) {
        case 0x00:
            return mode_;
        case 0x04:
            return error_;
        case 0x08:
            return prog_;
        case 0x0c:
            return writeEnable_;
        default:
            return 0;
        }
    }

    void writeControl(uint32_t offset, uint32_t value)
    {
        switch (offset) {
        case 0x00:
            // Counts only the change from off to on, which is why it must compare with mode_
            // before the new value is stored.
            if ((value & EFUSE_MODE_ENABLE) && !(mode_ & EFUSE_MODE_ENABLE))
                stats_.enables++;
            mode_ = value & (EFUSE_MODE_ENABLE | EFUSE_MODE_DOUBLE);
            break;
        case 0x08:
            prog_ = value & EFUSE_PROG_ENABLE;
            break;
        case 0x0c:
            // Any value is accepted and can be read back; open() decides whether it unlocks.
            writeEnable_ = value;
            break;
        default:
            break;
        }
    }

    Array &array_;
    uint32_t mode_ = 0;
    uint32_t error_ = 0;
    uint32_t prog_ = 0;
    uint32_t writeEnable_ = 0;
    Stats stats_;
};

// Built on first use, so it exists whenever model() binds its reference to it, whatever the order
// of static initialisation.
Array &array()
{
    static Array a;
    return a;
}

EfuseModel &model()
{
    static EfuseModel m(array());
    return m;
}

void powerOn()
{
    HostAllocScope host;
    array().reload();
    model().reset();
    busAttach(REG_EFUSE_DATA_BASE, kCtrlOffset + 0x1000, &model());
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void setPath(const std::string &path)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    array().setPath(path);
}

std::string path()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    return array().path();
}

// Reads the fuse even while the controller is closed, and leaves its counters and error register
// alone. A block outside the array reads as 0.
uint32_t word(unsigned block)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    return block < kWords ? array().get(block) : 0;
}

// Needs neither the unlock value nor program enable, and ignores lock bits. A block outside the
// array is ignored.
void burn(unsigned block, uint32_t bits)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    if (block < kWords)
        array().burn(block, bits);
}

Stats stats()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return model().stats();
}

bool isOpen()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return model().open();
}

} // namespace sim::efuse
