/* The application image's place in the internal flash window, shared by
 * the factory's programming and the check of an image file. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sim::factory {

constexpr uint32_t kAppImageFlashOffset = 0x260000;
constexpr size_t kAppImageMaxSize = 0xE0000;

} // namespace sim::factory
