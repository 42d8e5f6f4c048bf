// Compressed settings files over an in-memory disk kept in host memory, with
// Python's lz4 module as the independent codec.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim_harness.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"
#include "vfs_memfs.h"

namespace {

// Checks the compressed settings files end to end: each test boots simulated firmware with this
// disk registered at "/", calls the file functions there and compares their results with what lies
// on the disk. The disk is global because the firmware body and the host side both work on it;
// putFile and contentOf reach it directly, without the VFS. It is cleared once per test, so files
// survive several boots within a test. Python writes or decodes some containers, so that the
// format is not judged by the code under test alone.
memfs::Fs gDisk;

using Bytes = std::vector<uint8_t>;

// Takes the disk's local path, without the leading '/' that the firmware calls use. The pointer
// leads into gDisk itself, so it shows later changes of that node.
const memfs::Node *fileOf(const char *local)
{
    int n = memfs::findNode(&gDisk, local);
    return n < 0 ? nullptr : &gDisk.nodes[n];
}

// A missing file and an empty one both give an empty result; tests for absence therefore use
// fileOf.
Bytes contentOf(const char *local)
{
    const memfs::Node *n = fileOf(local);
    return n == nullptr ? Bytes{} : Bytes(n->data, n->data + n->size);
}

// Plants or replaces a file behind the VFS's back: gDisk.writes does not change and read_only is
// not consulted. The parent directory must exist, a node must be free and the data must fit
// memfs::kData, since nothing here checks for it.
void putFile(const char *local, const Bytes &data)
{
    int n = memfs::findNode(&gDisk, local);
    if (n < 0)
        n = memfs::newNode(&gDisk, local, false);
    if (!data.empty()) /* an empty vector's data() may be null */
        memcpy(gDisk.nodes[n].data, data.data(), data.size());
    gDisk.nodes[n].size = (int)data.size();
}

// A record that compresses well but not trivially.
Bytes record(size_t n)
{
    Bytes b(n);
    // Every seventh byte is the low byte of its index, the rest cycle through 'a' to 'e': 0, b, c,
    // d, e, a, b, 7, d and so on. The cycles give LZ4 matches, the index bytes interrupt them.
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)((i % 7 == 0) ? i : 'a' + i % 5);
    return b;
}

// Runs a Python snippet with the input file as sys.argv[1] and the output
// file as sys.argv[2]; returns what it wrote.
Bytes python(const char *script, const Bytes &input)
{
    // mkstemp replaces the X's in place, so the names must be writable arrays and not string
    // literals.
    char in[] = "/tmp/comp_in_XXXXXX", out[] = "/tmp/comp_out_XXXXXX";
    int fi = mkstemp(in), fo = mkstemp(out);
    Bytes result;
    if (fi >= 0 && fo >= 0 && write(fi, input.data(), input.size()) == (ssize_t)input.size()) {
        // The script sits between single quotes for the shell, so a snippet must not contain one
        // itself; those below use double quotes only.
        std::string cmd = std::string("/usr/bin/python3 -c '") + script + "' " + in + " " + out;
        // A failed assert or a missing lz4 module ends Python with a nonzero status. The result
        // then stays empty, which no comparison with a real record accepts.
        if (system(cmd.c_str()) == 0) {
            FILE *f = fopen(out, "rb");
            int c;
            while (f != nullptr && (c = fgetc(f)) != EOF)
                result.push_back((uint8_t)c);
            if (f != nullptr)
                fclose(f);
        }
    }
    close(fi);
    close(fo);
    unlink(in);
    unlink(out);
    return result;
}

// The container's block decoded by Python (size from the container header).
const char kPyDecode[] = "import sys,struct,lz4.block; d=open(sys.argv[1],\"rb\").read(); "
                         "assert d[:4]==b\"LZ4L\"; n=struct.unpack(\"<I\",d[4:8])[0]; "
                         "open(sys.argv[2],\"wb\").write(lz4.block.decompress(d[8:],uncompressed_size=n))";
