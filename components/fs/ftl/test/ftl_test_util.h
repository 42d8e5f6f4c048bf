/* Helpers of the translation layer's tests: windows on the simulated
 * internal flash, independent page encoding (own CRCs, so the layer's are
 * checked against the definitions), and a check of the RAM map against the
 * flash. */
#ifndef FTL_TEST_UTIL_H
#define FTL_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "../src/fbdev2_priv.h"
#include "drv_spiflash.h"
#include "flash_block_device.h"
#include "sim_flash.h"

namespace ftltest {

struct Window {
    uint32_t start, size, eb, pb;
    uint32_t ebCount() const { return size / eb; }
    uint32_t pbPerEb() const { return eb / pb; }
    uint32_t pbCount() const { return size / pb; }
    uint32_t lbSize() const { return pb - 12; }
    uint32_t lbCount() const { return pbPerEb() * (ebCount() - 1) - 1; }
};

/* CRC-32 (ISO-HDLC), bit by bit from its definition. */
inline uint32_t refCrc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

/* CRC-8/ROHC, bit by bit from its definition. */
inline uint8_t refCrc8Rohc(const uint8_t *p, size_t n)
{
    uint8_t c = 0xFF;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? uint8_t((c >> 1) ^ 0xE0) : uint8_t(c >> 1);
    }
    return c;
}

inline void le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t rdLe32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline uint16_t rdLe16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

inline uint8_t geomByte(const Window &w)
{
    uint8_t rec[20];
    le32(rec, 0x00020000u);
    le32(rec + 4, w.start);
    le32(rec + 8, w.size);
    le32(rec + 12, w.eb);
    le32(rec + 16, w.pb);
    uint8_t c = refCrc8Rohc(rec, sizeof(rec));
    return c == 0 ? 1 : c == 0xFF ? 0x7F : c;
}

/* A complete page as the layer writes it. */
inline std::vector<uint8_t> encodePage(const Window &w, uint8_t geom, uint32_t eraseCount, uint16_t seq, uint16_t lb,
                                       const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> page(w.pb, 0xFF);
    le32(page.data(), geom | (eraseCount << 8));
    if (!data.empty())
        memcpy(page.data() + 4, data.data(), data.size() < w.lbSize() ? data.size() : w.lbSize());
    page[w.pb - 8] = uint8_t(seq);
    page[w.pb - 7] = uint8_t(seq >> 8);
    page[w.pb - 6] = uint8_t(lb);
    page[w.pb - 5] = uint8_t(lb >> 8);
    uint32_t crc = refCrc32(page.data(), w.pb - 4);
    crc = crc == 0 ? 1 : crc == 0xFFFFFFFFu ? 0x7FFFFFFFu : crc;
    le32(page.data() + w.pb - 4, crc);
    return page;
}

inline std::vector<uint8_t> readPage(const Window &w, uint32_t pb)
{
    std::vector<uint8_t> page(w.pb);
    sim::flash::readImage(sim::flash::Chip::Internal, w.start + pb * w.pb, page.data(), page.size());
    return page;
}

inline void writePage(const Window &w, uint32_t pb, const std::vector<uint8_t> &page)
{
    sim::flash::writeImage(sim::flash::Chip::Internal, w.start + pb * w.pb, page.data(), page.size());
}

/* Whether the page holds a complete copy, by the independent encoding. */
inline bool pageIsGood(const Window &w, const std::vector<uint8_t> &page)
{
    uint32_t crc = refCrc32(page.data(), w.pb - 4);
    crc = crc == 0 ? 1 : crc == 0xFFFFFFFFu ? 0x7FFFFFFFu : crc;
    return (rdLe32(page.data()) & 0xFF) == geomByte(w) && rdLe32(page.data() + w.pb - 4) == crc;
}
inline bool tailIsZero(const Window &w, const std::vector<uint8_t> &page)
{
    for (uint32_t i = w.pb - 8; i < w.pb; i++)
        if (page[i] != 0)
            return false;
    return true;
}
inline uint16_t pageSeq(const Window &w, const std::vector<uint8_t> &page) { return rdLe16(page.data() + w.pb - 8); }
inline uint16_t pageLb(const Window &w, const std::vector<uint8_t> &page) { return rdLe16(page.data() + w.pb - 6); }

/* Deterministic content of version `ver` of logical block `lb`. */
inline std::vector<uint8_t> content(const Window &w, uint32_t lb, uint32_t ver)
{
    std::vector<uint8_t> data(w.lbSize());
    uint32_t x = lb * 2654435761u ^ (ver + 1) * 40503u;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return data;
}

