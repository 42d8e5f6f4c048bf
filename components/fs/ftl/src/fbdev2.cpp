/* Flash translation layer over a window of SPI NOR flash (format version 2).
 *
 * Power-loss safety rests on three orderings:
 * - a rewrite programs and verifies the new copy (sequence number one
 *   higher) before it deletes the old one, so a cut leaves either copy
 *   complete and the scan keeps the newer complete one;
 * - a collection programs the copies into the spare from the last position
 *   down to the first page, whose head marks the erase block as in use: a
 *   cut before that leaves the spare looking unwritten, and the source still
 *   holds every page;
 * - the source's pages are deleted only after all copies are verified, and
 *   the copies carry the higher sequence numbers. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('F', 'T', 'L', ' ')

#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "fbdev2_priv.h"
#include "osi_api.h"
#include "osi_errno.h"

namespace {

constexpr uint32_t kHeadSize = sizeof(fbdev2BlockHead_t);
constexpr uint32_t kTailSize = sizeof(fbdev2BlockTail_t);
/* The flash driver erases in multiples of 4 KB. */
constexpr uint32_t kFlashEraseUnit = 0x1000;

/* ---- little-endian fields ---- */

uint16_t getLe16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t getLe32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void putLe16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

/* ---- geometry ---- */

struct Geometry {
    uint32_t phys_start, phys_size, eb_size, pb_size;
    uint32_t eb_count, pb_per_eb, pb_count;
    uint8_t geom;
};

uint8_t geometryCheckByte(uint32_t phys_start, uint32_t phys_size, uint32_t eb_size, uint32_t pb_size)
{
    uint8_t rec[sizeof(fbdev2Geom_t)];
    putLe32(rec + offsetof(fbdev2Geom_t, version), FBDEV2_VERSION);
    putLe32(rec + offsetof(fbdev2Geom_t, phys_start), phys_start);
    putLe32(rec + offsetof(fbdev2Geom_t, phys_size), phys_size);
    putLe32(rec + offsetof(fbdev2Geom_t, eb_size), eb_size);
    putLe32(rec + offsetof(fbdev2Geom_t, pb_size), pb_size);
    uint8_t c = crc8RohcCalc(rec, sizeof(rec));
    /* Never 0 (the quick-init mark) nor 0xFF (erased). */
    if (c == 0)
        return 1;
    if (c == 0xFF)
        return 0x7F;
    return c;
}

/* Checks the window geometry and derives the counts. Beyond the layout
 * rules, page numbers must fit the 16-bit index (0xFFFF means none), erase
 * blocks must be whole flash erase units, and the window must lie inside
 * the flash: each would otherwise corrupt the map or stop the system at the
 * first collection instead of refusing here. */
bool prvSetGeom(drvSpiFlash_t *flash, uint32_t phys_start, uint32_t phys_size, uint32_t eb_size,
                uint32_t pb_size, Geometry *g)
{
    if (flash == nullptr) {
        OSI_LOGE("ftl: no flash");
        return false;
    }
    if (!isPowerOfTwo(eb_size) || !isPowerOfTwo(pb_size) || pb_size < 256 || eb_size < pb_size ||
        phys_start % eb_size != 0 || phys_size % eb_size != 0 || phys_size / eb_size < 2) {
        OSI_LOGE("ftl: bad geometry start/0x%x size/0x%x eb/0x%x pb/0x%x", unsigned(phys_start), unsigned(phys_size), unsigned(eb_size), unsigned(pb_size));
        return false;
    }
    if (eb_size % kFlashEraseUnit != 0) {
        OSI_LOGE("ftl: erase block 0x%x is not a multiple of the flash erase unit", unsigned(eb_size));
        return false;
    }
    if (phys_size / pb_size > FBDEV_INDEX_NONE) {
        OSI_LOGE("ftl: %u pages exceed the 16-bit page index", unsigned(phys_size / pb_size));
        return false;
    }
    uint32_t capacity = drvSpiFlashCapacity(flash);
    if (phys_start > capacity || phys_size > capacity - phys_start) {
        OSI_LOGE("ftl: window 0x%x+0x%x beyond the flash (0x%x)", unsigned(phys_start), unsigned(phys_size), unsigned(capacity));
        return false;
    }
    g->phys_start = phys_start;
    g->phys_size = phys_size;
    g->eb_size = eb_size;
    g->pb_size = pb_size;
    g->eb_count = phys_size / eb_size;
    g->pb_per_eb = eb_size / pb_size;
    g->pb_count = phys_size / pb_size;
    g->geom = geometryCheckByte(unsigned(phys_start), unsigned(phys_size), unsigned(eb_size), unsigned(pb_size));
    return true;
}