// A container made by Python.
const char kPyEncode[] = "import sys,struct,lz4.block; d=open(sys.argv[1],\"rb\").read(); "
                         "open(sys.argv[2],\"wb\").write(b\"LZ4L\"+struct.pack(\"<I\",len(d))+"
                         "lz4.block.compress(d,store_size=False))";

class CompSfile : public ::testing::Test {
protected:
    void SetUp() override { memfs::init(&gDisk); }

    // Runs body as firmware. The file system is registered anew at each boot, while the contents
    // of gDisk carry over from the one before.
    void boot(const std::function<void()> &body)
    {
        auto r = sim::runFirmware([&] {
            vfs_ops_t ops = memfs::plainOps();
            ASSERT_EQ(vfs_register("/", &ops, &gDisk), 0);
            body();
        });
        // Catches a firmware run that ended before body was through. ASSERT_TRUE returns only from
        // boot, so the calling test goes on with its failure recorded.
        ASSERT_TRUE(r.finished);
    }
};

// The low two bits say which forms may exist, a high bit which form to write: 0x20000 for the
// compressed one with 3 gives 0x20003.
constexpr unsigned kLz4Write = COMP_SFILE_WRITE_LZ4 | COMP_SFILE_LZ4_MAY_EXIST | COMP_SFILE_PLAIN_MAY_EXIST; // 0x20003
constexpr unsigned kPlainWrite = COMP_SFILE_WRITE_PLAIN | COMP_SFILE_LZ4_MAY_EXIST | COMP_SFILE_PLAIN_MAY_EXIST;
constexpr unsigned kBoth = COMP_SFILE_LZ4_MAY_EXIST | COMP_SFILE_PLAIN_MAY_EXIST; // 3

TEST_F(CompSfile, CompressedWriteReplacesAnOldPlainFile)
{
    static_assert(kLz4Write == 0x20003 && kPlainWrite == 0x10003 && kBoth == 3, "option values");
    // Static locals can be used in the lambdas without being captured, and they carry the results
    // out to the checks after the boot.
    static Bytes *rec;
    static int written, read_back, size_only;
    static uint8_t out[2048];
    rec = new Bytes(record(1500));
    putFile("psm.bin", Bytes(10, 'x')); // left by an earlier version
    boot([] {
        written = compSfileWrite("/psm.bin", rec->data(), (int)rec->size(), kLz4Write);
        // A null buffer of size 0 asks only for the size of the record, which is the uncompressed
        // 1500 and not the size of the stored container.
        size_only = compSfileRead("/psm.bin", nullptr, 0, kBoth);
        read_back = compSfileRead("/psm.bin", out, sizeof(out), kBoth);
    });
    EXPECT_EQ(written, 1500);
    // The write must remove the old plain file. Reads prefer the plain form when both exist, so a
    // leftover would hide the new record.
    EXPECT_EQ(fileOf("psm.bin"), nullptr);
    ASSERT_NE(fileOf("psm.bin.lz4"), nullptr);
    EXPECT_LT(fileOf("psm.bin.lz4")->size, 1500);
    EXPECT_EQ(size_only, 1500);
    ASSERT_EQ(read_back, 1500);
    EXPECT_EQ(memcmp(out, rec->data(), 1500), 0);
    // What Python's lz4 makes of the stored container.
    EXPECT_EQ(python(kPyDecode, contentOf("psm.bin.lz4")), *rec);

    // Back to the plain form: the compressed twin goes.
    boot([] { written = compSfileWrite("/psm.bin", "plain", 5, kPlainWrite); });
    EXPECT_EQ(written, 5);
    EXPECT_EQ(fileOf("psm.bin.lz4"), nullptr);
    EXPECT_EQ(contentOf("psm.bin"), Bytes({'p', 'l', 'a', 'i', 'n'}));
    delete rec;
}

