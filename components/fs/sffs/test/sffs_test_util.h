// Test support for SFFS: a RAM block device that can lose power after any
// number of block writes and erases, and an image checker that walks a raw
// SFFS image on its own (not through SFFS), so the tests have an oracle for
// what reached the device.
#ifndef SFFS_TEST_UTIL_H
#define SFFS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sffs.h"
#include "sim_chip.h"
#include "sim_harness.h"

namespace sffstest {

constexpr uint32_t kB = 500; // the translation layer's logical block size

// One block write or erase as it reached the device.
struct DevOp {
    uint32_t block;
    bool erase;
    std::vector<uint8_t> data; // a write's content
};

// A RAM block device. Its storage lives in host memory (it stands for flash,
// which a power cycle keeps). After `opsLeft` block writes and erases it
// loses power: later writes and erases fail and change nothing.
struct RamDevice {
    blockDevice_t dev{};
    std::vector<uint8_t> image;
    int64_t opsLeft = -1; // -1: never cut
    bool cut = false;
    bool failReads = false;
    bool record = false; // keep every write and erase in `log`
    std::vector<DevOp> log;
    uint32_t reads = 0, writes = 0, erases = 0;
    std::vector<uint32_t> written; // block numbers, in write order

    explicit RamDevice(uint32_t count, uint32_t blockSize = kB)
    {
        sim::HostAllocScope host;
        image.assign((size_t)count * blockSize, 0xFF);
        dev.ops.read = &RamDevice::read;
        dev.ops.write = &RamDevice::write;
        dev.ops.erase = &RamDevice::erase;
        dev.block_size = blockSize;
        dev.block_count = count;
        dev.priv = this;
    }
    ~RamDevice()
    {
        sim::HostAllocScope host;
        std::vector<uint8_t>().swap(image);
        std::vector<DevOp>().swap(log);
        std::vector<uint32_t>().swap(written);
    }
    RamDevice(const RamDevice &) = delete;
    RamDevice &operator=(const RamDevice &) = delete;

    blockDevice_t *bdev() { return &dev; }
    uint32_t count() const { return (uint32_t)dev.block_count; }
    uint8_t *block(uint32_t n) { return image.data() + (size_t)n * dev.block_size; }
    void resetCounters()
    {
        sim::HostAllocScope host;
        reads = writes = erases = 0;
        written.clear();
    }
    void setImage(const std::vector<uint8_t> &img)
    {
        sim::HostAllocScope host;
        image = img;
    }

    static RamDevice *of(blockDevice_t *d) { return static_cast<RamDevice *>(d->priv); }

    // One write or erase may still happen.
    bool powered()
    {
        if (cut)
            return false;
        if (opsLeft == 0) {
            cut = true;
            return false;
        }
        if (opsLeft > 0)
            opsLeft--;
        return true;
    }

    static int read(blockDevice_t *d, uint64_t nr, int count, void *buf)
    {
        RamDevice *r = of(d);
        if (r->failReads || nr + count > d->block_count)
            return -OSI_EIO;
        memcpy(buf, r->block((uint32_t)nr), (size_t)count * d->block_size);
        r->reads += count;
        return count;
    }

    static int write(blockDevice_t *d, uint64_t nr, int count, const void *data)
    {
        RamDevice *r = of(d);
        if (nr + count > d->block_count)
            return -OSI_EIO;
        for (int i = 0; i < count; i++) {
            if (!r->powered())
                return -OSI_EIO;
            const uint8_t *src = static_cast<const uint8_t *>(data) + (size_t)i * d->block_size;
            uint32_t n = (uint32_t)nr + i;
            memcpy(r->block(n), src, d->block_size);
            r->writes++;
            sim::HostAllocScope host;
            r->written.push_back(n);
            if (r->record)
                r->log.push_back(DevOp{n, false, std::vector<uint8_t>(src, src + d->block_size)});
        }
        return count;
    }