/* ---- flash access: failures mean broken hardware or a broken invariant ---- */

void flashRead(fbdev2Priv_t *d, uint32_t offset, void *buf, uint32_t size)
{
    if (offset > d->phys_size || size > d->phys_size - offset || !drvSpiFlashRead(d->flash, d->phys_start + offset, buf, size)) {
        OSI_LOGE("ftl: flash read failed at 0x%x size 0x%x", unsigned(d->phys_start + offset), unsigned(size));
        osiPanic();
    }
}

void flashProgram(fbdev2Priv_t *d, uint32_t offset, const void *data, uint32_t size)
{
    if (offset > d->phys_size || size > d->phys_size - offset || !drvSpiFlashWrite(d->flash, d->phys_start + offset, data, size)) {
        OSI_LOGE("ftl: flash program failed at 0x%x size 0x%x", unsigned(d->phys_start + offset), unsigned(size));
        osiPanic();
    }
}

void flashEraseBlock(fbdev2Priv_t *d, uint32_t eb)
{
    if (eb >= d->eb_count || !drvSpiFlashErase(d->flash, d->phys_start + eb * d->eb_size, d->eb_size)) {
        OSI_LOGE("ftl: flash erase failed at 0x%x", unsigned(d->phys_start + eb * d->eb_size));
        osiPanic();
    }
}

/* ---- page status ---- */

uint32_t pbOffset(const fbdev2Priv_t *d, uint32_t pb) { return pb * d->pb_size; }
uint32_t ebOfPb(const fbdev2Priv_t *d, uint32_t pb) { return pb / d->pb_per_eb; }
uint32_t firstPbOfEb(const fbdev2Priv_t *d, uint32_t eb) { return eb * d->pb_per_eb; }

void setPbStatus(fbdev2Priv_t *d, uint32_t pb, unsigned st)
{
    uint32_t shift = 2 * (pb % 16);
    d->pbstatus[pb / 16] = (d->pbstatus[pb / 16] & ~(3u << shift)) | ((st & 3u) << shift);
}

void setEbStatus(fbdev2Priv_t *d, uint32_t eb, unsigned st)
{
    uint32_t first = firstPbOfEb(d, eb);
    for (uint32_t n = 0; n < d->pb_per_eb; n++)
        setPbStatus(d, first + n, st);
}

uint32_t countEbStatus(const fbdev2Priv_t *d, uint32_t eb, unsigned st)
{
    uint32_t first = firstPbOfEb(d, eb), count = 0;
    for (uint32_t n = 0; n < d->pb_per_eb; n++)
        count += fbdev2PbStatusGet(d, first + n) == st ? 1 : 0;
    return count;
}

/* The lowest-numbered WRITABLE page (state 2: high bit set, low bit clear),
 * or none. */
uint32_t findWritablePb(const fbdev2Priv_t *d)
{
    uint32_t words = (d->pb_count + 15) / 16;
    for (uint32_t w = 0; w < words; w++) {
        uint32_t v = d->pbstatus[w];
        uint32_t writable = v & 0xAAAAAAAAu & ~((v & 0x55555555u) << 1);
        if (writable != 0) {
            uint32_t pb = w * 16 + uint32_t(__builtin_ctz(writable)) / 2;
            return pb < d->pb_count ? pb : FBDEV_INDEX_NONE;
        }
    }
    return FBDEV_INDEX_NONE;
}

/* ---- page contents ---- */