inline fbdev2Priv_t *priv(blockDevice_t *dev) { return (fbdev2Priv_t *)dev->priv; }

/* Checks the RAM map against itself and the flash: every mapped block's
 * page is VALID and holds a complete copy of that block; every VALID page
 * is mapped exactly once; the spare's pages are all DELETED; WRITABLE pages
 * are erased; every DELETED page of an erase block in use is not a complete
 * copy (so a rescan cannot resurrect it). "" when consistent. */
inline std::string checkConsistent(blockDevice_t *dev, const Window &w)
{
    fbdev2Priv_t *d = priv(dev);
    char msg[160];
    std::vector<int> owner(d->pb_count, -1);
    for (uint32_t lb = 0; lb < d->lb_count; lb++) {
        uint32_t pb = d->lb2pb[lb];
        if (pb == FBDEV_INDEX_NONE)
            continue;
        if (pb >= d->pb_count || fbdev2PbStatusGet(d, pb) != FBDEV2_PB_ST_VALID || owner[pb] != -1) {
            snprintf(msg, sizeof(msg), "lb %u maps to page %u which is not VALID or mapped twice", lb, pb);
            return msg;
        }
        owner[pb] = int(lb);
        auto page = readPage(w, pb);
        if (!pageIsGood(w, page) || pageLb(w, page) != lb) {
            snprintf(msg, sizeof(msg), "lb %u: page %u on flash is not a good copy of it", lb, pb);
            return msg;
        }
    }
    for (uint32_t pb = 0; pb < d->pb_count; pb++) {
        unsigned st = fbdev2PbStatusGet(d, pb);
        if (st == FBDEV2_PB_ST_VALID && owner[pb] < 0) {
            snprintf(msg, sizeof(msg), "page %u VALID but unmapped", pb);
            return msg;
        }
        if (st == 3) {
            snprintf(msg, sizeof(msg), "page %u has the unused status 3", pb);
            return msg;
        }
        if (st == FBDEV2_PB_ST_WRITABLE) {
            auto page = readPage(w, pb);
            for (uint8_t b : page)
                if (b != 0xFF) {
                    snprintf(msg, sizeof(msg), "page %u WRITABLE but not erased", pb);
                    return msg;
                }
        }
    }
    if (d->next_use_eb == FBDEV_INDEX_NONE || d->next_use_eb >= d->eb_count) {
        snprintf(msg, sizeof(msg), "no spare");
        return msg;
    }
    for (uint32_t n = 0; n < d->pb_per_eb; n++) {
        if (fbdev2PbStatusGet(d, d->next_use_eb * d->pb_per_eb + n) != FBDEV2_PB_ST_DELETED) {
            snprintf(msg, sizeof(msg), "spare eb %u has a page not DELETED", d->next_use_eb);
            return msg;
        }
    }
    for (uint32_t eb = 0; eb < d->eb_count; eb++) {
        if (d->eb_erase_count[eb] > FBDEV2_ERASE_COUNT_MAX) {
            snprintf(msg, sizeof(msg), "eb %u erase count 0x%x", eb, d->eb_erase_count[eb]);
            return msg;
        }
        /* A DELETED page that is still a complete copy would come back at
         * the next scan unless its erase block reads as unused. */
        auto first = readPage(w, eb * d->pb_per_eb);
        uint32_t head = rdLe32(first.data());
        bool ebInUse = head != 0 && (head & 0xFF) == geomByte(w) && (head >> 8) <= FBDEV2_ERASE_COUNT_MAX;
        if (!ebInUse)
            continue;
        for (uint32_t n = 0; n < d->pb_per_eb; n++) {
            uint32_t pb = eb * d->pb_per_eb + n;
            if (fbdev2PbStatusGet(d, pb) != FBDEV2_PB_ST_DELETED)
                continue;
            auto page = readPage(w, pb);
            if (pageIsGood(w, page) && pageLb(w, page) < d->lb_count) {
                snprintf(msg, sizeof(msg), "page %u DELETED in RAM but a complete copy of lb %u on flash", pb, pageLb(w, page));
                return msg;
            }
        }
    }
    return "";
}

inline drvSpiFlash_t *internalFlash() { return drvSpiFlashOpen(DRV_NAME_SPI_FLASH); }

inline blockDevice_t *create(const Window &w, bool readOnly = false)
{
    return flashBlockDeviceCreateV2(internalFlash(), w.start, w.size, w.eb, w.pb, readOnly);
}

inline bool format(const Window &w) { return flashBlockDeviceFormatV2(internalFlash(), w.start, w.size, w.eb, w.pb); }

} // namespace ftltest

#endif
