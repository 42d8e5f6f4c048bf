/* Model of the two SPI NOR flash chips behind the flash controllers (register
 * layout in components/hal/include/hal_spi_flash.h), with the test and
 * virtual-module controls: which chip is fitted, the image file behind it,
 * operation timing, a power-cut injector and wear counters.
 *
 * Semantics follow a common serial NOR chip: erase (4 KB, 32 KB, 64 KB,
 * aligned down) sets bytes to 0xFF; page program only clears bits and wraps
 * within its 256-byte page (when more than 256 bytes are sent, the last 256
 * count); program, erase and non-volatile status writes need the
 * write-enable latch, keep the busy bit set for their duration on the
 * chip's clock, and take effect when they complete. Program and erase can be
 * suspended (0x75) and resumed (0x7A). Block protection is enforced: an
 * operation on a protected address is ignored, as the chip does (the
 * write-enable latch stays set; a chip with individual locks instead sets
 * P_FAIL or E_FAIL in its security register and clears the latch), and
 * counted in `Stats::rejectedOps`.
 *
 * Virtual clock: while an operation is under way, a status read that finds
 * the chip busy lets time run on to the next clock event (the processor
 * would only spin until then), so long erases cost no host time.
 *
 * The memory-mapped window always holds the image's bytes (copied in when
 * the image is opened or exchanged, kept up to date on every change), so
 * code and data are read in place. As on the chip, the window is read-only
 * to the firmware: what is written into it is not flash content. The image lives in a file when a path is set (created 0xFF-filled
 * when missing, kept up to date on every change, so that it survives the
 * process), otherwise in host memory for the life of the process. Either way
 * it survives power cycles, as flash does.
 *
 * All functions may be called from the test's host thread or from a
 * firmware thread; they take the chip lock. */
#ifndef SIM_FLASH_H
#define SIM_FLASH_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sim_chip.h"

namespace sim::flash {

enum class Chip { Internal = 0, External = 1 };

enum class Protection {
    None,            /* no protection bits acted upon */
    StatusCmp,       /* SR1 BP0-BP2, TB, SEC with SR2 CMP, over two status registers */
    IndividualLocks, /* per-block locks (0x7E / 0x98 / 0xE1) once selected with 0x68 */
};

struct ChipModel {
    uint32_t jedecId = 0;  /* 0: nothing fitted (identification reads zeros) */
    uint32_t capacity = 0; /* bytes, at most the 16 MB window */
    bool hasSr2 = true;
    Protection protection = Protection::None;
};

/* The internal flash by default: an 8 MB chip with two status registers,
 * complement protection and suspend (id 0x1760C8). */
ChipModel defaultInternalChip();

/* Fits a chip with cleared status registers (takes effect at the next
 * power-on; the image is kept when the capacity is unchanged). The external controller has none by default. */
void fit(Chip chip, const ChipModel &model);
void unfit(Chip chip);
ChipModel fitted(Chip chip);

/* The image file behind a chip; "" keeps the image in host memory. The file
 * is (re)opened at the next power-on or access. */
void setImagePath(Chip chip, const std::string &path);
/* Flushes and closes the image file (it reopens on the next use). */
void closeImage(Chip chip);

/* Durations in 2 MHz ticks. */
struct Timing {
    Tick pageProgram = 700;  /* 350 us */
    Tick erase4k = 90000;    /* 45 ms */
    Tick erase32k = 240000;  /* 120 ms */
    Tick erase64k = 300000;  /* 150 ms */
    Tick writeStatus = 10000; /* 5 ms, non-volatile status write */
    Tick suspend = 40;       /* 20 us until suspended */
};
void setTiming(Chip chip, const Timing &timing);

/* Host-side access to the image, outside the chip's semantics (test set-up
 * and checks). Offsets beyond the capacity are not touched. */
void readImage(Chip chip, uint32_t offset, void *data, size_t size);
void writeImage(Chip chip, uint32_t offset, const void *data, size_t size);
void fillImage(Chip chip, uint8_t value);

/* Power-cut injector. Counting starts when it is armed and takes every
 * program and erase the chip accepts. At the `op`-th (1-based) operation:
 * - AfterOperation: the operation completes, then the chip loses power;
 * - DuringOperation: power is lost while it runs: a page program leaves
 *   its first k bytes programmed, byte k partly (a random subset of the
 *   bits it was to clear) and the rest untouched; an erase leaves its first
 *   k bytes 0xFF and the rest untouched, or random when `scrambleRest`.
 *   k is drawn from `seed` (0 <= k < size).
 * Losing power stops the run (sim::kernel::requestStop(PowerOff)); the
 * image keeps what was written. The injector disarms when it fires. */
enum class CutPoint { AfterOperation, DuringOperation };
struct PowerCut {
    uint64_t op = 1;
    CutPoint point = CutPoint::AfterOperation;
    uint32_t seed = 1;
    bool scrambleRest = false;
};
void armPowerCut(Chip chip, const PowerCut &cut);
void disarmPowerCut(Chip chip);
/* True once the injector has cut the power (until armed again). */
bool powerCutHappened(Chip chip);

/* Refusals of a chip that will not change, for testing what a driver makes
 * of them: the write-enable latch does not set (as with the write-protect
 * pin held, or a chip worn out), or every program and erase is ignored as
 * if its address were protected (counted in `Stats::rejectedOps`). Fitting
 * a chip clears the refusal. */
enum class Refusal { None, WriteEnable, Changes };
void setRefusal(Chip chip, Refusal refusal);

/* Statistics since the last reset (kept across power cycles). */
struct Stats {
    uint64_t pagePrograms = 0;
    uint64_t bytesProgrammed = 0;
    uint64_t erases4k = 0;
    uint64_t erases32k = 0;
    uint64_t erases64k = 0;
    uint64_t statusWrites = 0;   /* non-volatile */
    uint64_t volatileStatusWrites = 0;
    uint64_t suspends = 0;
    uint64_t resumes = 0;
    uint64_t resets = 0;
    uint64_t rejectedOps = 0;    /* protected, no write enable, busy or suspended */
};
Stats stats(Chip chip);
void resetStats(Chip chip);
/* Wear per 4 KB sector: erases that covered it, bytes programmed in it. */
uint32_t sectorEraseCount(Chip chip, uint32_t sector);
uint64_t sectorBytesProgrammed(Chip chip, uint32_t sector);

/* Log of accepted program and erase operations (for checking how a driver
 * split its work), oldest first; taking it empties it. */
struct Operation {
    enum Kind { Program, Erase } kind;
    uint32_t address; /* as sent (erases: aligned down by the chip) */
    uint32_t size;    /* bytes sent, or the erase size */
};
std::vector<Operation> takeOperationLog(Chip chip);

/* The chip's status registers as SR1 | SR2 << 8 (volatile copy). */
uint32_t statusRegister(Chip chip);
/* True while a program or erase is under way or suspended. */
bool operationInProgress(Chip chip);

} // namespace sim::flash

#endif
