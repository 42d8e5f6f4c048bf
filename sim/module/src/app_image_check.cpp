/* The host-side check of an application image file before a flash is
 * programmed with it (see sim_factory.h). Its own file: it names the
 * firmware's export version, and with it the export table, which a program
 * that links the factory's programming alone must not pull in. */
#include "sim_factory.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_image.h"
#include "app_image_window.h"
#include "calclib.h"

namespace sim::factory {

namespace {

// A file that cannot be opened gives an empty vector, just as an empty file does, so the result
// alone does not tell the two apart.
std::vector<uint8_t> readHostFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// The first check that fails writes its reason to why, which must not be null, and returns false;
// on success why is left as it was. The order matters: the header's size is bounded before the CRC
// reads that far.
bool checkAppImage(const std::string &path, std::string *why)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        *why = std::filesystem::exists(path, error) ? "not a file" : "no such file";
        return false;
    }
    // Opened just for the error text: readHostFile turns an unreadable file into an empty one,
    // which would then be reported as not being an application image.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::string("cannot be read: ") + strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes = readHostFile(path);
    appImageHeader_t head{};
    if (bytes.size() >= sizeof(head))
        memcpy(&head, bytes.data(), sizeof(head));
    char text[160];
    if (bytes.size() < sizeof(head) || head.magic != APP_IMAGE_MAGIC) {
        *why = "not an application image (tools/appimg/appimg_pack.py makes one from the linked program)";
        return false;
    }
    if (head.image_size <= APP_IMAGE_HEADER_SIZE || head.image_size > bytes.size()) {
        snprintf(text, sizeof(text), "damaged: its header gives %u bytes, the file has %zu", unsigned(head.image_size),
                 bytes.size());
        *why = text;
        return false;
    }
    // The whole file counts here, including bytes after image_size, which the CRC below does not
    // cover.
    if (bytes.size() > kAppImageMaxSize) {
        snprintf(text, sizeof(text), "%zu bytes do not fit the application window of %zu", bytes.size(),
                 kAppImageMaxSize);
        *why = text;
        return false;
    }
    static const uint8_t kZero[4] = {};
    // The stored checksum cannot cover itself, so bytes 8 to 11 enter as zeros. An image_size of
    // 4096 is summed as 8 file bytes, 4 zeros and 4084 file bytes.
    uint32_t crc = crc32Update(crc32Init(), bytes.data(), 8);
    crc = crc32Update(crc, kZero, sizeof(kZero));
    crc = crc32Update(crc, bytes.data() + 12, head.image_size - 12);
    if (crc != head.image_crc) {
        snprintf(text, sizeof(text), "damaged: its CRC is 0x%08x, its header says 0x%08x", unsigned(crc),
                 unsigned(head.image_crc));
        *why = text;
        return false;
    }
    const uint32_t major = head.stub_version >> 16, minor = head.stub_version & 0xFFFF;
    // The majors must be equal and the image's minor may not exceed the firmware's: against 1.5,
    // an image for 1.3 passes, while 1.6 and 2.0 are refused.
    if (major != (gCoreExportVersion >> 16) || minor > (gCoreExportVersion & 0xFFFF)) {
        snprintf(text, sizeof(text), "built for the export version %u.%u; this firmware offers %u.%u",
                 unsigned(major), unsigned(minor), unsigned(gCoreExportVersion >> 16),
                 unsigned(gCoreExportVersion & 0xFFFF));
        *why = text;
        return false;
    }
    return true;
}

bool appImageProgrammed(const std::string &flashImage, const std::string &path)
{
    std::vector<uint8_t> image = readHostFile(path);
    std::ifstream flash(flashImage, std::ios::binary);
    if (image.empty() || !flash.seekg(kAppImageFlashOffset))
        return false;
    // Only as many bytes as the file holds are compared, so what follows them in the flash does
    // not matter. A flash image that ends too early fails on gcount.
    std::vector<uint8_t> window(image.size());
    flash.read(reinterpret_cast<char *>(window.data()), std::streamsize(window.size()));
    return flash.gcount() == std::streamsize(window.size()) && window == image;
}

} // namespace sim::factory
