/* Parsing an update package's header and bulks: every field is read within
 * the header's bytes, and target names are checked before anything uses
 * them. Nothing here touches a file (the fuzz driver runs it alone). */
#include <stdio.h>
#include <string.h>

#include "fupdate.h"
#include "vfs.h"

namespace {

/* A cursor over the header bytes that refuses to read past them. */
struct Reader {
    const uint8_t *p;
    uint32_t avail;
    uint32_t pos = 0;
    bool ok = true;

    // Failure is sticky: once `ok` is false every later read fails too, so callers can read a run
    // of fields and test `ok` once at the end. The 0 returned on failure is not distinguishable
    // from a stored 0. `pos` never passes `avail`, so `avail - pos` cannot wrap.
    uint32_t u32()
    {
        if (!ok || avail - pos < 4) {
            ok = false;
            return 0;
        }
        uint32_t v;
        // Copying the bytes avoids any alignment demand on the header buffer; the value is taken
        // in the processor's own byte order.
        memcpy(&v, p + pos, 4);
        pos += 4;
        return v;
    }

    /* A name of `size` bytes (a multiple of 4), NUL-terminated inside. */
    const char *name(uint32_t size)
    {
        if (!ok || size == 0 || size % 4 != 0 || avail - pos < size) {
            ok = false;
            return nullptr;
        }
        const char *n = reinterpret_cast<const char *>(p + pos);
        // The NUL must lie inside the field, so that later string calls on the name stop within
        // the header. "/a.bin" fits a field of 8: six characters, the NUL and one spare byte.
        if (memchr(n, '\0', size) == nullptr || n[0] == '\0') {
            ok = false;
            return nullptr;
        }
        pos += size;
        return n;
    }

    const fupdateBundle_t *bundles(uint32_t count)
    {
        // Dividing the remaining bytes, rather than multiplying `count`, keeps a huge count from
        // wrapping to a small size and passing.
        if (!ok || count > (avail - pos) / sizeof(fupdateBundle_t)) {
            ok = false;
            return nullptr;
        }
        auto *b = reinterpret_cast<const fupdateBundle_t *>(p + pos);
        pos += count * sizeof(fupdateBundle_t);
        return b;
    }
};

// The name is not copied: `bulk->name` points into the header bytes, which must outlive the bulk.
// `ok` is tested before the name is used because a failed read leaves it null.
bool fileNameOf(Reader &r, fupdateBulk_t *bulk)
{
    bulk->fname_size = r.u32();
    bulk->name = r.name(bulk->fname_size);
    if (!r.ok)
        return false;
    return fupdateNameAllowed(bulk->name);
}

// The order of the reads is the package's field layout for each type, so swapping two lines would
// silently exchange their values.
bool parseFields(Reader &r, fupdateBulk_t *b)
{
    switch (b->type) {
    case BULK_PATCH_RAW_FLASH:
        b->flash_name = r.u32();
        b->base_address = r.u32();
        b->old_size = r.u32();
        b->old_crc = r.u32();
        b->bundle_count = r.u32();
        b->bundles = r.bundles(b->bundle_count);
        return r.ok;
    case BULK_PATCH_BLOCKED_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->old_file_size = r.u32();
        b->old_file_crc = r.u32();
        b->old_size = r.u32();
        b->old_crc = r.u32();
        b->new_size = r.u32();
        b->data_block_size = r.u32();
        b->bundle_count = r.u32();
        b->bundles = r.bundles(b->bundle_count);
        // The limit on bundles is the same one that bounds the piece index in fupdateBlockedFname.
        return r.ok && b->data_block_size != 0 && b->bundle_count <= FUPDATE_BLOCKED_MAX;
    case BULK_PATCH_PLAIN_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->old_size = r.u32();
        b->old_crc = r.u32();
        b->new_size = r.u32();
        b->comp_size = r.u32();
        b->comp_offset = r.u32();
        return r.ok;
    case BULK_PATCH_REMOVE_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->old_size = r.u32();
        b->old_crc = r.u32();
        return r.ok;
    case BULK_PATCH_INSERT_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->new_size = r.u32();
        b->new_crc = r.u32();
        b->comp_size = r.u32();
        b->comp_offset = r.u32();
        return r.ok;
    default:
        return false;
    }
}

} // namespace