uint32_t pageCrc(const fbdev2Priv_t *d, const uint8_t *page)
{
    uint32_t crc = crc32Calc(page, d->pb_size - 4);
    /* 0 and all ones would read as a deleted or erased tail. */
    if (crc == 0)
        return 1;
    if (crc == 0xFFFFFFFFu)
        return 0x7FFFFFFFu;
    return crc;
}

uint8_t *tailOf(const fbdev2Priv_t *d, uint8_t *page) { return page + d->pb_size - kTailSize; }
fbdev2Seq_t seqOf(const fbdev2Priv_t *d, uint8_t *page) { return getLe16(tailOf(d, page) + offsetof(fbdev2BlockTail_t, seq)); }
uint16_t lbOf(const fbdev2Priv_t *d, uint8_t *page) { return getLe16(tailOf(d, page) + offsetof(fbdev2BlockTail_t, lb)); }

uint32_t headWord(const fbdev2Priv_t *d, uint32_t eb)
{
    uint32_t erase_count = d->eb_erase_count[eb];
    return uint32_t(d->geom) | (erase_count << 8);
}

/* Stamps the page in pb_mem for erase block `eb` with `seq` and `lb`. */
void sealPage(fbdev2Priv_t *d, uint32_t eb, fbdev2Seq_t seq, uint16_t lb)
{
    uint8_t *page = d->pb_mem;
    putLe32(page, headWord(d, eb));
    uint8_t *tail = tailOf(d, page);
    putLe16(tail + offsetof(fbdev2BlockTail_t, seq), seq);
    putLe16(tail + offsetof(fbdev2BlockTail_t, lb), lb);
    putLe32(tail + offsetof(fbdev2BlockTail_t, crc), pageCrc(d, page));
}

/* Programs pb_mem into page `pb` and checks it by reading back. */
void programPage(fbdev2Priv_t *d, uint32_t pb)
{
    flashProgram(d, pbOffset(d, pb), d->pb_mem, d->pb_size);
    if (!drvSpiFlashReadCheck(d->flash, d->phys_start + pbOffset(d, pb), d->pb_mem, d->pb_size)) {
        OSI_LOGE("ftl: page %u reads back wrong after programming", unsigned(pb));
        osiPanic();
    }
}

void zeroTail(fbdev2Priv_t *d, uint32_t pb)
{
    static const uint8_t zeros[kTailSize] = {};
    flashProgram(d, pbOffset(d, pb) + d->pb_size - kTailSize, zeros, kTailSize);
}

/* Classifies page `pb` from flash, leaving it in pb_mem. */
unsigned prvPbReadStatus(fbdev2Priv_t *d, uint32_t pb)
{
    uint8_t *page = d->pb_mem;
    flashRead(d, pbOffset(d, pb), page, d->pb_size);
    uint32_t head = getLe32(page);
    if (head == 0)
        return FBDEV2_PB_ST_QUICKINIT;
    uint8_t geom = uint8_t(head);
    uint32_t erase_count = head >> 8;
    if (pb % d->pb_per_eb == 0) {
        /* The layer writes a first head whole, with this geometry byte, or
         * not at all. Any other byte (not only one with bits the geometry
         * byte lacks) means an erase block not written as a whole under
         * this geometry: above all a quick-initialised one whose erase was
         * cut just after it started, whose head is no longer 0 while its
         * other pages still hold complete copies from before the format.
         * Taking those would bring stale contents back. */
        if (geom != d->geom || erase_count > FBDEV2_ERASE_COUNT_MAX)
            return FBDEV2_PB_ST_EB_INVALID;
    } else if (erase_count > FBDEV2_ERASE_COUNT_MAX) {
        return FBDEV2_PB_ST_INVALID;
    }
    if (geom != d->geom)
        return FBDEV2_PB_ST_INVALID;
    const uint8_t *tail = tailOf(d, page);
    static const uint8_t zeros[kTailSize] = {};
    if (memcmp(tail, zeros, kTailSize) == 0)
        return FBDEV2_PB_ST_DELETED;
    uint32_t crc = getLe32(tail + offsetof(fbdev2BlockTail_t, crc));
    if (crc == 0 || crc == 0xFFFFFFFFu)
        return FBDEV2_PB_ST_INVALID;
    return crc == pageCrc(d, page) ? FBDEV2_PB_ST_VALID : FBDEV2_PB_ST_INVALID;
}

