/* The pin map of this module model and the taking of a pin for GPIO use. A
 * port to another model needs its own map (and board pin table). */
#include "vessik_pin_map.h"

#include "zorv_board.h"
#include "zv_gpio.h"

namespace {

constexpr uint8_t kNone = VESSIK_NO_SIMILAR_PIN;

const zorv_pin_cfg_t *boardRow(uint8_t pin)
{
    for (unsigned n = 0; n < ZORV_PIN_CFG_ROWS && zorv_pin_cfg_map[n].pin_num != ZORV_PIN_END; n++) {
        if (zorv_pin_cfg_map[n].pin_num == pin)
            return &zorv_pin_cfg_map[n];
    }
    return nullptr;
}

// The shared pin gives up the GPIO when it holds it: back to its default
// function, or, where the default is the GPIO itself, to the other of
// functions 0 and 1.
bool moveSharedPinOff(uint8_t shared)
{
    uint8_t current = 0;
    if (zv_pin_get_func(shared, &current) != 0)
        return false; // "similar pin func get fail"
    const zorv_pin_cfg_t *row = boardRow(shared);
    if (row == nullptr)
        return false;
    if (current != row->gpio_func)
        return true;
    uint8_t future = row->default_func;
    if (future == row->gpio_func)
        future = row->gpio_func == 0 ? 1 : 0;
    return zv_pin_set_func(shared, future) == 0;
}

} // namespace

extern "C" {

const Vessik_GPIOPinMap pin_map[VESSIK_PIN_MAP_ROWS] = {
    {1, 0, 27, 125},    {2, 1, 26, 124},    {3, 2, 24, 123},    {4, 3, 25, 122},    {5, 4, 13, 121},
    {6, 5, 135, 119},   {7, 20, 136, 63},   {8, 7, 133, kNone}, {9, 8, 3, 134},     {10, 9, 40, 132},
    {11, 10, 37, 131},  {12, 11, 38, 130},  {13, 12, 39, 129},  {14, 13, 5, kNone}, {15, 14, 141, kNone},
    {16, 15, 142, kNone}, {17, 4, 121, 13}, {18, 18, 65, 61},   {19, 19, 64, 62},   {20, 21, 139, 66},
    {21, 22, 126, 6},   {22, 23, 127, 23},  {23, 24, 33, kNone}, {24, 25, 31, kNone}, {25, 26, 30, kNone},
    {26, 27, 29, kNone}, {27, 28, 28, kNone}, {28, 29, 1, kNone}, {29, 30, 2, kNone}, {30, 31, 4, kNone},
    {31, 0, 125, 27},   {32, 1, 124, 26},   {33, 2, 123, 24},   {34, 3, 122, 25},   {35, 17, 42, kNone},
    {36, 5, 119, 135},  {37, 8, 134, 3},    {38, 9, 132, 40},   {39, 10, 131, 37},  {40, 11, 130, 38},
    {41, 12, 129, 39},  {42, 18, 61, 65},   {43, 19, 62, 64},   {44, 20, 63, 136},  {45, 21, 66, 139},
    {46, 22, 6, 126},   {47, 23, 23, 127},
};

const Vessik_GPIOPinMap *vessikPinMapRow(uint32_t image_gpio)
{
    for (const Vessik_GPIOPinMap &row : pin_map) {
        if (row.export_pin == image_gpio)
            return &row;
    }
    return nullptr;
}

uint8_t vessikPullToOpenApi(uint8_t pull)
{
    switch (pull) {
    case 1:
        return PULL_UP;
    case 2:
        return PULL_DOWN;
    default:
        return pull;
    }
}

bool vessikTakePinForGpio(const Vessik_GPIOPinMap *row, bool release_first)
{
    if (row == nullptr)
        return false;
    if (row->similar_pin != VESSIK_NO_SIMILAR_PIN && !moveSharedPinOff(row->similar_pin))
        return false;
    const zorv_pin_cfg_t *target = boardRow(row->Physics_pin);
    if (target == nullptr)
        return false;
    if (release_first)
        zv_gpio_deinit(row->internal_pin);
    return zv_pin_set_func(row->Physics_pin, target->gpio_func) == 0;
}

} // extern "C"
