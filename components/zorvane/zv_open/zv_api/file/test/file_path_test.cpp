// The drive table and path rules: application paths to real paths, the
// hostile paths that must be refused without touching anything, the reverse
// conversion, mode strings and errno mapping.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "osi_api.h"
#include "zv_file.h"
#include "zv_file_test_support.h"

namespace {

using namespace zvfiletest;

// Formatting happens once for the suite. Test bodies that need a file system run inside
// onFreshFlash, so none should count on files left by another.
class FilePath : public ::testing::Test {
protected:
    static void SetUpTestSuite() { formatOnce(); }
};

struct PathCase {
    const char *name;
    int result;       /* zv_file_check_path */
    const char *real; /* on success */
};

TEST_F(FilePath, ApplicationPathsConvertInsideTheirDrive)
{
    static const std::string k126(126 - 6, 'n'); /* "/user/" + 120 = 126 */
    // Static, as the lambda below captures nothing and can only reach objects with static storage.
    // Dot segments are resolved inside the drive: "UFS:dir/../x.bin" drops dir again and gives
    // /user/x.bin.
    static const PathCase kCases[] = {
        {"abc.txt", 0, "/user/abc.txt"},
        {"UFS:/abc.txt", 0, "/user/abc.txt"},
        {"UFS:abc.txt", 0, "/user/abc.txt"},
        {"/abc.txt", 0, "/user/abc.txt"},
        {"UFS:dir/../x.bin", 0, "/user/x.bin"},
        {"UFS:a/./b", 0, "/user/a/b"},
        {"UFS:a//b", 0, "/user/a/b"}, /* a doubled slash collapses */
        {"SFS:key.bin", 0, "/zsfs/key.bin"},
        {"FOTA:fota.pack", 0, "/fota/fota.pack"},
        {"DATA:d/e.txt", 0, "/data/d/e.txt"},
        {"U:main.py", 0, "/usr/main.py"},
        {"B:old", 0, "/bak/old"},
        {"E:lib", 0, "/pyext/lib"},
        {"UFS:\xc3\xa9t\xc3\xa9.txt", 0, "/user/\xc3\xa9t\xc3\xa9.txt"},
        {"modem/x", 0, "/user/modem/x"}, /* a name, not the system folder */
    };
    onFreshFlash([] {
        for (const auto &c : kCases) {
            char real[128] = {};
            uint8_t type = 0xff;
            EXPECT_EQ(zv_file_check_path(c.name, real, &type), c.result) << c.name;
            EXPECT_STREQ(real, c.real) << c.name;
        }
    });
}

// Every hostile path is refused with the family's code and leaves the flash
// as it was: no file or directory appears anywhere, none outside the drives
// is created, read, renamed or removed.
TEST_F(FilePath, HostilePathsAreRefusedAndTouchNothing)
{
    static const std::string kLongName(127, 'a');               /* over 126 without ':' */
    static const std::string kLongPrefixed = "UFS:" + std::string(133, 'b'); /* 137 with ':' */
    static const std::string kLongLast = "UFS:" + std::string(64, 'c');     /* last component 64 */
    // The index counts in the real path: "/user/" is 6 characters and the directory 57, so the
    // slash stands at 63.
    static const std::string kLongDir = "UFS:" + std::string(57, 'd') + "/x"; /* '/' at index 63 */
    // The last name has 63 characters, one below the refused 64 of kLongLast, but the real path
    // would take 6 + 60 + 1 + 63 = 130.
    static const std::string kLongReal = "UFS:" + std::string(60, 'e') + "/" + std::string(63, 'f');
    // -2 marks a name that is malformed, too long as a whole, or on a drive that is unknown or has
    // no directory. -1 marks a well-formed name that climbs out of its drive, breaks a component
    // or real-path length, or needs a drive that is not mounted.
    static const PathCase kHostile[] = {
        {"UFS:../config/zatsetting.nv", -1, ""},   /* climbs to "/config" */
        {"UFS:../modem/nv.bin", -1, ""},           /* climbs to "/modem" */
        {"../factory/fac_cust_nvm.nv", -1, ""},    /* climbs to "/factory" */
        {"SD:../../user/x", -1, ""},               /* from one drive into another */
        {"UFS:a/../../zsfs/k", -1, ""},            /* into the secure store */
        {"FOTA:..", -1, ""},                       /* the drive's parent */
        {"UFS:..", -1, ""},
        {"/../x", -1, ""},
        {"UFS:a:b", -2, ""},                       /* a second ':' */
        {"XYZ:a", -2, ""},                         /* no such drive */
        {"C:\\windows", -2, ""},                   /* no such drive */
        {"UFS:a\\b", -2, ""},                      /* backslash */
        {"UFS:a\"b", -2, ""},                      /* quote */
        {"UFS:a*b", -2, ""},                       /* wildcard inside a name */
        {"UFS:a\x85z", -2, ""},                    /* control byte, not UTF-8 */
        {"UFS:\x01x", -1 + 1, "/user/\x01x"},      /* control byte in valid UTF-8: taken */
        {"", -2, ""},
        {"RAM:x", -2, ""},                         /* drives without a directory */
        {"NVM:x", -2, ""},
        {kLongName.c_str(), -2, ""},
        {kLongPrefixed.c_str(), -2, ""},
        {kLongLast.c_str(), -1, ""},
        {kLongDir.c_str(), -1, ""},
        {kLongReal.c_str(), -1, ""},
        {"SD:x", -1, ""},                          /* card not mounted */
        {"EFS:x", -1, ""},                         /* external flash not mounted */
    };
    onFreshFlash([] {
        ASSERT_EQ(vfs_sfile_write("/config/probe.nv", "keep", 4), 4);
        for (const auto &c : kHostile) {
            char real[128] = {};
            EXPECT_EQ(zv_file_check_path(c.name, real, nullptr), c.result) << c.name;
            // One row is accepted: the name with byte 0x01 has its result written as -1 + 1, which
            // is 0, and must yield a real path.
            if (c.result != 0)
                EXPECT_STREQ(real, "") << c.name;
            else
                EXPECT_STREQ(real, c.real) << c.name;
            // The accepted name must skip the calls below: opening it with "w" would create a file
            // in /user and spoil the entry count after the loop.
            if (c.result == 0)
                continue;
            const uint32_t kPath = ZV_FILE_INVALID_INPUT_VALUE;
            EXPECT_EQ((uint32_t)zv_fopen(c.name, "w"), kPath) << c.name;
            EXPECT_EQ((uint32_t)zv_open(c.name, VFS_O_RDWR | VFS_O_CREAT), kPath) << c.name;
            EXPECT_EQ((uint32_t)zv_mkdir(c.name, 0777), kPath) << c.name;
            // Nothing in this test creates UFS:x, so the code expected here means the bad target
            // is reported ahead of the missing source.
            EXPECT_EQ((uint32_t)zv_rename("UFS:x", c.name), kPath) << c.name;
            EXPECT_EQ((uint32_t)zv_rename(c.name, "UFS:x"), kPath) << c.name;
            EXPECT_EQ((uint32_t)zv_remove(c.name), (uint32_t)ZV_FILE_DELETE_FILE_FAIL) << c.name;
            EXPECT_EQ((uint32_t)zv_truncate(c.name, 0), kPath) << c.name;
            EXPECT_EQ(zv_opendir(c.name), nullptr) << c.name;
            struct stat st;
            EXPECT_EQ((uint32_t)zv_stat(c.name, &st), kPath) << c.name;
        }
        EXPECT_EQ(zv_open_file_get_cnt(), 0);
        // Nothing was made: the drive directories are as empty as before,
        // the settings file is intact.
        for (const char *dir : {"/user", "/zsfs", "/fota", "/data"}) {
            DIR *d = vfs_opendir(dir);
            ASSERT_NE(d, nullptr) << dir;
            int entries = 0;
            for (struct dirent *e; (e = vfs_readdir(d)) != nullptr;)
                entries += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
            vfs_closedir(d);
            EXPECT_EQ(entries, 0) << dir;
        }
        // Only 4 bytes come back, without a terminator; the zeroed rest of the buffer ends the
        // string for the comparison.
        char keep[8] = {};
        EXPECT_EQ(vfs_file_read("/config/probe.nv", keep, sizeof(keep)), 4);
        EXPECT_STREQ(keep, "keep");
    });
}

TEST_F(FilePath, NameRulesAndDotSegments)
{
    onFreshFlash([] {
        // 0 means valid here and -1 not valid. A "*" passes as the whole last component but is
        // refused inside a longer name.
        EXPECT_EQ(zorv_file_is_name_valid("UFS:*"), 0);
        EXPECT_EQ(zorv_file_is_name_valid("UFS:dir/*"), 0);
        EXPECT_EQ(zorv_file_is_name_valid("*"), 0);
        EXPECT_EQ(zorv_file_is_name_valid("UFS:a*b"), -1);
        EXPECT_EQ(zorv_file_is_name_valid(nullptr), -1);
        // The first three bytes form one valid UTF-8 character, which leaves 0x85 as a stray
        // continuation byte. In the next case the same 0x85 completes the two-byte sequence begun
        // by 0xc2, so it is accepted.
        EXPECT_EQ(zorv_file_is_name_valid("UFS:\xe2\x82\xac\x85"), -1);
        EXPECT_EQ(zorv_file_is_name_valid("UFS:\xc2\x85"), 0);

        // This works on text alone, so a surplus ".." is dropped where zv_file_check_path would
        // refuse it: "../a" gives "a". In the first row the two ".." remove c and then b, leaving
        // /a/g.
        static const struct {
            const char *in, *out;
        } kDot[] = {
            {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"./a", "a"},
            {"../a", "a"},                {"/a/..", "/"},                  {"/.", "/"},
            {"a//b", "a/b"},              {"..", ""},                      {"/a/b/../../..", "/"},
        };
        for (const auto &c : kDot) {
            // The result is a heap string that the caller must free.
            char *out = zorv_file_dedotdotify(c.in);
            ASSERT_NE(out, nullptr) << c.in;
            EXPECT_STREQ(out, c.out) << c.in;
            free(out);
        }
        // Empty input gives no string at all, unlike "..", which yields an allocated empty one.
        EXPECT_EQ(zorv_file_dedotdotify(""), nullptr);

        // The level counts components including the file name; neither the prefix nor a leading
        // slash adds to it.
        EXPECT_EQ(zorv_file_get_dir_level("a.txt"), 1);
        EXPECT_EQ(zorv_file_get_dir_level("UFS:a.txt"), 1);
        EXPECT_EQ(zorv_file_get_dir_level("UFS:/d/a.txt"), 2);
        EXPECT_EQ(zorv_file_get_dir_level(nullptr), 255);

        EXPECT_EQ(zv_file_type_get("EMMC:a"), ZV_FILE_EMMC_1ST);
        EXPECT_EQ(zv_file_type_get("SD1:a"), ZV_FILE_SD_2ND);
        EXPECT_EQ(zv_file_type_get("plain"), ZV_FILE_UFS);
        EXPECT_EQ(zv_file_type_get("Q:x"), ZV_FILE_MAX);
        EXPECT_EQ(zv_file_type_get(nullptr), ZV_FILE_MAX);
    });
}

TEST_F(FilePath, RealPathsComeBackWithTheirPrefix)
{
    onFreshFlash([] {
        char out[32];
        // On entry this is the buffer size, on success the length with its terminator: "SD:a.txt"
        // has 8 characters, hence the 9 below. It has to be set again before the next call.
        uint32_t len = sizeof(out);
        ASSERT_EQ(zv_file_path_type_convert("/sdcard0/a.txt", out, &len), 0);
        EXPECT_STREQ(out, "SD:a.txt");
        EXPECT_EQ(len, 9u);
        len = sizeof(out);
        ASSERT_EQ(zv_file_path_type_convert("/user/d/x", out, &len), 0);
        EXPECT_STREQ(out, "UFS:d/x");
        // "UFS:abc" needs 8 bytes with its terminator, so a size of 5 must be refused, not met
        // with a shortened string.
        len = 5;
        EXPECT_EQ(zv_file_path_type_convert("/user/abc", out, &len), -1);
        len = sizeof(out);
        EXPECT_EQ(zv_file_path_type_convert("/modem/x", out, &len), -1);
        EXPECT_STREQ(zv_get_Letter_by_path("/user"), "UFS:");
        EXPECT_EQ(zv_get_Letter_by_path("/nothing"), nullptr);

        // The secure folder counts at the root or below /sdcard0, and only with a file name after
        // it. The whole folder name must match, so zsfsx does not.
        EXPECT_TRUE(zv_file_check_support_sfs("/zsfs/a", 0));
        EXPECT_FALSE(zv_file_check_support_sfs("/zsfs/", 0));
        EXPECT_TRUE(zv_file_check_support_sfs("/sdcard0/zsfs/a", 0));
        EXPECT_FALSE(zv_file_check_support_sfs("/user/zsfs/a", 0));
        EXPECT_FALSE(zv_file_check_support_sfs("/sdcard0/zsfsx/a", 0));
    });
}

TEST_F(FilePath, ModeStringsAndErrnoCodes)
{
    // The main letter may follow the others, as in "b+r", and b or t leaves the flags alone. A +
    // turns the low 1 into 2 (0x601 to 0x602) and the 0 of "r" into 2. Two main letters, a
    // repeated + and b together with t are refused.
    static const struct {
        const char *mode;
        int flags;
    } kModes[] = {
        {"r", 0},      {"w", 0x601},  {"a", 0x209},  {"rb", 0},     {"tw", 0x601}, {"r+", 2},
        {"w+", 0x602}, {"a+", 0x20A}, {"rb+", 2},    {"+rb", 2},    {"b+r", 2},    {"w+t", 0x602},
        {"rw", -1},    {"r+t+", -1},  {"", -1},      {"x", -1},     {"r++", -1},   {"rbt", -1},
    };
    for (const auto &c : kModes)
        EXPECT_EQ(zv_file_get_mode(c.mode), c.flags) << c.mode;
    EXPECT_EQ(zv_file_get_mode(nullptr), -1);

    static const struct {
        int err;
        uint32_t code;
    } kErr[] = {
        {2, ZV_FILE_FILE_NOT_FOUND}, {12, ZV_FILE_NO_SPACE},     {16, ZV_FILE_ALREADY_OPERATION},
        {20, ZV_DIR_DIR_NOT_EXIST},  {28, ZV_FILE_NO_SPACE},     {30, ZV_FILE_DEVICE_READONLY},
        {31, ZV_FILE_CREATE_EXCEED}, {91, ZV_FILE_INVALID_FILE_NAME}, {139, ZV_FILE_NO_SPACE},
        {5, 0},
    };
    onFreshFlash([] {
        for (const auto &c : kErr) {
            // The error number is planted directly, so no failing call has to be staged for each
            // row.
            osiErrno = c.err;
            EXPECT_EQ(zv_fs_errocode_get(), c.code) << c.err;
        }
    });
}

} // namespace