/* The erase block all of whose pages are DELETED with the least erase
 * count (the lowest-numbered on a tie), or none. */
uint32_t prvEbFindGcTo(const fbdev2Priv_t *d)
{
    uint32_t best = FBDEV_INDEX_NONE;
    for (uint32_t eb = 0; eb < d->eb_count; eb++) {
        if (countEbStatus(d, eb, FBDEV2_PB_ST_DELETED) != d->pb_per_eb)
            continue;
        if (best == FBDEV_INDEX_NONE || d->eb_erase_count[eb] < d->eb_erase_count[best])
            best = eb;
    }
    return best;
}

/* ---- scan ---- */

struct ScanStats {
    uint32_t valid = 0, deleted = 0, unwritten = 0, damaged = 0, superseded = 0, out_of_range = 0;
    uint32_t quickinit_ebs = 0, unwritten_ebs = 0;
};

/* The page that stays mapped when `pb` and the mapped page `mapped` hold
 * the same logical block. */
uint32_t pickCopy(fbdev2Priv_t *d, uint32_t pb, fbdev2Seq_t seq, uint32_t mapped, bool newest_wins)
{
    uint8_t raw[2];
    flashRead(d, pbOffset(d, mapped) + d->pb_size - kTailSize + offsetof(fbdev2BlockTail_t, seq), raw, sizeof(raw));
    int16_t diff = int16_t(uint16_t(seq - getLe16(raw)));
    bool this_wins = newest_wins ? diff > 0 : !(diff > 0);
    return this_wins ? pb : mapped;
}

void scanPage(fbdev2Priv_t *d, uint32_t pb, unsigned st, bool newest_wins, fbdevIndex_t *losers,
              uint32_t *loser_count, ScanStats *stats)
{
    if (st != FBDEV2_PB_ST_VALID) {
        /* A page that fails its checks yet is not erased was cut while
         * being programmed, or was damaged afterwards: the format cannot
         * tell which, so it is dropped either way, and counted. */
        if (st == FBDEV2_PB_ST_DELETED)
            stats->deleted++;
        else if (getLe32(d->pb_mem) == 0xFFFFFFFFu)
            stats->unwritten++;
        else
            stats->damaged++;
        setPbStatus(d, pb, FBDEV2_PB_ST_DELETED);
        return;
    }
    uint16_t lb = lbOf(d, d->pb_mem);
    if (lb >= d->lb_count) {
        stats->out_of_range++;
        setPbStatus(d, pb, FBDEV2_PB_ST_DELETED);
        return;
    }
    stats->valid++;
    uint32_t mapped = d->lb2pb[lb];
    if (mapped == FBDEV_INDEX_NONE) {
        d->lb2pb[lb] = fbdevIndex_t(pb);
        setPbStatus(d, pb, FBDEV2_PB_ST_VALID);
        return;
    }
    uint32_t winner = pickCopy(d, pb, seqOf(d, d->pb_mem), mapped, newest_wins);
    uint32_t loser = winner == pb ? mapped : pb;
    setPbStatus(d, winner, FBDEV2_PB_ST_VALID);
    setPbStatus(d, loser, FBDEV2_PB_ST_DELETED);
    d->lb2pb[lb] = fbdevIndex_t(winner);
    losers[(*loser_count)++] = fbdevIndex_t(loser);
    stats->superseded++;
}

