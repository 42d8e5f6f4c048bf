/* What the virtual module checks for a new user before it starts, and how
 * its console shows text: the application image given with --app-image is
 * checked on the host (a missing, foreign or damaged file is refused with
 * its reason), and a trace text's bytes reach the terminal printable. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim_factory.h"
#include "trace_port.h"

namespace {

std::vector<char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

/* The CRC-32 the image header holds (over the image with that field zero),
 * as the packing tool makes it. */
uint32_t imageCrc(std::vector<char> image)
{
    for (int i = 8; i < 12; i++)
        image[size_t(i)] = 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : image) {
        crc ^= uint8_t(c);
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void putWord(std::vector<char> &image, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        image[at + size_t(i)] = char(v >> (8 * i));
}

TEST(FirstUse, AnApplicationImageIsCheckedBeforeItIsProgrammed)
{
    const std::string dir = ::testing::TempDir() + "first-use-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::vector<char> good = readFile(SIM_APP_IMAGE);
    ASSERT_GT(good.size(), 128u);

    std::vector<char> flipped = good;
    flipped[flipped.size() / 2] ^= 0x40;
    std::vector<char> otherVersion = good;
    putWord(otherVersion, 12, 0x00070000); /* export version 7.0 */
    putWord(otherVersion, 8, imageCrc(otherVersion));
    std::vector<char> rightCrcOtherByte = good;
    rightCrcOtherByte[rightCrcOtherByte.size() - 1] ^= 0x01;
    putWord(rightCrcOtherByte, 8, imageCrc(rightCrcOtherByte));

    struct Case {
        const char *name;
        std::vector<char> bytes; /* empty: no file written */
        const char *why;         /* the reason's start; nullptr: accepted */
    };
    const Case cases[] = {
        {"good.img", good, nullptr},
        {"changed-but-whole.img", rightCrcOtherByte, nullptr},
        {"missing.img", {}, "no such file"},
        {"text.img", {'h', 'e', 'l', 'l', 'o', '\n'}, "not an application image"},
        {"short.img", std::vector<char>(good.begin(), good.begin() + 200), "damaged: its header gives"},
        {"flipped.img", flipped, "damaged: its CRC is"},
        {"version.img", otherVersion, "built for the export version 7.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        if (!c.bytes.empty())
            writeFile(path, c.bytes);
        std::string why;
        EXPECT_EQ(sim::factory::checkAppImage(path, &why), c.why == nullptr) << why;
        if (c.why != nullptr) {
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        }
    }
    std::string why;
    EXPECT_FALSE(sim::factory::checkAppImage(dir, &why));
    EXPECT_EQ(why, "not a file");
    std::filesystem::remove_all(dir);
}

TEST(FirstUse, ConsoleTextIsPrintable)
{
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain text, 100%", "plain text, 100%"},
        {"line\nend", "line\\x0aend"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},  /* UTF-8 stays */
        {"bad \xc3 lone", "bad \\xc3 lone"},                    /* a cut sequence */
        {"over \xc0\xaf long", "over \\xc0\\xaf long"},           /* an overlong form */
        {"c1 \xc2\x85", "c1 \\xc2\\x85"},                       /* a C1 control */
        {"\xff\xfe", "\\xff\\xfe"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim::module::printableText(c.text), c.shown) << c.shown;
}

} // namespace
