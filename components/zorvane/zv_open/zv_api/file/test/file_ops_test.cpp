// The file operations over the mounted flash: the open-file registry, reads
// and writes at the edges, directories, space, and the NV items.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "osi_api.h"
#include "zorv_vfs_file.h"
#include "zv_file.h"
#include "zv_file_test_support.h"

namespace {

using namespace zvfiletest;

// Exercises the file calls against a real flash file system and checks both the returned codes and
// the files left behind. The suite calls formatOnce before its first test, and each test passes
// its body to onFreshFlash as a lambda. A failed ASSERT leaves just that lambda, which is why the
// bodies return nothing. Error codes are cast to uint32_t on both sides, because the calls return
// them through signed types.
class FileOps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { formatOnce(); }
};

TEST_F(FileOps, SecondOpenOfOneFileIsRefusedUntilClosed)
{
    onFreshFlash([] {
        // Opened without a drive, so the later opens with other spellings must be recognised by
        // the file they resolve to and not by their text.
        ZFILE fd = zv_fopen("abc.txt", "w");
        ASSERT_GT(fd, 0);
        EXPECT_EQ((uint32_t)zv_fopen("UFS:abc.txt", "r"), (uint32_t)ZV_FILE_ALREADY_OPERATION);
        // "dir" need not exist: the ".." removes it from the text before the file system is asked.
        EXPECT_EQ((uint32_t)zv_fopen("UFS:/dir/../abc.txt", "r"), (uint32_t)ZV_FILE_ALREADY_OPERATION);
        EXPECT_EQ(zv_open_file_get_cnt(), 1);
        EXPECT_EQ(zv_file_is_opened("UFS:abc.txt"), fd);
        EXPECT_STREQ(zv_get_file_name_by_fd(fd), "abc.txt");
        EXPECT_EQ(zv_ferror(fd), 0);
        EXPECT_EQ(zv_fclose(fd), 0);
        // The same number stops being valid after the close. A second close reports a file that is
        // not open, while 0 is refused as bad input.
        EXPECT_EQ(zv_ferror(fd), -1);
        EXPECT_EQ((uint32_t)zv_fclose(fd), (uint32_t)ZV_FILE_NOT_OPEN);
        EXPECT_EQ((uint32_t)zv_fclose(0), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
        // The refusal must end with the close, and the two refused opens must leave nothing in the
        // count.
        fd = zv_fopen("UFS:abc.txt", "r");
        EXPECT_GT(fd, 0);
        EXPECT_EQ(zv_fclose(fd), 0);
        EXPECT_EQ(zv_open_file_get_cnt(), 0);
    });
}

TEST_F(FileOps, ReadsWritesAndTextAtTheEdges)
{
    onFreshFlash([] {
        ZFILE fd = zv_fopen("UFS:t.txt", "w+");
        ASSERT_GT(fd, 0);
        // The sizes add up to the 18 checked below: 11 bytes here, 5 for " 42-x", 1 for '!' and 1
        // for the line break.
        EXPECT_EQ(zv_fwrite("hello\nworld", 1, 11, fd), 11);
        EXPECT_EQ(zv_fprintf(fd, " %d-%s", 42, "x"), 5);
        EXPECT_EQ(zv_fputc('!', fd), '!');
        EXPECT_EQ(zv_fputs("\n", fd), 1);
        EXPECT_EQ(zv_ftell(fd), 18);
        EXPECT_EQ(zv_fsize(fd), 18);
        EXPECT_EQ(zv_frewind(fd), 0);
        char line[16];
        // The line break is kept in the result, and reading stops after it although the buffer has
        // room for more.
        EXPECT_STREQ(zv_fgets(line, sizeof(line), fd), "hello\n");
        // Takes the 'w', so the scan below starts at "orld 42-x!".
        EXPECT_EQ(zv_fgetc(fd), 'w');
        char word[8] = {};
        int n = 0;
        EXPECT_EQ(zv_fscanf(fd, "%7s %d", word, &n), 2);
        EXPECT_STREQ(word, "orld");
        EXPECT_EQ(n, 42);
        char buf[4];
        // "-x!" was not converted by the scan, yet the next read is expected to find nothing:
        // after zv_fscanf the position is at the end of the file.
        EXPECT_EQ((uint32_t)zv_fread(buf, 1, 4, fd), (uint32_t)ZV_FILE_READ_ZERO);
        EXPECT_EQ(zv_fgetc(fd), -1);
        EXPECT_EQ(zv_fgets(line, sizeof(line), fd), nullptr);
        // Success is reported as the new position, here 2, and not as 0 as in C's fseek.
        EXPECT_EQ(zv_fseek(fd, 2, VFS_SEEK_SET), 2);
        // Shortens the file from 18 to 5 bytes; the size is checked now through the handle and
        // again by path after closing.
        EXPECT_EQ(zv_ftruncate(fd, 5), 0);
        EXPECT_EQ(zv_fsize(fd), 5);
        // A null buffer and a zero element size are both caller errors, kept apart from the code
        // for reading nothing.
        EXPECT_EQ((uint32_t)zv_fread(nullptr, 1, 1, fd), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
        EXPECT_EQ((uint32_t)zv_fwrite("x", 0, 1, fd), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
        EXPECT_EQ(zv_fsync(fd), 0);
        EXPECT_EQ(zv_fclose(fd), 0);

        struct stat st;
        EXPECT_EQ(zv_stat("UFS:t.txt", &st), 0);
        EXPECT_EQ(st.st_size, 5);
        EXPECT_EQ(zv_file_exist("t.txt"), 0);
        EXPECT_EQ((uint32_t)zv_file_exist("missing.txt"), (uint32_t)ZV_FILE_NOT_EXIST);
        EXPECT_EQ((uint32_t)zv_fopen("missing.txt", "r"), (uint32_t)ZV_FILE_FILE_NOT_FOUND);
        // Two access letters are refused even though the file exists, so the mode and not the
        // lookup causes this error.
        EXPECT_EQ((uint32_t)zv_fopen("t.txt", "rw"), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);

        // Source and target use different spellings of the same drive; the real paths are then
        // checked directly.
        EXPECT_EQ(zv_rename("t.txt", "UFS:u.txt"), 0);
        EXPECT_FALSE(exists("/user/t.txt"));
        EXPECT_TRUE(exists("/user/u.txt"));
        // The source has already been moved away, so this rename has nothing to work on.
        EXPECT_EQ((uint32_t)zv_rename("t.txt", "v.txt"), (uint32_t)ZV_RENAME_FAIL);
        EXPECT_EQ(zv_truncate("u.txt", 1), 0);
        EXPECT_EQ(zv_remove("u.txt"), 0);
        EXPECT_EQ((uint32_t)zv_remove("u.txt"), (uint32_t)ZV_FILE_FILE_NOT_FOUND);
    });
}

TEST_F(FileOps, DirectoriesAndRecursiveRemoval)
{
    onFreshFlash([] {
        // Neither "a" nor "a/b" exists yet, so one call must create the whole chain.
        EXPECT_EQ(zv_mkdir("UFS:a/b/c", 0777), 0);
        EXPECT_TRUE(exists("/user/a/b/c"));
        ZFILE fd = zv_fopen("UFS:a/b/f.txt", "w");
        ASSERT_GT(fd, 0);
        EXPECT_EQ(zv_fclose(fd), 0);
        fd = zv_fopen("UFS:top.txt", "w");
        ASSERT_GT(fd, 0);
        EXPECT_EQ(zv_fclose(fd), 0);
        struct stat st;
        EXPECT_EQ(zv_stat("UFS:a/b", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));

        ZDIR *dir = zv_opendir("UFS:a/b");
        ASSERT_NE(dir, nullptr);
        int seen = 0;
        // Counts just the two expected names, so extra entries such as "." would not disturb the
        // total.
        for (zdirent *e; (e = zv_readdir(dir)) != nullptr;)
            seen += strcmp(e->d_name, "c") == 0 || strcmp(e->d_name, "f.txt") == 0;
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(zv_rewinddir(dir), 0);
        // The loop above ran to the end, so getting an entry here proves that the rewind took
        // effect.
        EXPECT_NE(zv_readdir(dir), nullptr);
        EXPECT_EQ(zv_closedir(dir), 0);

        EXPECT_EQ((uint32_t)zv_rmdir("UFS:a"), (uint32_t)ZV_DIR_REMOVE_FAIL); /* not empty */
        // These targets are refused as input, unlike the non-empty directory above, which fails
        // during removal.
        EXPECT_EQ((uint32_t)zv_rmdir_ex("SFS:"), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
        EXPECT_EQ((uint32_t)zv_rmdir_ex("FOTA:x"), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
        EXPECT_EQ(zv_rmdir_ex("UFS:a"), 0);
        EXPECT_FALSE(exists("/user/a"));
        EXPECT_TRUE(exists("/user/top.txt"));
        // A bare drive name is accepted for UFS and clears what lies below it.
        EXPECT_EQ(zv_rmdir_ex("UFS:"), 0);
        EXPECT_FALSE(exists("/user/top.txt"));
        EXPECT_TRUE(exists("/user")); /* the drive is emptied and kept */
    });
}

// A file that cannot go (held open) two levels down fails the recursive
// removal, of a directory and of a whole drive alike, with the file's code
// (the first failure ends the walk); once the file is closed the removal
// completes.
TEST_F(FileOps, RecursiveRemovalReportsWhatStays)
{
    onFreshFlash([] {
        // The held file sits in a nested directory, so its error has to pass up through the outer
        // levels to reach the caller.
        ASSERT_EQ(zv_mkdir("UFS:a/b", 0777), 0);
        ZFILE held = zv_fopen("UFS:a/b/held.txt", "w");
        ASSERT_GT(held, 0);
        // These two files can be removed, but nothing is asserted about them after a failed walk,
        // because that would depend on the order of the entries.
        for (const char *name : {"UFS:a/f.txt", "UFS:top.txt"}) {
            ZFILE fd = zv_fopen(name, "w");
            ASSERT_GT(fd, 0);
            EXPECT_EQ(zv_fclose(fd), 0);
        }
        EXPECT_EQ((uint32_t)zv_rmdir_ex("UFS:a"), (uint32_t)ZV_FILE_DELETE_FILE_FAIL);
        EXPECT_TRUE(exists("/user/a/b/held.txt"));
        EXPECT_EQ((uint32_t)zv_rmdir_ex("UFS:"), (uint32_t)ZV_FILE_DELETE_FILE_FAIL);
        EXPECT_TRUE(exists("/user/a/b/held.txt"));
        // A missing directory has a different code from a file that cannot be deleted.
        EXPECT_EQ((uint32_t)zv_rmdir_ex("UFS:none"), (uint32_t)ZV_DIR_REMOVE_FAIL);
        EXPECT_EQ(zv_fclose(held), 0);
        // Repeating the same call after the close shows that the failed attempts left the tree in
        // a state that can still be removed.
        EXPECT_EQ(zv_rmdir_ex("UFS:"), 0);
        EXPECT_FALSE(exists("/user/a"));
        EXPECT_FALSE(exists("/user/top.txt"));
        EXPECT_TRUE(exists("/user"));
    });
}

TEST_F(FileOps, SpaceKeepsTheDriveReserveBack)
{
    onFreshFlash([] {
        zstat_vfs st;
        ASSERT_EQ(zv_filesys_get_state(&st, "/user/"), 0);
        // The cast comes before the multiplication, so the product is formed in 64 bits.
        int64_t bytes = (int64_t)st.f_bsize * st.f_bavail;
        EXPECT_EQ(zv_fs_free_size("UFS:"), bytes - ZV_FILE_FLASH_RESERVE);
        EXPECT_EQ(zv_fs_total_size("UFS:"), (int64_t)st.f_bsize * st.f_blocks - ZV_FILE_FLASH_RESERVE);
        // The code passes through int32_t first so that its sign extends to 64 bits and matches
        // the negative value returned.
        EXPECT_EQ(zv_fs_free_size("SD:"), (int64_t)(int32_t)ZV_FILE_GET_DISK_INFO_FAIL); /* no card */
        EXPECT_EQ(zv_fs_free_size("EXNAND:"), (int64_t)(int32_t)ZV_FILE_GET_DISK_INFO_FAIL);
        EXPECT_EQ(zv_fs_free_size(nullptr), (int64_t)(int32_t)ZV_FILE_INVALID_INPUT_VALUE);
        // No file was opened under this number, so the lookup of the descriptor fails before any
        // drive is asked.
        EXPECT_EQ(zv_fs_free_size_by_fd(77), (int64_t)(int32_t)ZV_FILE_NOT_OPEN);

        // A write may exceed the free size by 3072 bytes, not by one more.
        ZFILE fd = zv_fopen("UFS:big.bin", "w");
        ASSERT_GT(fd, 0);
        // Taken after the open, so whatever space creating the file needed is already counted.
        int64_t free_size = zv_fs_free_size_by_fd(fd);
        ASSERT_GT(free_size, 0);
        // One byte is enough although the write claims far more: the size must be refused before
        // the buffer is read.
        static char one;
        EXPECT_EQ((uint32_t)zv_fwrite(&one, 1, (size_t)(free_size + ZV_FILE_WRITE_SLACK + 1), fd),
                  (uint32_t)ZV_FILE_FILE_TOO_LARGE);
        EXPECT_EQ(zv_fclose(fd), 0);
    });
}

TEST_F(FileOps, NvItemsAreWholeFilesInTheirDirectory)
{
    onFreshFlash([] {
        // Two bytes times three gives 6, and the result is in bytes, not in elements as with C's
        // fwrite.
        EXPECT_EQ(zv_nvm_fwrite("app.nv", "abcdef", 2, 3), 6);
        char buf[16] = {};
        // Asks for 16 bytes and gets the 6 stored. The buffer started as zeros, which is what lets
        // it be compared as a string.
        EXPECT_EQ(zv_nvm_fread("app.nv", buf, 1, sizeof(buf)), 6);
        EXPECT_STREQ(buf, "abcdef");
        EXPECT_EQ(zv_nvm_exist("app.nv"), 0);
        EXPECT_EQ(zv_nvm_remove("app.nv"), 0);
        EXPECT_EQ((uint32_t)zv_nvm_exist("app.nv"), (uint32_t)ZV_FILE_NOT_EXIST);
        EXPECT_EQ((uint32_t)zv_nvm_fread("app.nv", buf, 1, 4), (uint32_t)ZV_FILE_FAILED_TO_READ_FILE);

        // Item names stay inside "/zvconfig/".
        for (const char *bad : {"../config/zatsetting.nv", "a/../../modem/x", "", "a//b", "./x", "a\\b"})
            EXPECT_EQ((uint32_t)zv_nvm_fwrite(bad, "x", 1, 1), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE) << bad;
        // The first bad name pointed here, so this checks that the refusal came before anything
        // was written.
        EXPECT_FALSE(exists("/config/zatsetting.nv"));
        EXPECT_EQ((uint32_t)zv_nvm_fwrite("x", nullptr, 1, 1), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);

        static char big[ZV_CUST_NVM_MAX + 1];
        // One byte over the limit is refused and the exact limit is accepted, which fixes the
        // boundary from both sides.
        EXPECT_EQ((uint32_t)zv_cust_nvm_fwrite(big, 1, sizeof(big)), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
        EXPECT_EQ(zv_cust_nvm_fwrite(big, 1, ZV_CUST_NVM_MAX), ZV_CUST_NVM_MAX);
        EXPECT_TRUE(exists("/zvconfig/cust_nvm.nv"));
    });
}

TEST_F(FileOps, FactoryItemsAreReadByHeader)
{
    onFreshFlash([] {
        // Items 0 and 1 of lengths 3 and 5; the count says 2.
        static uint8_t file[48 + 8];
        zv_fac_nvitem_t head = {};
        head.fac_nvitem_count = 2;
        head.fac_nvitem_length[0] = 3;
        head.fac_nvitem_length[1] = 5;
        memcpy(file, &head, sizeof(head));
        // The item bytes must start right where the header ends, at offset 48, because the reader
        // adds sizeof the header.
        memcpy(file + 48, "abcVWXYZ", 8);
        ASSERT_EQ(zv_fac_cust_nvm_fwrite_internal(file, 1, sizeof(file)), (int)sizeof(file));
        // The factory partition is read-only again after the write.
        EXPECT_LT(vfs_sfile_write("/factory/other.nv", "x", 1), 0);

        char buf[8];
        EXPECT_EQ(zv_fac_cust_nvm_fread(1, buf, 1, sizeof(buf)), 5);
        EXPECT_EQ(memcmp(buf, "VWXYZ", 5), 0);
        // The buffer is smaller than the 3-byte item, so the item is cut to 2 bytes and that is
        // still a success.
        EXPECT_EQ(zv_fac_cust_nvm_fread(0, buf, 1, 2), 2);
        EXPECT_EQ(memcmp(buf, "ab", 2), 0);
        // Filled with a visible value so that the zero found below must have come from the call.
        memset(buf, 'q', sizeof(buf));
        EXPECT_EQ(zv_fac_cust_nvm_fread(2, buf, 1, sizeof(buf)), 0); /* beyond the count */
        EXPECT_EQ(buf[0], 0);
        // Unlike id 2, which is a usable slot with no item, 10 lies outside the permitted ids.
        EXPECT_EQ((uint32_t)zv_fac_cust_nvm_fread(10, buf, 1, 1), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);

        // An item whose length reaches past the bytes stored is refused.
        head.fac_nvitem_length[1] = 500;
        memcpy(file, &head, sizeof(head));
        ASSERT_EQ(zv_fac_cust_nvm_fwrite_internal(file, 1, sizeof(file)), (int)sizeof(file));
        // Item 1 would end at 48 + 3 + 500 = 551, but the file holds 56 bytes.
        EXPECT_EQ((uint32_t)zv_fac_cust_nvm_fread(1, buf, 1, sizeof(buf)), (uint32_t)ZV_FILE_ERROR_GENERAL);

        static char vsim[ZV_FAC_VSIM_NVM_MAX + 1];
        EXPECT_EQ((uint32_t)zv_fac_vsim_nvm_fwrite(vsim, 1, sizeof(vsim)), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
        EXPECT_EQ(zv_fac_vsim_nvm_fwrite(vsim, 1, 100), 100);
        // The request is for the maximum size, and the result is the 100 bytes that were stored.
        EXPECT_EQ(zv_fac_vsim_nvm_fread(vsim, 1, ZV_FAC_VSIM_NVM_MAX), 100);
    });
}

TEST_F(FileOps, SettingsAndFactoryWritersKeepToTheirFolders)
{
    onFreshFlash([] {
        vfs_mkdir("/CONFIG", 0777); /* the flash file system tells case apart */
        // The settings writer accepts its folder in capitals, and the file must land in the folder
        // as spelled.
        EXPECT_EQ(zorv_vfs_cfg_nv_write("/CONFIG/a.nv", "abc", 3), 3);
        EXPECT_TRUE(exists("/CONFIG/a.nv"));
        EXPECT_EQ(zorv_vfs_cfg_nv_write("/nvm/a.nv", "abc", 3), -1);
        EXPECT_FALSE(exists("/nvm/a.nv"));
        // The text starts with the right folder but leads out of it, so comparing the prefix alone
        // would not be enough.
        EXPECT_EQ(zorv_vfs_cfg_nv_write("/config/../modem/a.nv", "abc", 3), -1);
        EXPECT_FALSE(exists("/modem/a.nv"));
        EXPECT_EQ(zorv_vfs_cfg_nv_write("/config/b.nv", "abc", 0), -1);
        // The factory writer is held to the same two rules: no way out through "..", and no path
        // in another folder.
        EXPECT_EQ(zorv_vfs_sfile_factory_write("/factory/../user/x", "abc", 3), -1);
        EXPECT_EQ(zorv_vfs_sfile_factory_write("/user/x", "abc", 3), -1);
        EXPECT_EQ(zorv_vfs_sfile_factory_write("/factory/f.nv", "abc", 3), 3);
        EXPECT_LT(vfs_sfile_write("/factory/g.nv", "x", 1), 0); /* read-only again */
        // The marker bytes show which positions a read touches.
        char buf[4] = {'z', 'z', 'z', 'z'};
        EXPECT_EQ(zorv_vfs_sfile_read("/factory/f.nv", buf, 0), -1);
        EXPECT_EQ(zorv_vfs_sfile_read("/factory/missing", buf, 4), -1);
        // Neither the zero-length request nor the missing file may alter the buffer.
        EXPECT_EQ(buf[0], 'z');
        // The file has 3 bytes and 4 were asked for, so the fourth marker must survive.
        EXPECT_EQ(zorv_vfs_sfile_read("/factory/f.nv", buf, 4), 3);
        EXPECT_EQ(memcmp(buf, "abcz", 4), 0);
        EXPECT_EQ(zorv_vfs_sfile_write("/user/w.nv", "q", 1), 1);
        EXPECT_EQ(zorv_vfs_sfile_write(nullptr, "q", 1), -1);
    });
}

} // namespace