bool prvScan(fbdev2Priv_t *d, bool newest_wins)
{
    for (uint32_t lb = 0; lb < d->pb_count; lb++)
        d->lb2pb[lb] = FBDEV_INDEX_NONE;
    fbdevIndex_t *losers = (fbdevIndex_t *)malloc(d->pb_count * sizeof(fbdevIndex_t));
    if (losers == nullptr) {
        OSI_LOGE("ftl: no memory to scan");
        return false;
    }
    uint32_t loser_count = 0;
    uint32_t greatest = 0;
    ScanStats stats;
    for (uint32_t eb = 0; eb < d->eb_count; eb++) {
        uint32_t first = firstPbOfEb(d, eb);
        unsigned st = prvPbReadStatus(d, first);
        if (st == FBDEV2_PB_ST_QUICKINIT || st == FBDEV2_PB_ST_EB_INVALID) {
            setEbStatus(d, eb, FBDEV2_PB_ST_DELETED);
            d->eb_erase_count[eb] = st == FBDEV2_PB_ST_QUICKINIT ? 1 : 0;
            if (st == FBDEV2_PB_ST_QUICKINIT)
                stats.quickinit_ebs++;
            else
                stats.unwritten_ebs++;
        } else {
            d->eb_erase_count[eb] = getLe32(d->pb_mem) >> 8;
            for (uint32_t n = 0; n < d->pb_per_eb; n++) {
                if (n != 0)
                    st = prvPbReadStatus(d, first + n);
                scanPage(d, first + n, st, newest_wins, losers, &loser_count, &stats);
            }
        }
        if (d->eb_erase_count[eb] > greatest)
            greatest = d->eb_erase_count[eb];
    }
    for (uint32_t eb = 0; eb < d->eb_count; eb++) {
        if (d->eb_erase_count[eb] == 0)
            d->eb_erase_count[eb] = greatest > 0 ? greatest - 1 : 0;
    }
    d->next_use_eb = fbdevIndex_t(prvEbFindGcTo(d));
    OSI_LOGI("ftl: scan (%s wins) valid/%u deleted/%u unwritten/%u damaged/%u superseded/%u out-of-range/%u"
             " quick-init-eb/%u unwritten-eb/%u spare/%d",
             newest_wins ? "newest" : "oldest", unsigned(stats.valid), unsigned(stats.deleted), unsigned(stats.unwritten),
             unsigned(stats.damaged), unsigned(stats.superseded), unsigned(stats.out_of_range),
             unsigned(stats.quickinit_ebs), unsigned(stats.unwritten_ebs),
             d->next_use_eb == FBDEV_INDEX_NONE ? -1 : int(d->next_use_eb));
    if (stats.damaged + stats.out_of_range > 0)
        OSI_LOGW("ftl: %u pages fail their checks (cut while programmed, or damaged) and are dropped",
                 unsigned(stats.damaged + stats.out_of_range));
    if (d->next_use_eb == FBDEV_INDEX_NONE) {
        free(losers);
        return false;
    }
    if (!d->read_only) {
        for (uint32_t n = 0; n < loser_count; n++)
            zeroTail(d, losers[n]);
    }
    free(losers);
    return true;
}

/* ---- garbage collection ---- */

/* Among erase blocks other than the spare, the one holding at least one
 * DELETED page with the least erase count, or none. */
uint32_t findGcSource(const fbdev2Priv_t *d)
{
    uint32_t best = FBDEV_INDEX_NONE;
    for (uint32_t eb = 0; eb < d->eb_count; eb++) {
        if (eb == d->next_use_eb || countEbStatus(d, eb, FBDEV2_PB_ST_DELETED) == 0)
            continue;
        if (best == FBDEV_INDEX_NONE || d->eb_erase_count[eb] < d->eb_erase_count[best])
            best = eb;
    }
    return best;
}

void eraseSpare(fbdev2Priv_t *d, uint32_t spare)
{
    flashEraseBlock(d, spare);
    /* Capped: a larger count would make the block's heads read as
     * unwritten at the next scan, and its pages would be dropped. */
    if (d->eb_erase_count[spare] < FBDEV2_ERASE_COUNT_MAX)
        d->eb_erase_count[spare]++;
    setEbStatus(d, spare, FBDEV2_PB_ST_WRITABLE);
}

/* Copies the VALID pages of `source` into the freshly erased `spare`, from
 * its position k-1 down to 0, so that the head proving the spare in use is
 * programmed last; then deletes them in the source. */
