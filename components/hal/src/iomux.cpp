/* Pin multiplexing: the chip's pin map, the board defaults, pad settings
 * and the sleep context. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('I', 'O', 'M', 'X')
#include "hal_iomux.h"

#include "hal_reg.h"
#include "osi_trace.h"

namespace {

/* ---- the pin map ----
 *
 * Functions 1..97 are the pads' primary functions (select 0, GPIO-capable
 * pads first); 98..194 their second functions (select 1: serial buses,
 * pulled up); 195..244 third functions on pads 1..50 (select 2: clock and
 * strobe outputs, driven). */
constexpr halIomuxFunProp_t funProp(unsigned fun)
{
    // Subtracting the range's offset gives the default pad: function 5 is pad 5 select 0, 100 is
    // pad 3 select 1, and 200 is pad 6 select 2.
    if (fun <= 97)
        return {fun, 0, HAL_IOMUX_INOUT_DEFAULT, HAL_IOMUX_PULL_DEFAULT, 2};
    if (fun <= 194)
        return {fun - 97, 1, HAL_IOMUX_INOUT_DEFAULT, HAL_IOMUX_FORCE_PULL_UP, 4};
    return {fun - 194, 2, HAL_IOMUX_FORCE_OUTPUT, HAL_IOMUX_FORCE_PULL_NONE, 8};
}

/* Pads 1..24 are the small GPIO pads (type 0); the others type 1. */
constexpr halIomuxPadProp_t padProp(unsigned pad)
{
    // Each pad has a register of its own, while four pads share an analog register with 8 bits
    // each. Pad 6 gets pad register offset 20, analog register offset 4 and shift 8.
    if (pad <= HAL_IOMUX_SAVED_PAD_COUNT)
        return {REG_IOMUX_BASE + 4 * (pad - 1), REG_IOMUX_ANA_BASE + 4 * ((pad - 1) / 4), uint8_t(8 * ((pad - 1) % 4)),
                uint8_t(pad <= 24 ? 0 : 1)};
    // The remaining pads sit in the AON block, count from 0 again and share one analog register,
    // which has room for four.
    unsigned aon = pad - HAL_IOMUX_SAVED_PAD_COUNT - 1;
    return {REG_AON_IOMUX_BASE + 4 * aon, REG_AON_IOMUX_BASE + 0x10, uint8_t(8 * aon), 1};
}

} // namespace

#define FUN8(n) funProp(n), funProp(n + 1), funProp(n + 2), funProp(n + 3), funProp(n + 4), funProp(n + 5), \
                funProp(n + 6), funProp(n + 7)
#define PAD8(n) padProp(n), padProp(n + 1), padProp(n + 2), padProp(n + 3), padProp(n + 4), padProp(n + 5), \
                padProp(n + 6), padProp(n + 7)

// Entry n - 1 must describe function n, because resolve() indexes the table that way. Thirty
// groups of eight cover 1..240 and the last four are listed singly.
extern "C" const halIomuxFunProp_t gFunProp[HAL_IOMUX_FUN_COUNT] = {
    FUN8(1),   FUN8(9),   FUN8(17),  FUN8(25),  FUN8(33),  FUN8(41),  FUN8(49),  FUN8(57),
    FUN8(65),  FUN8(73),  FUN8(81),  FUN8(89),  FUN8(97),  FUN8(105), FUN8(113), FUN8(121),
    FUN8(129), FUN8(137), FUN8(145), FUN8(153), FUN8(161), FUN8(169), FUN8(177), FUN8(185),
    FUN8(193), FUN8(201), FUN8(209), FUN8(217), FUN8(225), FUN8(233), funProp(241), funProp(242),
    funProp(243), funProp(244),
};

// Entry n - 1 describes pad n, as padOf() expects: twelve groups of eight, then pad 97.
extern "C" const halIomuxPadProp_t gPadProp[HAL_IOMUX_PAD_COUNT] = {
    PAD8(1),  PAD8(9),  PAD8(17), PAD8(25), PAD8(33), PAD8(41), PAD8(49),
    PAD8(57), PAD8(65), PAD8(73), PAD8(81), PAD8(89), padProp(97),
};

#undef FUN8
#undef PAD8

extern "C" const halIomuxInitPad_t gInitPad[HAL_IOMUX_INIT_PAD_COUNT] = {
    {96, 0, 0, 0, 2}, {97, 0, 0, 0, 2}, {49, 3, 0, 0, 2}, {50, 3, 0, 0, 2}, {75, 0, 0, 1, 2},
    {76, 0, 0, 4, 2}, {78, 0, 0, 1, 2}, {79, 0, 0, 4, 2}, {6, 0, 0, 1, 2},  {4, 0, 0, 3, 2},
    {8, 0, 0, 3, 2},  {7, 0, 0, 3, 2},  {5, 0, 0, 3, 2},  {51, 0, 0, 1, 2}, {52, 0, 0, 1, 2},
    {53, 0, 0, 1, 2}, {54, 0, 0, 1, 2}, {55, 0, 0, 1, 2}, {56, 0, 0, 1, 2},
};