    static int erase(blockDevice_t *d, uint64_t nr, int count)
    {
        RamDevice *r = of(d);
        if (nr + count > d->block_count)
            return -OSI_EIO;
        for (int i = 0; i < count; i++) {
            if (!r->powered())
                return -OSI_EIO;
            uint32_t n = (uint32_t)nr + i;
            memset(r->block(n), 0xFF, d->block_size);
            r->erases++;
            if (r->record) {
                sim::HostAllocScope host;
                r->log.push_back(DevOp{n, true, {}});
            }
        }
        return count;
    }
};

// ---- the image checker ----

using Files = std::map<std::string, std::string>;

struct Tree {
    Files files;
    std::set<std::string> dirs; // without the root
    uint32_t used = 0;          // blocks the tree owns, the root included
    std::string error;          // empty when the image is consistent
    bool pendingMoves = false;
};

inline uint16_t u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t u32(const uint8_t *p) { return (uint32_t)(p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24)); }

// Walks a raw image: every node referenced once, tags right, each file's
// blocks present and owned by it alone.
class ImageChecker {
public:
    ImageChecker(const std::vector<uint8_t> &img, uint32_t blockSize) : img_(img), B_(blockSize)
    {
        count_ = (uint32_t)(img.size() / B_);
        owner_.assign(count_, false);
    }

    Tree run()
    {
        const uint8_t *root = blk(0);
        if (u32(root) != SFFS_TAG_ROOT || u32(root + 4) != SFFS_REVISION || u32(root + 8) != B_ ||
            u32(root + 12) != count_)
            return fail("bad root");
        own(0);
        walkDir(0, "");
        tree_.used = 0;
        for (bool b : owner_)
            tree_.used += b ? 1 : 0;
        return tree_;
    }

private:
    const uint8_t *blk(uint32_t n) const { return img_.data() + (size_t)n * B_; }
    Tree fail(const std::string &e)
    {
        if (tree_.error.empty())
            tree_.error = e;
        return tree_;
    }
    bool own(uint32_t n)
    {
        if (n >= count_) {
            fail("reference past the device: " + std::to_string(n));
            return false;
        }
        if (owner_[n]) {
            fail("block owned twice: " + std::to_string(n));
            return false;
        }
        owner_[n] = true;
        return true;
    }

    std::string nameOf(const uint8_t *h)
    {
        size_t len = strnlen(reinterpret_cast<const char *>(h + 4), 64);
        if (len == 0 || len > 63)
            fail("bad name length");
        return std::string(reinterpret_cast<const char *>(h + 4), len);
    }

    void walkDir(uint32_t d, const std::string &path)
    {
        uint32_t off = d == 0 ? 32 : 96;
        for (uint32_t s = 0; s < (B_ - off) / 2; s++) {
            uint16_t v = u16(blk(d) + off + 2 * s);
            if (v >= count_)
                continue; // "no node"
            if (!own(v))
                return;
            const uint8_t *h = blk(v);
            uint32_t tag = u32(h);
            std::string name = nameOf(h);
            if (u16(h + 78) != 0xFFFF || u16(h + 80) != 0xFFFF || u16(h + 82) != 0xFFFF)
                tree_.pendingMoves = true;
            std::string child = path + "/" + name;
            if (tag == SFFS_TAG_DIRE) {
                if (!tree_.dirs.insert(child).second || tree_.files.count(child))
                    fail("name listed twice: " + child);
                walkDir(v, child);
            } else if (tag == SFFS_TAG_FILE) {
                if (tree_.files.count(child) || tree_.dirs.count(child))
                    fail("name listed twice: " + child);
                tree_.files[child] = readFile(v);
            } else {
                fail("slot refers to a block without a node tag: " + std::to_string(v));
            }
        }
    }