void moveValidPages(fbdev2Priv_t *d, uint32_t source, uint32_t spare, uint32_t k)
{
    uint32_t src_first = firstPbOfEb(d, source);
    uint32_t dst = firstPbOfEb(d, spare) + k;
    for (uint32_t n = 0; n < d->pb_per_eb; n++) {
        uint32_t pb = src_first + n;
        if (fbdev2PbStatusGet(d, pb) != FBDEV2_PB_ST_VALID)
            continue;
        flashRead(d, pbOffset(d, pb), d->pb_mem, d->pb_size);
        uint16_t lb = lbOf(d, d->pb_mem);
        if (lb >= d->lb_count || d->lb2pb[lb] != pb) {
            OSI_LOGE("ftl: page %u is valid but not mapped (lb %u)", unsigned(pb), unsigned(lb));
            osiPanic();
        }
        dst--;
        sealPage(d, spare, fbdev2Seq_t(seqOf(d, d->pb_mem) + 1), lb);
        programPage(d, dst);
        setPbStatus(d, dst, FBDEV2_PB_ST_VALID);
        d->lb2pb[lb] = fbdevIndex_t(dst);
    }
    for (uint32_t n = 0; n < d->pb_per_eb; n++) {
        if (fbdev2PbStatusGet(d, src_first + n) == FBDEV2_PB_ST_VALID)
            zeroTail(d, src_first + n);
    }
    setEbStatus(d, source, FBDEV2_PB_ST_DELETED);
}

void collectGarbage(fbdev2Priv_t *d)
{
    uint32_t source = findGcSource(d);
    uint32_t spare = d->next_use_eb;
    if (source == FBDEV_INDEX_NONE || spare == FBDEV_INDEX_NONE) {
        OSI_LOGE("ftl: collection without %s", source == FBDEV_INDEX_NONE ? "source" : "spare");
        osiPanic();
    }
    uint32_t k = countEbStatus(d, source, FBDEV2_PB_ST_VALID);
    OSI_LOGD("ftl: collect eb %u (erases %u, %u valid) into eb %u", unsigned(source), unsigned(d->eb_erase_count[source]), unsigned(k),
             unsigned(spare));
    eraseSpare(d, spare);
    if (k > 0)
        moveValidPages(d, source, spare, k);
    d->next_use_eb = fbdevIndex_t(prvEbFindGcTo(d));
    if (d->next_use_eb == FBDEV_INDEX_NONE) {
        OSI_LOGE("ftl: no spare after collection");
        osiPanic();
    }
}

/* ---- block operations ---- */

fbdev2Priv_t *privOf(blockDevice_t *dev) { return (fbdev2Priv_t *)dev->priv; }

bool lbInRange(const fbdev2Priv_t *d, uint64_t nr, int n) { return nr < d->lb_count && uint64_t(n) < d->lb_count - nr; }

int readOne(fbdev2Priv_t *d, uint32_t lb, uint8_t *buf)
{
    uint32_t pb = d->lb2pb[lb];
    if (pb == FBDEV_INDEX_NONE)
        memset(buf, 0xFF, d->lb_size);
    else
        flashRead(d, pbOffset(d, pb) + kHeadSize, buf, d->lb_size);
    d->lb_read_count++;
    return 0;
}

int writeOne(fbdev2Priv_t *d, uint32_t lb, const uint8_t *data)
{
    uint32_t pb = findWritablePb(d);
    if (pb == FBDEV_INDEX_NONE) {
        collectGarbage(d);
        pb = findWritablePb(d);
        if (pb == FBDEV_INDEX_NONE)
            return -OSI_ENOMEM;
    }
    uint32_t old = d->lb2pb[lb];
    fbdev2Seq_t seq = 1;
    if (old != FBDEV_INDEX_NONE) {
        uint8_t raw[2];
        flashRead(d, pbOffset(d, old) + d->pb_size - kTailSize + offsetof(fbdev2BlockTail_t, seq), raw, sizeof(raw));
        seq = fbdev2Seq_t(getLe16(raw) + 1);
    }
    memcpy(d->pb_mem + kHeadSize, data, d->lb_size);
    sealPage(d, ebOfPb(d, pb), seq, uint16_t(lb));
    programPage(d, pb);
    setPbStatus(d, pb, FBDEV2_PB_ST_VALID);
    if (old != FBDEV_INDEX_NONE) {
        setPbStatus(d, old, FBDEV2_PB_ST_DELETED);
        zeroTail(d, old);
    }
    d->lb2pb[lb] = fbdevIndex_t(pb);
    d->lb_write_count++;
    return 0;
}