// Pad register values held from a PM2 suspend until the matching resume.
halIomuxCtx_t gHalIomuxCtx;

namespace {

hal::Reg<> &reg(uint32_t address) { return *reinterpret_cast<hal::Reg<> *>(uintptr_t(address)); }

bool padValid(uint32_t pad) { return pad >= 1 && pad <= HAL_IOMUX_PAD_COUNT; }

// The pad must have passed padValid() first; pad 0 would index before the table.
const halIomuxPadProp_t &padOf(uint32_t pad) { return gPadProp[pad - 1]; }

/* ---- settings, each checked before anything is written ---- */

bool pullValid(uint32_t pull) { return pull <= HAL_IOMUX_FORCE_PULL_UP_3; }

// The widest drive field, on type-1 pads, has 4 bits.
bool driveValid(uint32_t driving) { return driving <= 15; }

uint32_t inoutBits(uint32_t inout)
{
    // Without IOMUX_PAD_OEN_INPUT a forced direction means output. A plain forced output leaves
    // the level unforced; the HI and LO variants force it too.
    switch (inout) {
    case HAL_IOMUX_FORCE_INPUT:
        return IOMUX_PAD_OEN_FRC | IOMUX_PAD_OEN_INPUT;
    case HAL_IOMUX_FORCE_OUTPUT:
        return IOMUX_PAD_OEN_FRC;
    case HAL_IOMUX_FORCE_OUTPUT_HI:
        return IOMUX_PAD_OEN_FRC | IOMUX_PAD_OUT_FRC | IOMUX_PAD_OUT_HIGH;
    case HAL_IOMUX_FORCE_OUTPUT_LO:
        return IOMUX_PAD_OEN_FRC | IOMUX_PAD_OUT_FRC;
    default:
        return 0;
    }
}

uint32_t pullBits(const halIomuxPadProp_t &pad, uint32_t pull)
{
    /* Type-0 pads have no strongest pull-up. */
    if (pad.pad_type == 0 && pull == HAL_IOMUX_FORCE_PULL_UP_3)
        pull = HAL_IOMUX_FORCE_PULL_UP_2;
    switch (pull) {
    case HAL_IOMUX_FORCE_PULL_NONE:
        return IOMUX_PAD_PULL_FRC;
    case HAL_IOMUX_FORCE_PULL_DOWN:
        return IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_DN;
    // The strength is the distance from HAL_IOMUX_FORCE_PULL_UP_1, so the three pull-up values
    // must stay consecutive. applyPull() filters out HAL_IOMUX_PULL_DEFAULT, which would otherwise
    // land here.
    default: /* the pull-ups, strength 0..2 */
        return IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP |
               ((pull - HAL_IOMUX_FORCE_PULL_UP_1) << IOMUX_PAD_PULL_UP_STRENGTH_SHIFT);
    }
}

void applyInout(const halIomuxPadProp_t &pad, uint32_t inout)
{
    // The default keeps the direction bits as they are; it does not release a direction forced
    // earlier. Out-of-range values are ignored the same way.
    if (inout == HAL_IOMUX_INOUT_DEFAULT || inout > HAL_IOMUX_FORCE_OUTPUT_LO)
        return;
    uint32_t v = reg(pad.reg);
    reg(pad.reg) = (v & ~IOMUX_PAD_INOUT_MASK) | inoutBits(inout);
}

void applyPull(const halIomuxPadProp_t &pad, uint32_t pull)
{
    // As with the direction, the default keeps whatever pull is already set.
    if (pull == HAL_IOMUX_PULL_DEFAULT)
        return;
    uint32_t v = reg(pad.reg);
    reg(pad.reg) = (v & ~IOMUX_PAD_PULL_MASK) | pullBits(pad, pull);
}

void applyDrive(const halIomuxPadProp_t &pad, uint32_t driving)
{
    uint32_t width = pad.pad_type == 0 ? 2 : 4;
    /* Type-0 pads top out at 3. */
    if (pad.pad_type == 0 && driving > 2)
        driving = 3;
    // For pad 2, type 0 with offset 8, the mask is 3 << (8 + IOMUX_ANA_DRIVE_SHIFT), and a drive
    // of 7 is capped to 3. The mask keeps the drive of the other pads in the same register.
    uint32_t shift = pad.ana_reg_offset + IOMUX_ANA_DRIVE_SHIFT;
    uint32_t mask = ((1u << width) - 1) << shift;
    uint32_t v = reg(pad.ana_reg);
    reg(pad.ana_reg) = (v & ~mask) | (driving << shift);
}

bool prvSetPad(uint32_t pad, uint32_t sel, uint32_t inout, uint32_t pull, uint32_t driving)
{
    // Only pull and drive can refuse a call, and they do so with the pad untouched. An odd inout
    // passes, because applyInout() ignores it.
    if (!pullValid(pull) || !driveValid(driving)) {
        OSI_LOGE("iomux pad %u refuses pull %u drive %u", unsigned(pad), unsigned(pull), unsigned(driving));
        return false;
    }
    const halIomuxPadProp_t &p = padOf(pad);
    uint32_t v = reg(p.reg);
    // The select changes first, so the new function briefly runs with the pad's previous
    // direction, pull and drive.
    reg(p.reg) = (v & ~IOMUX_PAD_SEL_MASK) | (sel & IOMUX_PAD_SEL_MASK);
    applyInout(p, inout);
    applyPull(p, pull);
    applyDrive(p, driving);
    return true;
}

/* The pad and select value a function-pad number stands for. */
struct Target {
    uint32_t pad;
    uint32_t sel;
    // Points into gFunProp and supplies direction, pull and drive even when the caller picked a
    // different pad.
    const halIomuxFunProp_t *fun;
};

bool resolve(uint32_t fun_pad, Target *t)
{
    // One number packs function, pad and select. The function is checked before it indexes the
    // table, since numbering starts at 1.
    uint32_t fun = fun_pad & HAL_IOMUX_FUN_MASK;
    if (fun < 1 || fun > HAL_IOMUX_FUN_COUNT) {
        OSI_LOGE("iomux invalid function %u", unsigned(fun));
        return false;
    }
    t->fun = &gFunProp[fun - 1];
    t->pad = (fun_pad >> HAL_IOMUX_PAD_SHIFT) & HAL_IOMUX_PAD_MASK;
    t->sel = (fun_pad >> HAL_IOMUX_SEL_SHIFT) & HAL_IOMUX_SEL_MASK;
    // Pad 0 asks for the function's default pad, and the select bits in fun_pad are then ignored:
    // function 100 with pad 0 becomes pad 3, select 1.
    if (t->pad == 0) {
        t->pad = t->fun->default_pad_index;
        t->sel = t->fun->sel;
    }
    if (!padValid(t->pad)) {
        OSI_LOGE("iomux function %u invalid pad %u", unsigned(fun), unsigned(t->pad));
        return false;
    }
    return true;
}

} // namespace

