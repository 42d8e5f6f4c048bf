/* Model of the display engine and of serial LCD panels; see sim_lcd.h and
 * hal_lcd.h. */
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "hal_lcd.h"
#include "sim_chip.h"
#include "sim_lcd.h"

namespace sim::lcd {

// Turns display register writes into pixels on a simulated serial panel and saves its picture as
// PNG. EngineModel sends single commands and data, or composes a whole frame from background,
// video and overlay layers, and passes 9-bit words to the attached panel. PanelDevice decodes them
// into its frame buffer and, on deselect, counts the frame and may write the file. The firmware
// has to open the panel's window with single cycles before it starts a frame, since the engine
// sends only pixel data.
PanelDevice::PanelDevice(uint32_t id, uint8_t mount, unsigned w, unsigned h)
    : width(w), height(h), frame(size_t(w) * h, 0), id_(id), mount_(mount)
{
}

uint32_t PanelDevice::exchange(uint32_t out, unsigned bits)
{
    HostAllocScope host; /* the command log outlives the firmware's heap */
    if (bits == 8) { /* a read phase: dummy byte first, then the answer */
        unsigned i = readIndex_++;
        if (!answers || cmd_ != 0x04)
            return 0;
        // An id of 0x112233 is answered as 0, 0x33, 0x22, 0x11, then zeros.
        return i == 0 ? 0 : i <= 3 ? uint8_t(id_ >> (8 * (i - 1))) : 0;
    }
    // Bit 8 of a 9-bit word tells data (1) from a command (0).
    if (out & 0x100)
        data(uint8_t(out));
    else
        command(uint8_t(out));
    return 0;
}

void PanelDevice::command(uint8_t c)
{
    cmd_ = c;
    // A new command drops unfinished arguments and half a pixel, so bytes cannot leak from one
    // command into the next.
    args_.clear();
    readIndex_ = 0;
    haveHigh_ = false;
    commands.push_back(c);
    // MIPI display command codes; 0x2C begins a memory write at the window's first pixel.
    switch (c) {
    case 0x11: sleeping = false; break;
    case 0x10: sleeping = true; break;
    case 0x29: displayOn = true; break;
    case 0x28: displayOn = false; break;
    case 0x2C:
        c_ = col0_;
        r_ = row0_;
        break;
    default: break;
    }
}

void PanelDevice::data(uint8_t v)
{
    if (cmd_ == 0x2C) {
        // Pixels arrive high byte first: 0xF8 then 0x00 is stored as 0xF800, pure red.
        if (!haveHigh_) {
            high_ = v;
            haveHigh_ = true;
        } else {
            haveHigh_ = false;
            putPixel(uint16_t(high_ << 8 | v));
        }
        return;
    }
    args_.push_back(v);
    if (cmd_ == 0x36 && args_.size() == 1)
        madctl = v;
    // The window changes only with the fourth byte, and its end is inclusive: 0x00 0x10 0x00 0x1F
    // selects 16 to 31, 16 columns or rows.
    if ((cmd_ == 0x2A || cmd_ == 0x2B) && args_.size() == 4) {
        unsigned a = unsigned(args_[0]) << 8 | args_[1], b = unsigned(args_[2]) << 8 | args_[3];
        (cmd_ == 0x2A ? col0_ : row0_) = a;
        (cmd_ == 0x2A ? col1_ : row1_) = b;
    }
}

/* Memory-access control: 0x80 mirrors rows, 0x40 mirrors columns, 0x20
 * exchanges rows and columns (the address space is then height wide). */
void PanelDevice::putPixel(uint16_t rgb)
{
    // The mounting cancels matching control bits, so a panel mounted with 0x40 shows an unmirrored
    // picture when the firmware also sets 0x40.
    uint8_t m = madctl ^ mount_;
    bool mv = m & 0x20;
    unsigned cols = mv ? height : width, rows = mv ? width : height;
    if (c_ < cols && r_ < rows) {
        // Mirroring works in address space, so it must come before the swap. On a 240 by 320 panel
        // with m = 0x60, column 300 and row 10 become x = 19, y = 10, then after the swap x = 10,
        // y = 19.
        unsigned x = (m & 0x40) ? cols - 1 - c_ : c_;
        unsigned y = (m & 0x80) ? rows - 1 - r_ : r_;
        if (mv)
            std::swap(x, y);
        frame[size_t(y) * width + x] = rgb;
        dirty_ = true;
    }
    // The address moves on even when the pixel was off the panel, and wraps to the window's start
    // after its last pixel.
    if (++c_ > col1_) {
        c_ = col0_;
        if (++r_ > row1_)
            r_ = row0_;
    }
}

void PanelDevice::deselect()
{
    // A transaction that stored no pixel is not a frame.
    if (!dirty_)
        return;
    dirty_ = false;
    framesWritten++;
    if (!pngPath_.empty() && writePng(pngPath_, width, height, frame))
        pngWritten++;
}

namespace {

void put32(std::string &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(char(v >> s));
}

void chunk(std::string &out, const char *type, const std::string &body)
{
    // The length covers only the body, while the checksum covers the type as well.
    put32(out, uint32_t(body.size()));
    std::string typed = std::string(type, 4) + body;
    out += typed;
    put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(typed.data()), uInt(typed.size()))));
}