TEST_F(CompSfile, ReadsAContainerMadeByPython)
{
    static Bytes *rec;
    static int read_back, size_only;
    static uint8_t out[4096];
    rec = new Bytes(record(3000));
    Bytes container = python(kPyEncode, *rec);
    // The container starts with 8 bytes, the magic and the record size. The check also ends the
    // test here when Python produced nothing.
    ASSERT_GT(container.size(), 8u);
    putFile("a.nv.lz4", container);
    boot([] {
        // lz4LiteSfileRead takes the real file name, while compSfileRead takes the base name and
        // adds ".lz4" itself.
        size_only = lz4LiteSfileRead("/a.nv.lz4", nullptr, 0);
        read_back = compSfileRead("/a.nv", out, sizeof(out), COMP_SFILE_LZ4_MAY_EXIST);
    });
    EXPECT_EQ(size_only, 3000);
    ASSERT_EQ(read_back, 3000);
    EXPECT_EQ(Bytes(out, out + 3000), *rec);
    delete rec;
}

TEST_F(CompSfile, PlainWinsWhenBothExistAndPermissionsCount)
{
    static int both, lz4_only, plain_only, none, size_plain;
    static char out[64];
    putFile("x.nv", Bytes{'P', '1'});
    boot([] {
        ASSERT_EQ(lz4LiteSfileWrite("/x.nv.lz4", "COMPRESSED", 10), 10);
        // Clearing the buffer leaves a terminator behind the two bytes read, so that EXPECT_STREQ
        // can compare it as a string.
        memset(out, 0, sizeof(out));
        both = compSfileRead("/x.nv", out, sizeof(out), kBoth);
        size_plain = compSfileRead("/x.nv", nullptr, 0, kBoth);
    });
    EXPECT_EQ(both, 2);
    EXPECT_STREQ(out, "P1");
    EXPECT_EQ(size_plain, 2);
    boot([] {
        memset(out, 0, sizeof(out));
        // Without the plain bit the plain file is passed over, although it is still there.
        lz4_only = compSfileRead("/x.nv", out, sizeof(out), COMP_SFILE_LZ4_MAY_EXIST);
    });
    EXPECT_EQ(lz4_only, 10);
    EXPECT_STREQ(out, "COMPRESSED");
    boot([] {
        // Now only the compressed form is left, and a read that allows only the plain one must
        // fail instead of falling back.
        vfs_unlink("/x.nv");
        plain_only = compSfileRead("/x.nv", out, sizeof(out), COMP_SFILE_PLAIN_MAY_EXIST);
        none = compSfileRead("/y.nv", out, sizeof(out), kBoth);
    });
    EXPECT_EQ(plain_only, -1);
    EXPECT_EQ(none, -1);
}

TEST_F(CompSfile, SameRecordTwiceWritesTheFlashOnce)
{
    static int first, second, writes_after_first, writes_after_second;
    static Bytes *rec;
    rec = new Bytes(record(700));
    boot([] {
        first = compSfileWrite("/r.nv", rec->data(), (int)rec->size(), kLz4Write);
        // The counter rises only when bytes are stored on the disk. If it stands still over the
        // second call, which still reports 700, the unchanged record was not written again.
        writes_after_first = gDisk.writes;
        second = compSfileWrite("/r.nv", rec->data(), (int)rec->size(), kLz4Write);
        writes_after_second = gDisk.writes;
    });
    EXPECT_EQ(first, 700);
    EXPECT_EQ(second, 700);
    EXPECT_GT(writes_after_first, 0);
    EXPECT_EQ(writes_after_second, writes_after_first);
    delete rec;
}