extern "C" {

// Accepts only absolute paths that fit VFS_PATH_MAX with their NUL, lie outside FUPDATE_DIR and
// are not one of the package's own files. The comparison is purely textual, which is why path
// components that could spell the same file differently are refused.
bool fupdateNameAllowed(const char *name)
{
    if (name == nullptr || name[0] != '/')
        return false;
    size_t len = strlen(name);
    if (len >= VFS_PATH_MAX)
        return false;
    // `sizeof` counts the literal's NUL, which equals the length with the added slash. The prefix
    // test therefore includes the slash, and a sibling directory whose name merely starts the same
    // way is still allowed.
    if (strncmp(name, FUPDATE_DIR "/", sizeof(FUPDATE_DIR)) == 0 || strcmp(name, FUPDATE_DIR) == 0)
        return false;
    /* The package's own files, wherever the start-up put them. */
    const char *own[] = {gFupdatePackFileName, gFupdateSignFileName, gFupdateStageFileName, gFupdateTempFileName};
    for (const char *path : own) {
        if (path != nullptr && strcmp(name, path) == 0)
            return false;
    }
    /* Every component is a plain name: not empty, not "." nor "..". */
    const char *c = name + 1;
    for (;;) {
        const char *end = strchr(c, '/');
        size_t n = end != nullptr ? size_t(end - c) : strlen(c);
        // An empty component also covers "/" alone, a doubled slash and a trailing one: "/a/"
        // leaves an empty string after the last slash. Names such as "..." or ".a" pass.
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        if (end == nullptr)
            return true;
        c = end + 1;
    }
}

bool fupdateParsePack(const void *header, uint32_t size, fupdatePackInfo_t *info)
{
    if (header == nullptr || info == nullptr || size < sizeof(fupdatePack_t))
        return false;
    memset(info, 0, sizeof(*info));
    memcpy(&info->head, header, sizeof(fupdatePack_t));
    const fupdatePack_t &h = info->head;
    const auto *bytes = static_cast<const uint8_t *>(header);
    uint32_t vsize = h.ver_name_size;
    // Halving the available bytes checks room for both version fields without computing `2 *
    // vsize`, which could wrap for a large value. The subtraction relies on the size test at the
    // top.
    if (h.header_size > size || vsize > (size - sizeof(fupdatePack_t)) / 2)
        return false;
    const char *old_version = reinterpret_cast<const char *>(bytes + sizeof(fupdatePack_t));
    const char *new_version = old_version + vsize;
    // Each version needs a NUL within its own field, so the old one cannot run on into the new
    // one.
    if (vsize == 0 || memchr(old_version, '\0', vsize) == nullptr || memchr(new_version, '\0', vsize) == nullptr)
        return false;
    // Both pointers refer to the caller's header buffer, so `info` is usable only as long as that
    // buffer is.
    info->old_version = old_version;
    info->new_version = new_version;
    info->bulk_offset = uint32_t(sizeof(fupdatePack_t)) + (2 * vsize & ~3u);
    return info->bulk_offset <= h.header_size;
}

bool fupdateParseBulk(const void *data, uint32_t avail, fupdateBulk_t *bulk)
{
    if (data == nullptr || bulk == nullptr)
        return false;
    // Fields that the bulk's type does not carry stay zero or null. After a failure the structure
    // may be partly filled.
    memset(bulk, 0, sizeof(*bulk));
    Reader r{static_cast<const uint8_t *>(data), avail};
    bulk->type = r.u32();
    if (!r.ok || !parseFields(r, bulk))
        return false;
    // The bytes consumed, including the type word, which is the distance from this bulk to
    // whatever follows it.
    bulk->size = r.pos;
    return true;
}

bool fupdateBlockedFname(char *out, size_t out_size, const char *name, unsigned index)
{
    if (index >= FUPDATE_BLOCKED_MAX)
        return false;
    // Index 7 gives "name.007". snprintf returns the length it needed, so a result of `out_size`
    // or more means the name was cut off and is refused.
    int n = snprintf(out, out_size, "%s.%03u", name, index);
    return n > 0 && size_t(n) < out_size;
}

// With blocks of 4096, a size up to 4000 needs 1 block. Up to 4096 * 2000 = 8192000 the result is
// the data blocks plus one, so 4001 gives 2. Beyond that, one more block is added per 2046 data
// blocks: 8192001 has 2001 data blocks and gives 2001 + 1 + 1 = 2003.
int fupdateMapBlockCount(int size, int block_size)
{
    if (size < 0 || block_size < 1)
        return 0;
    if (size <= block_size - 96)
        return 1;
    int n = (size + block_size - 1) / block_size;
    if (size <= block_size * ((block_size - 96) / 2))
        return n + 1;
    int per = (block_size - 4) / 2;
    // For block sizes below 6 `per` is zero or negative, and the test avoids dividing by it.
    return n + 1 + (per > 0 ? (n + per - 1) / per : 0);
}

} // extern "C"