uint32_t be32(const std::string &s, size_t at)
{
    // The casts through uint8_t keep bytes of 0x80 and above from being sign-extended.
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

} // namespace

/* Any filter per line, as another encoder might choose. */
bool readPng(const std::string &path, unsigned &w, unsigned &h, std::vector<uint8_t> &rgb)
{
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty and fails here too.
    if (s.size() < 8 || s.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0)
        return false;
    std::string idat;
    for (size_t at = 8; at + 12 <= s.size();) {
        uint32_t len = be32(s, at);
        std::string type = s.substr(at + 4, 4);
        if (at + 12 + len > s.size())
            return false;
        // The checksum covers the four type bytes and the body, hence len + 4.
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(s.data() + at + 4), len + 4));
        if (crc != be32(s, at + 8 + len))
            return false;
        if (type == "IHDR") {
            // The size is stored before the later checks, so w and h mean something only when the
            // result is true.
            w = be32(s, at + 8);
            h = be32(s, at + 12);
            // Only 8 bits per channel, RGB without alpha and no interlacing are accepted.
            if (s[at + 16] != 8 || s[at + 17] != 2 || s[at + 20] != 0)
                return false;
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of one zlib stream and have to be joined before
            // unpacking.
            idat += s.substr(at + 8, len);
        }
        at += 12 + len;
    }
    std::vector<uint8_t> raw(size_t(h) * (1 + 3 * w));
    uLongf size = uLongf(raw.size());
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef *>(idat.data()), uLong(idat.size())) != Z_OK ||
        size != raw.size())
        return false;
    rgb.assign(size_t(w) * h * 3, 0);
    for (unsigned y = 0; y < h; y++) {
        const uint8_t *line = &raw[y * (1 + 3 * size_t(w))];
        uint8_t *out = &rgb[y * 3 * size_t(w)];
        for (unsigned i = 0; i < 3 * w; i++) {
            unsigned a = i >= 3 ? out[i - 3] : 0, b = y > 0 ? out[i - 3 * w] : 0, c = (i >= 3 && y > 0) ? out[i - 3 * w - 3] : 0;
            unsigned p = a + b - c, pa = abs(int(p - a)), pb = abs(int(p - b)), pc = abs(int(p - c));
            // Indexed by the line's filter number; the last entry is the Paeth predictor, where
            // ties prefer left, then above. With a = 10, b = 20, c = 12, p is 18 and the distances
            // are 8, 2 and 6, so b is taken.
            unsigned pred[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
            if (line[0] > 4)
                return false;
            // The sum is meant to wrap at 256, as PNG filters do.
            out[i] = uint8_t(line[1 + i] + pred[line[0]]);
        }
    }
    return true;
}