TEST_F(CompSfile, NameLengthLimit)
{
    static int accepted, refused_write, refused_read, read_back;
    static char out[8];
    boot([] {
        std::string ok = "/" + std::string(186, 'n'); // 187 characters
        // With ".lz4" the longer name has 191 local characters, still below memfs::kPath, so the
        // refusal does not come from the disk's own limit.
        std::string too_long = ok + "n";              // 188
        accepted = compSfileWrite(ok.c_str(), "abc", 3, kLz4Write);
        read_back = compSfileRead(ok.c_str(), out, sizeof(out), kBoth);
        refused_write = compSfileWrite(too_long.c_str(), "abc", 3, kLz4Write);
        refused_read = compSfileRead(too_long.c_str(), out, sizeof(out), kBoth);
    });
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(read_back, 3);
    EXPECT_EQ(refused_write, -1);
    EXPECT_EQ(refused_read, -1);
    EXPECT_EQ(fileOf((std::string(187, 'n') + ".lz4").c_str()), nullptr);
}

TEST_F(CompSfile, FailuresDeleteNothingAndDamageIsDetected)
{
    static int no_form, read_only, damaged, bad_magic, too_small, empty;
    static char out[64];
    putFile("keep.nv", Bytes{'k'});
    putFile("keep.nv.lz4", Bytes{'z'});
    boot([] {
        no_form = compSfileWrite("/keep.nv", "new", 3, kBoth); // no write bit
        // From here the disk answers opens for writing and unlinks with OSI_EROFS. Both old forms
        // must outlive the failed write, so the old files may not be deleted before the new one is
        // stored.
        gDisk.read_only = true;
        read_only = compSfileWrite("/keep.nv", "new", 3, kLz4Write);
        gDisk.read_only = false;
    });
    EXPECT_EQ(no_form, -1);
    EXPECT_EQ(read_only, -1);
    EXPECT_EQ(contentOf("keep.nv"), Bytes{'k'});
    EXPECT_EQ(contentOf("keep.nv.lz4"), Bytes{'z'});

    static Bytes *good;
    boot([] { ASSERT_EQ(lz4LiteSfileWrite("/d.nv.lz4", "0123456789012345678901234567890123456789", 40), 40); });
    good = new Bytes(contentOf("d.nv.lz4"));
    // Three bytes are missing at the end: the header still promises 40 bytes, but the block can no
    // longer deliver them.
    Bytes cut(good->begin(), good->end() - 3);
    putFile("d.nv.lz4", cut);
    Bytes wrong = *good;
    wrong[0] = 'X';
    putFile("m.nv.lz4", wrong);
    // An empty file is too short even for the 8-byte header.
    putFile("e.nv.lz4", Bytes{});
    putFile("s.nv.lz4", *good);
    boot([] {
        damaged = compSfileRead("/d.nv", out, sizeof(out), COMP_SFILE_LZ4_MAY_EXIST);
        bad_magic = compSfileRead("/m.nv", out, sizeof(out), COMP_SFILE_LZ4_MAY_EXIST);
        empty = compSfileRead("/e.nv", out, sizeof(out), COMP_SFILE_LZ4_MAY_EXIST);
        // The buffer has 64 bytes but only 10 are offered for a record of 40, which must fail and
        // not return a part.
        too_small = compSfileRead("/s.nv", out, 10, COMP_SFILE_LZ4_MAY_EXIST);
    });
    EXPECT_EQ(damaged, -1);
    EXPECT_EQ(bad_magic, -1);
    EXPECT_EQ(empty, -1);
    EXPECT_EQ(too_small, -1);
    delete good;
}

TEST_F(CompSfile, EmptyRecordRoundTrip)
{
    static int written, read_back, size_only;
    static char out[4];
    boot([] {
        // An empty record still gets a file with a header, so reading it gives 0, whereas a
        // missing record gives -1.
        written = compSfileWrite("/empty.nv", "", 0, kLz4Write);
        size_only = compSfileRead("/empty.nv", nullptr, 0, kBoth);
        read_back = compSfileRead("/empty.nv", out, sizeof(out), kBoth);
    });
    EXPECT_EQ(written, 0);
    EXPECT_EQ(size_only, 0);
    EXPECT_EQ(read_back, 0);
    EXPECT_GE(contentOf("empty.nv.lz4").size(), 8u);
}

} // namespace
