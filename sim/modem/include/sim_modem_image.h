/* The modem image as the modem model's boot code checks it.
 *
 * The region "cp.bin" starts with a header that describes the whole image:
 * (little-endian)
 *   magic "ZCPI", version 1, body size, CRC-32 of the body, region count,
 *   12 bytes reserved                                   (32 bytes)
 *   per region {name (20 bytes, NUL-terminated), address, size, CRC-32 of
 *   its first `size` bytes}                             (32 bytes each)
 *   the body
 * tools/modemimage writes it; the modem leaves reset only when this
 * processor wrote the release word and the entry address and every region
 * the header names holds what the image put there. */
#ifndef SIM_MODEM_IMAGE_H
#define SIM_MODEM_IMAGE_H

#include <stdint.h>

#include <string>

namespace sim::modem {

constexpr char kImageMagic[4] = {'Z', 'C', 'P', 'I'};
constexpr uint32_t kImageVersion = 1;
constexpr uint32_t kImageHeaderSize = 32;
constexpr uint32_t kImageRegionSize = 32;
constexpr uint32_t kImageMaxRegions = 32;

/* Why the boot code last refused to start the modem ("" when it started or
 * was never asked). */
std::string bootRefusal();

/* Fault injection: the modem's boot code never answers the release (it
 * stays in reset without a word), until cleared. Kept across power cycles. */
void setBootSilent(bool silent);

} // namespace sim::modem

#endif