void eraseOne(fbdev2Priv_t *d, uint32_t lb)
{
    uint32_t pb = d->lb2pb[lb];
    if (pb == FBDEV_INDEX_NONE)
        return;
    d->lb_erase_count++;
    setPbStatus(d, pb, FBDEV2_PB_ST_DELETED);
    if (!d->read_only)
        zeroTail(d, pb);
    d->lb2pb[lb] = FBDEV_INDEX_NONE;
}

int prvRead(blockDevice_t *dev, uint64_t nr, int count, void *buf)
{
    fbdev2Priv_t *d = privOf(dev);
    if (count < 0)
        return -OSI_EINVAL;
    osiMutexLock(d->lock);
    uint8_t *out = (uint8_t *)buf;
    int n = 0;
    for (; n < count; n++) {
        if (buf == nullptr || !lbInRange(d, nr, n)) {
            osiMutexUnlock(d->lock);
            return -OSI_EINVAL;
        }
        readOne(d, uint32_t(nr + n), out + size_t(n) * dev->block_size);
    }
    osiMutexUnlock(d->lock);
    return n;
}

int prvWrite(blockDevice_t *dev, uint64_t nr, int count, const void *data)
{
    fbdev2Priv_t *d = privOf(dev);
    if (d->read_only)
        return -OSI_EIO;
    if (count < 0)
        return -OSI_EINVAL;
    osiMutexLock(d->lock);
    const uint8_t *in = (const uint8_t *)data;
    int n = 0;
    for (; n < count; n++) {
        if (data == nullptr || !lbInRange(d, nr, n)) {
            osiMutexUnlock(d->lock);
            return -OSI_EINVAL;
        }
        int r = writeOne(d, uint32_t(nr + n), in + size_t(n) * dev->block_size);
        if (r < 0) {
            osiMutexUnlock(d->lock);
            return r;
        }
    }
    osiMutexUnlock(d->lock);
    return n;
}

int prvErase(blockDevice_t *dev, uint64_t nr, int count)
{
    fbdev2Priv_t *d = privOf(dev);
    if (count < 0)
        return -OSI_EINVAL;
    osiMutexLock(d->lock);
    int n = 0;
    for (; n < count; n++) {
        if (!lbInRange(d, nr, n)) {
            osiMutexUnlock(d->lock);
            return -OSI_EINVAL;
        }
        eraseOne(d, uint32_t(nr + n));
    }
    osiMutexUnlock(d->lock);
    return n;
}

int prvStat(blockDevice_t *dev, blockDeviceStat_t *out)
{
    fbdev2Priv_t *d = privOf(dev);
    if (out == nullptr)
        return -OSI_EINVAL;
    osiMutexLock(d->lock);
    out->read_block_count = d->lb_read_count;
    out->write_block_count = d->lb_write_count;
    out->erase_block_count = d->lb_erase_count;
    out->min_erase_count = FBDEV2_ERASE_COUNT_MAX;
    out->max_erase_count = 0;
    for (uint32_t eb = 0; eb < d->eb_count; eb++) {
        if (d->eb_erase_count[eb] < out->min_erase_count)
            out->min_erase_count = d->eb_erase_count[eb];
        if (d->eb_erase_count[eb] > out->max_erase_count)
            out->max_erase_count = d->eb_erase_count[eb];
    }
    osiMutexUnlock(d->lock);
    return 0;
}

void prvDestroy(blockDevice_t *dev)
{
    if (dev == nullptr)
        return;
    osiMutexDelete(privOf(dev)->lock);
    free(dev);
}

size_t alignUp4(size_t v) { return (v + 3) & ~size_t(3); }

/* The device record, the private record, the page buffer, lb2pb,
 * eb_erase_count and pbstatus, in one allocation. */
