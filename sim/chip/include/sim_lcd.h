/* Model of the display engine (components/hal/include/hal_lcd.h) and of
 * serial LCD panels. A panel is a sim::spi::Device: it takes 9-bit frames
 * whose bit 8 is the D/C line (0 command, 1 data), as on a 3-wire bus, and
 * answers 8-bit frames with what a read command returns (a dummy byte, then
 * the data). So the same panel can sit on a chip select of an SPI master or
 * on the display engine's serial-LCD port. The engine composes its frame at
 * once when started (it is never seen busy), streams it to the panel and
 * raises the end-of-frame interrupt. The video layer's engine formats: 0
 * and 1 RGB 5-6-5, 2 packed YUV 4:2:2 (bytes Y0 U Y1 V, the camera's pages,
 * converted with the BT.601 studio-range matrix), 3 planar (its Y plane shown
 * as grey). */
#ifndef SIM_LCD_H
#define SIM_LCD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "sim_spi.h"

namespace sim::lcd {

/* A 16-bit RGB 5-6-5 panel with the common MIPI DCS commands: identity
 * (0x04), direction (0x36), pixel format (0x3A), window (0x2A, 0x2B),
 * memory write (0x2C), sleep out (0x11), display on (0x29); others are
 * taken and ignored. `mount` is how the glass is fitted: its direction bits
 * are XORed with the direction the firmware sets, so that a panel mounted
 * mirrored shows the picture upright once its driver sets the panel's own
 * direction. When a PNG path is set, every memory write finished (the chip
 * select going inactive) writes the frame as a PNG file there, through a
 * temporary name so a viewer never sees half a file. */
class PanelDevice : public spi::Device {
public:
    PanelDevice(uint32_t id, uint8_t mount, unsigned width = 240, unsigned height = 320);
    uint32_t exchange(uint32_t out, unsigned bits) override;
    void deselect() override;

    void setPngPath(const std::string &path) { pngPath_ = path; }
    uint16_t pixel(unsigned x, unsigned y) const { return frame[y * width + x]; }

    const unsigned width, height;
    std::vector<uint16_t> frame; /* row-major, as the glass shows it */
    std::vector<uint8_t> commands; /* every command byte, in order */
    uint8_t madctl = 0;
    bool sleeping = true, displayOn = false;
    unsigned framesWritten = 0, pngWritten = 0;
    /* When false the panel answers no read (a panel not fitted). */
    bool answers = true;

private:
    void command(uint8_t c);
    void data(uint8_t v);
    void putPixel(uint16_t rgb);

    uint32_t id_;
    uint8_t mount_;
    uint8_t cmd_ = 0;
    std::vector<uint8_t> args_;
    unsigned readIndex_ = 0;
    unsigned col0_ = 0, col1_ = 0, row0_ = 0, row1_ = 0, c_ = 0, r_ = 0;
    bool haveHigh_ = false;
    uint8_t high_ = 0;
    bool dirty_ = false;
    std::string pngPath_;
};

/* Writes a 16-bit RGB 5-6-5 picture as an 8-bit RGB PNG file; false (and
 * no file at `path`) when it cannot. */
bool writePng(const std::string &path, unsigned width, unsigned height, const std::vector<uint16_t> &rgb565);
/* Reads back a PNG file as writePng writes it (8-bit RGB, no interlace):
 * `rgb` gets 3 bytes a pixel, row-major; false when it cannot. For tests. */
bool readPng(const std::string &path, unsigned &width, unsigned &height, std::vector<uint8_t> &rgb);

/* The panel on the engine's serial-LCD port (null: none fitted). */
void attachPanel(spi::Device *panel);

/* The engine's frame counters since power-on. */
unsigned framesStarted();

} // namespace sim::lcd

#endif
