/* A test program's own folder of host files under the test framework's
 * temporary folder, named by a prefix and the program's process id, and
 * removed when the program that made it ends (not by a child that shares
 * it). */
#ifndef TESTS_OWN_TEMP_DIR_H
#define TESTS_OWN_TEMP_DIR_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

class OwnTempDir {
public:
    explicit OwnTempDir(const char *prefix)
        : path_(::testing::TempDir() + prefix + std::to_string(getpid())), owner_(getpid())
    {
        std::filesystem::create_directories(path_);
    }
    ~OwnTempDir()
    {
        std::error_code ignored;
        if (getpid() == owner_)
            std::filesystem::remove_all(path_, ignored);
    }
    OwnTempDir(const OwnTempDir &) = delete;
    OwnTempDir &operator=(const OwnTempDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    pid_t owner_;
};

#endif