blockDevice_t *allocateDevice(const Geometry &g)
{
    size_t off_priv = alignUp4(sizeof(blockDevice_t));
    size_t off_page = alignUp4(off_priv + sizeof(fbdev2Priv_t));
    size_t off_lb2pb = alignUp4(off_page + g.pb_size);
    size_t off_counts = alignUp4(off_lb2pb + size_t(g.pb_count) * sizeof(fbdevIndex_t));
    size_t off_status = alignUp4(off_counts + size_t(g.eb_count) * sizeof(uint32_t));
    size_t total = off_status + FBDEV2_PBSTATUS_BYTES(g.pb_count);
    uint8_t *mem = (uint8_t *)calloc(1, total);
    if (mem == nullptr)
        return nullptr;
    blockDevice_t *dev = (blockDevice_t *)mem;
    fbdev2Priv_t *d = (fbdev2Priv_t *)(mem + off_priv);
    d->pb_mem = mem + off_page;
    d->lb2pb = (fbdevIndex_t *)(mem + off_lb2pb);
    d->eb_erase_count = (uint32_t *)(mem + off_counts);
    d->pbstatus = (uint32_t *)(mem + off_status);
    dev->priv = d;
    return dev;
}

} // namespace

blockDevice_t *flashBlockDeviceCreateV2(drvSpiFlash_t *flash, uint32_t phys_start, uint32_t phys_size,
                                        uint32_t phys_erase_size, uint32_t block_size, bool read_only)
{
    Geometry g;
    if (!prvSetGeom(flash, phys_start, phys_size, phys_erase_size, block_size, &g))
        return nullptr;
    blockDevice_t *dev = allocateDevice(g);
    if (dev == nullptr) {
        OSI_LOGE("ftl: no memory for a device of %u pages", unsigned(g.pb_count));
        return nullptr;
    }
    fbdev2Priv_t *d = privOf(dev);
    d->flash = flash;
    d->read_only = read_only;
    d->geom = g.geom;
    d->phys_start = g.phys_start;
    d->phys_size = g.phys_size;
    d->eb_size = g.eb_size;
    d->eb_count = g.eb_count;
    d->pb_count = g.pb_count;
    d->pb_per_eb = g.pb_per_eb;
    d->pb_size = g.pb_size;
    d->lb_size = g.pb_size - FBDEV2_PAGE_OVERHEAD;
    d->lb_count = g.pb_per_eb * (g.eb_count - 1) - 1;
    d->next_use_eb = FBDEV_INDEX_NONE;
    dev->ops.read = prvRead;
    dev->ops.write = prvWrite;
    dev->ops.erase = prvErase;
    dev->ops.stat = prvStat;
    dev->ops.destroy = prvDestroy;
    dev->block_size = d->lb_size;
    dev->block_count = d->lb_count;
    OSI_LOGI("ftl: create start/0x%x size/0x%x eb/0x%x pb/0x%x geom/0x%02x lb_count/%u%s", unsigned(phys_start),
             unsigned(phys_size), unsigned(phys_erase_size), unsigned(block_size), unsigned(d->geom), unsigned(d->lb_count), read_only ? " read-only" : "");
    if (!prvScan(d, true) && !prvScan(d, false)) {
        OSI_LOGE("ftl: no free erase block in window 0x%x+0x%x", unsigned(phys_start), unsigned(phys_size));
        free(dev);
        return nullptr;
    }
    d->lock = osiMutexCreate();
    if (d->lock == nullptr) {
        free(dev);
        return nullptr;
    }
    return dev;
}

bool flashBlockDeviceFormatV2(drvSpiFlash_t *flash, uint32_t phys_start, uint32_t phys_size,
                              uint32_t phys_erase_size, uint32_t block_size)
{
    Geometry g;
    if (!prvSetGeom(flash, phys_start, phys_size, phys_erase_size, block_size, &g))
        return false;
    static const uint8_t zeros[kHeadSize] = {};
    for (uint32_t eb = 0; eb < g.eb_count; eb++) {
        if (!drvSpiFlashWrite(flash, phys_start + eb * g.eb_size, zeros, sizeof(zeros))) {
            OSI_LOGE("ftl: format failed at 0x%x", unsigned(phys_start + eb * g.eb_size));
            return false;
        }
    }
    return true;
}
