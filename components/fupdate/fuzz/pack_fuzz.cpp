/* Fuzz target of the update-package parser: the input is a package header.
 * Whatever it holds, the parser must read only inside it, and what it hands
 * out must hold what the installer relies on: version strings terminated
 * inside the header, bulks that end inside it, names that are terminated,
 * allowed and inside their field, bundles inside the header. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fupdate.h"
#include "vfs.h"

const char *gFupdatePackFileName = "/user/fota.pac";
const char *gFupdateSignFileName = "/fota/fota.sign";
const char *gFupdateStageFileName = "/fota/fota.stage";
const char *gFupdateTempFileName = "/fota/fota.tmp";

namespace {

void fail(const char *what)
{
    fprintf(stderr, "pack fuzz: %s\n", what);
    abort();
}

bool inside(const void *p, size_t size, const uint8_t *base, size_t avail)
{
    auto *b = static_cast<const uint8_t *>(p);
    return b >= base && size <= avail && size_t(b - base) <= avail - size;
}

void checkBulk(const fupdateBulk_t &b, const uint8_t *at, uint32_t avail)
{
    if (b.size < 4 || b.size > avail)
        fail("bulk size outside the header");
    if (b.type > BULK_PATCH_INSERT_FILE)
        fail("bulk of an unknown type accepted");
    if (b.type != BULK_PATCH_RAW_FLASH) {
        if (b.name == nullptr || !inside(b.name, b.fname_size, at, b.size) || b.fname_size % 4 != 0)
            fail("name outside its bulk");
        if (memchr(b.name, '\0', b.fname_size) == nullptr)
            fail("unterminated name accepted");
        if (!fupdateNameAllowed(b.name) || strstr(b.name, "/../") != nullptr || strncmp(b.name, "/fota/", 6) == 0)
            fail("unsafe name accepted");
    }
    if (b.bundle_count != 0 && !inside(b.bundles, b.bundle_count * sizeof(fupdateBundle_t), at, b.size))
        fail("bundles outside the bulk");
    if (b.type == BULK_PATCH_BLOCKED_FILE && (b.data_block_size == 0 || b.bundle_count > FUPDATE_BLOCKED_MAX))
        fail("blocked file without pieces accepted");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* A copy of exactly `size` bytes, so that any read past it is seen by
     * the sanitizers. */
    std::vector<uint8_t> header(data, data + size);
    fupdatePackInfo_t info;
    if (!fupdateParsePack(header.data(), uint32_t(header.size()), &info))
        return 0;
    const uint8_t *h = header.data();
    uint32_t hsize = info.head.header_size;
    if (hsize > size || info.bulk_offset > hsize)
        fail("header bounds not kept");
    if (!inside(info.old_version, strlen(info.old_version) + 1, h, size) ||
        !inside(info.new_version, strlen(info.new_version) + 1, h, size))
        fail("version outside the header");
    uint32_t pos = info.bulk_offset;
    for (uint32_t i = 0; i < info.head.bulk_count && i < 10000; i++) {
        fupdateBulk_t b;
        if (!fupdateParseBulk(h + pos, hsize - pos, &b))
            break;
        checkBulk(b, h + pos, hsize - pos);
        pos += b.size;
    }
    char piece[VFS_PATH_MAX];
    if (fupdateBlockedFname(piece, sizeof(piece), "/x", FUPDATE_BLOCKED_MAX))
        fail("piece index beyond the limit named");
    return 0;
}