bool writePng(const std::string &path, unsigned width, unsigned height, const std::vector<uint16_t> &rgb565)
{
    HostAllocScope host;
    if (width == 0 || height == 0 || rgb565.size() < size_t(width) * height)
        return false;
    std::string raw;
    raw.reserve(size_t(height) * (1 + 3 * width));
    for (unsigned y = 0; y < height; y++) {
        raw.push_back(0); /* filter: none */
        for (unsigned x = 0; x < width; x++) {
            uint16_t p = rgb565[size_t(y) * width + x];
            /* widen each field by repeating its top bits, so white stays white */
            unsigned r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
            // A red of 16 becomes 128 | 4 = 132, and 31 becomes 248 | 7 = 255.
            raw.push_back(char(r << 3 | r >> 2));
            raw.push_back(char(g << 2 | g >> 4));
            raw.push_back(char(b << 3 | b >> 2));
        }
    }
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packedSize, reinterpret_cast<const Bytef *>(raw.data()),
                  uLong(raw.size()), 6) != Z_OK)
        return false;
    // The buffer was sized for the worst case; without the cut its unused tail would end up in the
    // file.
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // The explicit length is needed because the literal contains zero bytes.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5); /* 8 bits, RGB, deflate, no filter choice, no interlace */
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");

    // Writing beside the target and renaming keeps a half-written picture from appearing under the
    // final name.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    // The file is closed even after a short write, and an error that shows only when buffers are
    // flushed counts as well.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

constexpr unsigned kWords = REG_LCD_SIZE / 4;

// Corners pack x in bits 0 to 10 and y in bits 16 to 26: 0x013F00EF is x = 239, y = 319.
unsigned posX(uint32_t v) { return v & 0x7FF; }
unsigned posY(uint32_t v) { return (v >> 16) & 0x7FF; }

uint16_t blend(uint16_t under, uint16_t over, unsigned alpha)
{
    // Also keeps 255 - alpha below from wrapping.
    if (alpha >= 255)
        return over;
    auto mix = [&](unsigned shift, unsigned mask) {
        // Each colour field is mixed by itself, rounding down: 31 under 0 at alpha 128 gives 31 *
        // 127 / 255 = 15.
        unsigned a = (under >> shift) & mask, b = (over >> shift) & mask;
        return ((a * (255 - alpha) + b * alpha) / 255) << shift;
    };
    return uint16_t(mix(11, 0x1F) | mix(5, 0x3F) | mix(0, 0x1F));
}

uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

/* One pixel of packed YUV 4:2:2 to RGB 5-6-5, BT.601 studio range. */
uint16_t yuvToRgb565(unsigned y, unsigned u, unsigned v)
{
    // The factors are scaled by 1024, hence the shifts by 10. White, y = 235 with u = v = 128,
    // gives 1192 * 219 >> 10 = 254, which still fills each field.
    int c = 1192 * (int(y) - 16), d = int(u) - 128, e = int(v) - 128;
    uint8_t r = clampByte((c + 1634 * e) >> 10);
    uint8_t g = clampByte((c - 833 * e - 400 * d) >> 10);
    uint8_t b = clampByte((c + 2066 * d) >> 10);
    return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

class EngineModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        if (offset == 0x004)
            return 0; /* frames and cycles finish at once */
        if (offset == 0x008)
            return eof_;
        return offset / 4 < kWords ? regs_[offset / 4] : 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset / 4 >= kWords)
            return;
        switch (offset) {
        case 0x000:
            // The whole frame is drawn inside this register write.
            if (value & 1)
                runFrame();
            break;
        case 0x008:
            if (value & 1)
                eof_ = 0;
            updateLine();
            break;
        case 0x00C:
            // Stored first, because updateLine() reads the mask from regs_.
            regs_[offset / 4] = value;
            updateLine();
            break;
        case LCD_REG_SINGLE_ACCESS: singleCycle(value); break;
        default: regs_[offset / 4] = value; break;
        }
    }

    void reset() override
    {
        // Clearing the control register also puts the panel back in reset; the panel pointer is
        // kept.
        for (uint32_t &r : regs_)
            r = 0;
        eof_ = 0;
        frames = 0;
        irqSetLevel(HAL_SYSIRQ_LCD, false);
    }

    spi::Device *panel = nullptr;
    unsigned frames = 0;

