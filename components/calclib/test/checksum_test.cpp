// Checksums and the LZ4L container. Python's zlib and lz4 modules are the
// oracles; they run on the host side, before or after the firmware run.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "calclib.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the body inside the simulated firmware and expects it to end normally. The compress and
// decompress calls go through here, while the CRC tests call their functions directly.
void expectRun(const std::function<void()> &body)
{
    const sim::RunResult r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

// A scratch directory for exchanging files with the oracle.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/calclib_test_XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    // Runs at the end of the scope, so the files also go away when an ASSERT leaves the test
    // early.
    ~Scratch() { (void)system(("rm -rf " + dir_).c_str()); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Returns void because the ASSERT macros need it. A failed one leaves only this helper: the
// failure is recorded, but the calling test goes on.
void writeFile(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

// A file that cannot be opened gives the same empty result as an empty file, so the caller has to
// check for empty data where it expects some.
Bytes readFile(const std::string &path)
{
    Bytes data;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return data;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// Runs a snippet with the system python3 (the one Debian's python3-lz4
// serves) and the given arguments; its exit status.
int python(const std::string &code, const std::string &args)
{
    // The shell sees the code between single quotes, so a snippet must not contain one. The
    // arguments are not quoted at all, which works because the scratch paths hold no spaces.
    const std::string cmd = "/usr/bin/python3 -c '" + code + "' " + args;
    return system(cmd.c_str());
}

// Deterministic test data: compressible text and noisy bytes.
Bytes sampleData(size_t size, unsigned seed, bool compressible)
{
    Bytes data(size);
    // Unsigned 32-bit arithmetic wraps by definition, so a seed gives the same bytes on each run.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t n = 0; n < size; n++) {
        x = x * 1103515245u + 12345u;
        // The text index is at most 6 + 12 = 18, inside the 20 characters of the literal. The
        // noise comes from the top byte because the low bits of such a generator repeat after
        // short periods.
        data[n] = compressible ? static_cast<uint8_t>("the quick brown fox "[(x >> 16) % 7 + n % 13]) : static_cast<uint8_t>(x >> 24);
    }
    return data;
}

// The customary input for published CRC check values.
const Bytes kDigits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(ChecksumTest, CatalogueCheckValues)
{
    EXPECT_EQ(crc32Calc(kDigits.data(), kDigits.size()), 0xCBF43926u);
    EXPECT_EQ(crc8RohcCalc(kDigits.data(), kDigits.size()), 0xD0);
    EXPECT_EQ(crc16NvCalc(kDigits.data(), kDigits.size()), 0xBB3D);
    EXPECT_EQ(crc32Init(), 0u);
    EXPECT_EQ(crc32VariantInit(), 0u);
    EXPECT_EQ(crc32Calc(nullptr, 5), 0u);
    EXPECT_EQ(crc32Calc(kDigits.data(), 0), 0u);
    EXPECT_EQ(crc32Update(0x1234u, nullptr, 3), 0x1234u);
    // Without data CRC-8 returns its start value, as it has no final inversion; the standard
    // CRC-32 returns 0 in the same case.
    EXPECT_EQ(crc8RohcCalc(nullptr, 3), 0xFF);
    EXPECT_EQ(crc8RohcCalc(kDigits.data(), 0), 0xFF);
}

TEST(ChecksumTest, UpdatesInPiecesEqualOneBlock)
{
    const Bytes data = sampleData(1000, 3, false);
    const uint32_t whole = crc32Calc(data.data(), data.size());
    // One byte, an odd count, the middle, and all but one byte, so that either piece can be tiny.
    for (size_t split : {size_t(1), size_t(7), size_t(500), size_t(999)}) {
        uint32_t crc = crc32Init();
        crc = crc32Update(crc, data.data(), split);
        crc = crc32Update(crc, data.data() + split, data.size() - split);
        EXPECT_EQ(crc, whole) << split;
        uint32_t reg = crc32VariantInit();
        reg = crc32VariantUpdate(reg, data.data(), split);
        reg = crc32VariantUpdate(reg, data.data() + split, data.size() - split);
        EXPECT_EQ(reg, crc32VariantUpdate(0, data.data(), data.size()));
    }
    // The standard form is the register update between two inversions.
    EXPECT_EQ(crc32Calc(data.data(), data.size()), ~crc32VariantUpdate(0xFFFFFFFFu, data.data(), data.size()));
}

// zlib.crc32 over several buffers, and the bare register (zlib's value
// started from all ones and inverted).
TEST(ChecksumTest, MatchesPythonZlib)
{
    Scratch scratch;
    std::vector<Bytes> inputs;
    // The sizes run from a single byte to just over 4096, and each one also serves as its own
    // seed.
    for (size_t size : {size_t(1), size_t(3), size_t(64), size_t(255), size_t(4097)})
        inputs.push_back(sampleData(size, static_cast<unsigned>(size), false));
    std::string args;
    for (size_t n = 0; n < inputs.size(); n++) {
        const std::string name = "in" + std::to_string(n);
        writeFile(scratch.path(name.c_str()), inputs[n]);
        // The order of the arguments matters: the script writes one line per file in this order,
        // and the loop below reads them back against inputs in the same order.
        args += " " + scratch.path(name.c_str());
    }
    const std::string out = scratch.path("crc.txt");
    // zlib inverts the start value it is given, so 0xFFFFFFFF starts its register at 0, as
    // crc32VariantInit does. The outer ~ undoes zlib's final inversion, and the mask brings
    // Python's unbounded integer back to 32 bits.
    ASSERT_EQ(python("import sys,zlib\n"
                     "with open(sys.argv[1], \"w\") as o:\n"
                     "  for p in sys.argv[2:]:\n"
                     "    d = open(p, \"rb\").read()\n"
                     "    o.write(\"%u %u\\n\" % (zlib.crc32(d), ~zlib.crc32(d, 0xFFFFFFFF) & 0xFFFFFFFF))\n",
                     out + args),
              0);
    FILE *f = fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (const Bytes &in : inputs) {
        unsigned long standard = 0, variant = 0;
        // Two numbers must be read for each input; a short or missing line stops the test here.
        ASSERT_EQ(fscanf(f, "%lu %lu", &standard, &variant), 2);
        EXPECT_EQ(crc32Calc(in.data(), in.size()), standard) << in.size();
        EXPECT_EQ(crc32VariantUpdate(crc32VariantInit(), in.data(), in.size()), variant) << in.size();
    }
    fclose(f);
}

// ---- LZ4L ----

TEST(Lz4LiteTest, HeaderAndArgumentChecks)
{
    Bytes container(64), out(16);
    // The start values are ones that the checks below refuse, so a call that was never reached
    // shows up as a failure.
    int written = 0, empty_decoded = -2, bound = 0, bad_bound = 1;
    int null_dst = 0, small_cap = 0, null_src = 0, short_src = 0, size_of_100 = 0, wrong_magic = 0;
    expectRun([&] {
        written = lz4LiteCompress("", container.data(), 0, static_cast<int>(container.size()));
        empty_decoded = lz4LiteDecompress(container.data(), out.data(), written, static_cast<int>(out.size()));
        bound = lz4LiteCompressBound(1000);
        bad_bound = lz4LiteCompressBound(-1);
        null_dst = lz4LiteCompress("abc", nullptr, 3, 64);
        // Room for 7 bytes is one less than the header, so the call returns before it writes and
        // container keeps the empty block made above.
        small_cap = lz4LiteCompress("abc", container.data(), 3, 7);
        null_src = lz4LiteDecompress(nullptr, out.data(), 20, 16);
        short_src = lz4LiteDecompress(container.data(), out.data(), 7, 16);
        // The size is stored low byte first, so 100, 0, 0, 0 reads as 100. The ninth byte stands
        // for block data and is not looked at.
        const uint8_t header[] = {'L', 'Z', '4', 'L', 100, 0, 0, 0, 0xAA};
        size_of_100 = lz4LiteContentSize(header, sizeof(header));
        const uint8_t other[] = {'L', 'Z', '4', 'X', 100, 0, 0, 0};
        wrong_magic = lz4LiteContentSize(other, sizeof(other));
    });
    EXPECT_GE(written, 9); // header and the block of the empty input
    EXPECT_EQ(Bytes(container.begin(), container.begin() + 8), (Bytes{'L', 'Z', '4', 'L', 0, 0, 0, 0}));
    EXPECT_EQ(empty_decoded, 0);
    // LZ4's own bound is n + n / 255 + 16, here 1000 + 3 + 16 = 1019, and the header adds 8.
    EXPECT_EQ(bound, 1000 + 1000 / 255 + 16 + 8);
    EXPECT_EQ(bad_bound, 0);
    EXPECT_EQ(null_dst, -1);
    EXPECT_EQ(small_cap, -1);
    EXPECT_EQ(null_src, -1);
    EXPECT_EQ(short_src, -1);
    EXPECT_EQ(size_of_100, 100);
    EXPECT_EQ(wrong_magic, -1);
}

TEST(Lz4LiteTest, BlockDoesNotFitOrIsDamaged)
{
    const Bytes noise = sampleData(512, 9, false);
    int too_small = 0, ok = 0, damaged = 0, short_dst = 0;
    expectRun([&] {
        Bytes container(lz4LiteCompressBound(512));
        // Noise hardly shrinks, so 512 bytes cannot fit in the 100 left after the header. The
        // codec then returns 0, which the wrapper turns into -1.
        too_small = lz4LiteCompress(noise.data(), container.data(), 512, 8 + 100);
        ok = lz4LiteCompress(noise.data(), container.data(), 512, static_cast<int>(container.size()));
        Bytes out(512);
        // One byte less than the content needs: the decoder has to report an error and not a
        // shortened result.
        short_dst = lz4LiteDecompress(container.data(), out.data(), ok, 511);
        container[8] = 0xFF; // a literal run longer than the block
        // Leaves 12 block bytes. The high half of the 0xFF token announces at least 15 literals,
        // but only 11 bytes follow it.
        container.resize(20);
        damaged = lz4LiteDecompress(container.data(), out.data(), 20, 512);
    });
    EXPECT_EQ(too_small, -1);
    EXPECT_GT(ok, 8);
    EXPECT_LT(short_dst, 0);
    EXPECT_LT(damaged, 0);
}

// Containers made here open with python-lz4, and blocks made by python-lz4
// open here.
TEST(Lz4LiteTest, InteroperatesWithPythonLz4)
{
    Scratch scratch;
    // A single byte, a short text, a text longer than the 64 KiB that an LZ4 match can reach back,
    // and noise that hardly compresses.
    std::vector<Bytes> inputs = {sampleData(1, 1, true), sampleData(100, 2, true), sampleData(70000, 3, true),
                                 sampleData(3000, 4, false)};
    std::vector<Bytes> ours(inputs.size());
    std::vector<int> sizes(inputs.size());
    expectRun([&] {
        for (size_t n = 0; n < inputs.size(); n++) {
            const int cap = lz4LiteCompressBound(static_cast<int>(inputs[n].size()));
            uint8_t *buf = static_cast<uint8_t *>(malloc(cap));
            // Leaves only the lambda. The remaining sizes are then still 0, and the ASSERT_GT
            // after the run stops the test.
            ASSERT_NE(buf, nullptr);
            sizes[n] = lz4LiteCompress(inputs[n].data(), buf, static_cast<int>(inputs[n].size()), cap);
            if (sizes[n] > 0) {
                // ours is used after the run has ended, so its storage is taken under
                // HostAllocScope. The scope closes with this block, before buf is freed.
                sim::HostAllocScope host;
                ours[n].assign(buf, buf + sizes[n]);
            }
            free(buf);
        }
    });
    std::string args;
    for (size_t n = 0; n < inputs.size(); n++) {
        // More than the 8 header bytes, so a failed compression (-1) stops the test before its
        // data is used.
        ASSERT_GT(sizes[n], 8);
        EXPECT_EQ(lz4LiteContentSize(ours[n].data(), sizes[n]), static_cast<int>(inputs[n].size()));
        const std::string base = scratch.path(("c" + std::to_string(n)).c_str());
        writeFile(base + ".lz4l", ours[n]);
        writeFile(base + ".raw", inputs[n]);
        // Only the common stem is passed; the script adds .lz4l, .raw and .py itself.
        args += " " + base;
    }
    // Decodes our blocks with the size from the header; writes its own
    // blocks of the same inputs.
    ASSERT_EQ(python("import sys,struct,lz4.block\n"
                     "for b in sys.argv[1:]:\n"
                     "  c = open(b + \".lz4l\", \"rb\").read()\n"
                     "  magic, size = struct.unpack(\"<4sI\", c[:8])\n"
                     "  assert magic == b\"LZ4L\", magic\n"
                     "  raw = open(b + \".raw\", \"rb\").read()\n"
                     "  assert lz4.block.decompress(c[8:], uncompressed_size=size) == raw, b\n"
                     "  open(b + \".py\", \"wb\").write(lz4.block.compress(raw, store_size=False))\n",
                     args),
              0);
    std::vector<Bytes> theirs(inputs.size());
    for (size_t n = 0; n < inputs.size(); n++) {
        const Bytes block = readFile(scratch.path(("c" + std::to_string(n) + ".py").c_str()));
        // Catches both a file the script did not write and one that could not be read.
        ASSERT_FALSE(block.empty());
        // The size may stay 0, because lz4LiteDecompress skips the header and takes its limit from
        // the capacity argument.
        theirs[n] = {'L', 'Z', '4', 'L', 0, 0, 0, 0};
        theirs[n].insert(theirs[n].end(), block.begin(), block.end());
    }
    std::vector<Bytes> decoded(inputs.size());
    expectRun([&] {
        for (size_t n = 0; n < inputs.size(); n++) {
            // Exactly the original size, so the block has to decode with no spare room.
            const size_t cap = inputs[n].size();
            uint8_t *buf = static_cast<uint8_t *>(malloc(cap));
            ASSERT_NE(buf, nullptr);
            const int len = lz4LiteDecompress(theirs[n].data(), buf, static_cast<int>(theirs[n].size()),
                                              static_cast<int>(cap));
            // After an error decoded[n] stays empty and the comparison below fails, since none of
            // the inputs is empty.
            if (len >= 0) {
                sim::HostAllocScope host;
                decoded[n].assign(buf, buf + len);
            }
            free(buf);
        }
    });
    for (size_t n = 0; n < inputs.size(); n++)
        EXPECT_EQ(decoded[n], inputs[n]) << n;
}

} // namespace