    std::string readFile(uint32_t n)
    {
        const uint8_t *h = blk(n);
        uint32_t size = u32(h + 68);
        uint32_t tiny = B_ - 96, cap = (B_ - 96) / 2, per = (B_ - 4) / 2;
        if (size <= tiny)
            return std::string(reinterpret_cast<const char *>(h + 96), size);
        uint32_t nblk = (size + B_ - 1) / B_;
        if (nblk > cap * per) {
            fail("file too big");
            return "";
        }
        std::vector<uint32_t> data;
        if (nblk <= cap) {
            for (uint32_t i = 0; i < nblk; i++)
                data.push_back(u16(h + 96 + 2 * i));
        } else {
            for (uint32_t t = 0; t * per < nblk; t++) {
                uint32_t tb = u16(h + 96 + 2 * t);
                if (!own(tb))
                    return "";
                if (u32(blk(tb)) != SFFS_TAG_TABL) {
                    fail("table without its tag");
                    return "";
                }
                for (uint32_t j = 0; j < per && t * per + j < nblk; j++)
                    data.push_back(u16(blk(tb) + 4 + 2 * j));
            }
        }
        std::string content;
        content.reserve(size);
        for (uint32_t i = 0; i < nblk; i++) {
            if (!own(data[i]))
                return "";
            uint32_t len = std::min(B_, size - i * B_);
            content.append(reinterpret_cast<const char *>(blk(data[i])), len);
        }
        return content;
    }

    const std::vector<uint8_t> &img_;
    uint32_t B_;
    uint32_t count_;
    std::vector<bool> owner_;
    Tree tree_;
};

inline Tree checkImage(const std::vector<uint8_t> &img, uint32_t blockSize = kB)
{
    sim::HostAllocScope host;
    return ImageChecker(img, blockSize).run();
}

// ---- helpers over an instance ----

// Deterministic content of `size` bytes, different for each seed.
inline std::string pattern(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Creates or replaces a file through a handle; the error or 0.
inline int writeFile(sffsFs_t *fs, const char *path, const std::string &content, int extraFlags = 0)
{
    int fd = sffsOpen(fs, path, SFFS_O_RDWR | SFFS_O_CREAT | SFFS_O_TRUNC | extraFlags);
    if (fd < 0)
        return fd;
    int w = content.empty() ? 0 : sffsWrite(fs, fd, content.data(), (uint32_t)content.size());
    int c = sffsClose(fs, fd);
    if (w < 0)
        return w;
    if (w != (int)content.size())
        return -OSI_EIO;
    return c;
}

// The content of a file, or "<error N>".
inline std::string readFile(sffsFs_t *fs, const char *path)
{
    int fd = sffsOpen(fs, path, SFFS_O_RDONLY);
    if (fd < 0)
        return "<error " + std::to_string(fd) + ">";
    std::string out;
    char buf[700];
    for (;;) {
        int r = sffsRead(fs, fd, buf, sizeof(buf));
        if (r < 0) {
            out = "<error " + std::to_string(r) + ">";
            break;
        }
        if (r == 0)
            break;
        out.append(buf, r);
    }
    sffsClose(fs, fd);
    return out;
}

inline uint32_t freeBlocks(sffsFs_t *fs)
{
    struct statvfs st;
    sffsStatVfs(fs, &st);
    return st.f_bfree;
}

// Formats and mounts a fresh device.
inline sffsFs_t *formatAndMount(RamDevice &dev, uint32_t cache = 4)
{
    if (sffsMakeFs(dev.bdev()) != 0)
        return nullptr;
    return sffsMount(dev.bdev(), cache, false);
}

// The image is consistent and its used blocks match the instance's count.
inline void expectConsistent(RamDevice &dev, sffsFs_t *fs, const char *where = "")
{
    Tree t = checkImage(dev.image, dev.dev.block_size);
    EXPECT_EQ(t.error, "") << where;
    EXPECT_FALSE(t.pendingMoves) << where;
    if (fs != nullptr) {
        EXPECT_EQ(t.used + freeBlocks(fs), dev.count()) << where;
    }
}

// Runs `body` on the firmware thread "test" and expects it to finish.
template <typename F> void runFw(F body)
{
    auto r = sim::runFirmware([&] { body(); });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

} // namespace sffstest

#endif