private:
    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
    /* The panel is held in reset while lcd_resetb is low. */
    bool panelReady() const { return panel != nullptr && (reg(LCD_REG_CTRL) & LCD_CTRL_RESETB) != 0; }

    void updateLine() { irqSetLevel(HAL_SYSIRQ_LCD, eof_ != 0 && (reg(0x00C) & 1) != 0); }

    void singleCycle(uint32_t value)
    {
        if (!panelReady())
            return;
        uint32_t kind = value & 0x30000;
        if (kind == LCD_SINGLE_DATA) {
            panel->exchange(0x100 | (value & 0xFF), 9);
        } else if (kind == LCD_SINGLE_CMD) {
            panel->exchange(value & 0xFF, 9);
            uint32_t cfg = reg(LCD_REG_SPI_CONFIG);
            if (cfg & LCD_SPI_RW) {
                unsigned n = (cfg >> LCD_SPI_RX_BYTE_SHIFT) & 7;
                uint32_t rd = 0;
                // The first byte read lands in the lowest bits, and at most four fit. The id
                // 0x112233, read as four bytes, gives 0x11223300.
                for (unsigned i = 0; i < n && i < 4; i++)
                    rd |= (panel->exchange(0xFF, 8) & 0xFF) << (8 * i);
                regs_[LCD_REG_SPI_READ / 4] = rd;
                panel->deselect();
            }
        }
    }

    /* Reads guest memory: the host build's firmware addresses are the host's. */
    static uint16_t load16(uint32_t address) { return *reinterpret_cast<const volatile uint16_t *>(uintptr_t(address)); }
    static uint32_t load32(uint32_t address) { return *reinterpret_cast<const volatile uint32_t *>(uintptr_t(address)); }

    bool videoPixel(unsigned x, unsigned y, uint16_t &out) const
    {
        uint32_t fmt = reg(0x01C);
        // On false, out is left unset and the caller keeps the background.
        if (!(fmt & LCD_LAYER_ENABLE))
            return false;
        uint32_t tl = reg(0x020), br = reg(0x024);
        if (x < posX(tl) || x > posX(br) || y < posY(tl) || y > posY(br))
            return false;
        // Both corners belong to the layer, hence the + 1.
        unsigned outW = posX(br) - posX(tl) + 1, outH = posY(br) - posY(tl) + 1;
        uint32_t ext = reg(0x028);
        unsigned srcW = ((ext >> 16) & 0x7FF) + 1, srcH = (ext & 0x7FF) + 1;
        // Nearest-pixel scaling, rounded down: 320 source columns shown on 240 map offset 239 to
        // 318.
        unsigned sx = (x - posX(tl)) * srcW / outW, sy = (y - posY(tl)) * srcH / outH;
        unsigned strideBytes = (fmt >> 2) & 0x1FFF;
        uint32_t blendOpt = reg(0x02C);
        // When rotated, a step right on the screen goes up one source line, so base must point at
        // the start of the last line.
        bool rotated = blendOpt & (1u << 28);
        unsigned engineFmt = fmt & 3;
        uint32_t base = reg(0x030);
        if (engineFmt == 3) { /* planar: the Y plane as grey */
            uint32_t a = rotated ? base - sx * strideBytes + sy : base + sy * strideBytes + sx;
            unsigned l = *reinterpret_cast<const volatile uint8_t *>(uintptr_t(a));
            out = uint16_t((l >> 3) << 11 | (l >> 2) << 5 | (l >> 3));
        } else if (engineFmt == 2) { /* packed YUV 4:2:2, bytes Y0 U Y1 V (the camera's pages) */
            uint32_t a = rotated ? base - sx * strideBytes + sy * 2 : base + sy * strideBytes + sx * 2;
            // Two neighbouring pixels share U and V in a four-byte group: for a = 0x1006, Y is at
            // 0x1006, U at 0x1005 and V at 0x1007.
            uint32_t pair = a & ~3u;
            auto byte = [](uint32_t at) { return *reinterpret_cast<const volatile uint8_t *>(uintptr_t(at)); };
            out = yuvToRgb565(byte(a & ~1u), byte(pair + 1), byte(pair + 3));
        } else {
            uint32_t a = rotated ? base - sx * strideBytes + sy * 2 : base + sy * strideBytes + sx * 2;
            out = load16(a);
        }
        return true;
    }

    uint16_t overlays(unsigned x, unsigned y, uint16_t under) const
    {
        // Later layers are blended over earlier ones, so layer 2 ends up on top.
        for (unsigned n = 0; n < 3; n++) {
            uint32_t o = 0x040 + 20 * n;
            uint32_t fmt = reg(o);
            if (!(fmt & LCD_LAYER_ENABLE))
                continue;
            uint32_t tl = reg(o + 4), br = reg(o + 8), blendOpt = reg(o + 12), src = reg(o + 16);
            if (x < posX(tl) || x > posX(br) || y < posY(tl) || y > posY(br))
                continue;
            // Counted in pixels here, whereas the video layer's stride is in bytes.
            unsigned stride = (fmt >> 2) & 0x1FFF;
            unsigned lx = x - posX(tl), ly = y - posY(tl);
            uint16_t p;
            if ((fmt & 3) == 1) { /* 32-bit ARGB */
                uint32_t v = load32(src + 4 * (ly * stride + lx));
                // The pixel's own alpha byte is dropped; only the layer's alpha is used for
                // blending.
                p = uint16_t(((v >> 19) & 0x1F) << 11 | ((v >> 10) & 0x3F) << 5 | ((v >> 3) & 0x1F));
            } else {
                p = load16(src + 2 * (ly * stride + lx));
            }
            // The key is compared after conversion to 5-6-5, so it must be given in that format.
            if ((blendOpt & (1u << 16)) && p == uint16_t(blendOpt))
                continue; /* the key colour is transparent */
            under = blend(under, p, (blendOpt >> 20) & 0xFF);
        }
        return under;
    }

    void runFrame()
    {
        frames++;
        if (panelReady()) {
            uint32_t tl = reg(0x010), br = reg(0x014);
            uint16_t bg = uint16_t(reg(0x018));
            for (unsigned y = posY(tl); y <= posY(br); y++) {
                for (unsigned x = posX(tl); x <= posX(br); x++) {
                    uint16_t p = bg;
                    uint16_t v;
                    if (videoPixel(x, y, v))
                        p = blend(p, v, (reg(0x02C) >> 20) & 0xFF);
                    p = overlays(x, y, p);
                    // High byte first, the order in which PanelDevice::data() joins them.
                    panel->exchange(0x100 | (p >> 8), 9);
                    panel->exchange(0x100 | (p & 0xFF), 9);
                }
            }
            panel->deselect();
        }
        // Set even without a ready panel, so firmware waiting for the end of the frame still gets
        // it.
        eof_ = 1;
        updateLine();
    }

    uint32_t regs_[kWords] = {};
    uint32_t eof_ = 0;
};

EngineModel gEngine;

void powerOn()
{
    gEngine.reset();
    busAttach(REG_LCD_BASE, REG_LCD_SIZE, &gEngine);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void attachPanel(spi::Device *panel)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // A null pointer leaves the engine without a panel; frames are then counted but not drawn.
    gEngine.panel = panel;
}

unsigned framesStarted()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gEngine.frames;
}

} // namespace sim::lcd