extern "C" bool halIomuxSetInitConfig(void)
{
    // Rows apply in table order, and a bad row ends the setup with the earlier rows already in
    // effect.
    for (const halIomuxInitPad_t &d : gInitPad) {
        if (!padValid(d.pad)) {
            OSI_LOGE("iomux init invalid pad %u", unsigned(d.pad));
            return false;
        }
        if (!prvSetPad(d.pad, d.sel, d.inout, d.pull, d.driving))
            return false;
    }
    return true;
}

extern "C" bool halIomuxInit(void) { return halIomuxSetInitConfig(); }

extern "C" bool halIomuxSetFunction(uint32_t fun_pad)
{
    Target t;
    if (!resolve(fun_pad, &t))
        return false;
    return prvSetPad(t.pad, t.sel, t.fun->inout, t.fun->pull, t.fun->driving);
}

extern "C" bool halIomuxSetPadPull(uint32_t fun_pad, halIomuxPullType_t pull)
{
    Target t;
    if (!resolve(fun_pad, &t))
        return false;
    // Checked here because applyPull() does no checking of its own. The pad's select, direction
    // and drive stay as they are.
    if (!pullValid(pull)) {
        OSI_LOGE("iomux pad %u refuses pull %u", unsigned(t.pad), unsigned(pull));
        return false;
    }
    applyPull(padOf(t.pad), pull);
    return true;
}

extern "C" bool zorv_halIomuxSetPadDriving(uint32_t reg_address, uint32_t driving)
{
    // The pad is named by its register address, so it has to be searched for. An unknown address
    // and a drive above 15 end in the same error.
    for (const halIomuxPadProp_t &p : gPadProp) {
        if (p.reg == reg_address && driveValid(driving)) {
            applyDrive(p, driving);
            OSI_LOGI("iomux set driving reg=%p %d", reinterpret_cast<void *>(uintptr_t(reg_address)), int(driving));
            return true;
        }
    }
    OSI_LOGE("iomux failed to set driving reg=%p %d", reinterpret_cast<void *>(uintptr_t(reg_address)), int(driving));
    return false;
}

extern "C" void halIomuxSuspend(osiSuspendMode_t mode)
{
    if (mode != OSI_SUSPEND_PM2)
        return;
    // Saves the pad registers alone; the analog drive registers and the AON pads are not part of
    // the context.
    for (uint32_t i = 0; i < HAL_IOMUX_SAVED_PAD_COUNT; i++)
        gHalIomuxCtx.pad[i] = reg(gPadProp[i].reg);
}

extern "C" void halIomuxResume(osiSuspendMode_t mode, int source)
{
    // A negative source skips the restore. Restoring without an earlier PM2 suspend would write
    // old values, or the zeros gHalIomuxCtx starts with.
    if (mode != OSI_SUSPEND_PM2 || source < 0)
        return;
    for (uint32_t i = 0; i < HAL_IOMUX_SAVED_PAD_COUNT; i++)
        reg(gPadProp[i].reg) = gHalIomuxCtx.pad[i];
}
