/* Clocks: start-up sequence, system PLL and divider, shared clock outputs,
 * divider arithmetic, chip id and warm-boot entry. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('C', 'L', 'K', ' ')
#include "hal_clock.h"

#include "hal_boot.h"
#include "hal_iomux.h"
#include "hal_mailbox.h"
#include "hal_spinlock.h"
#include "hal_timer.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_trace.h"

extern "C" const uint8_t gHalfDividerDiv[16] = {48, 32, 24, 16, 14, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
uint32_t gClock26MUseMap;
uint32_t gCameraClkFlag;

namespace {

constexpr uint32_t kWaitAddress = 1; /* halApplyRegisterList: a pause */

/* The chip's clock start-up: crystal buffers and bus dividers first, then,
 * once they have settled, the bus and peripheral clocks. */
const uint32_t kClockInitSequence[] = {
    REG_AP_CLK_BASE + 0x28, 0x00000003, /* xtal_ctrl: both crystal buffers */
    REG_AP_CLK_BASE + 0x2c, 0x00010102, /* clk_div_cfg: AHB /2, APB /4 */
    kWaitAddress, 300,
    REG_AP_CLK_BASE + 0x20, 0x0000001f, /* bus_clk_en */
    REG_AP_CLK_BASE + 0x24, 0x00ffffff, /* periph_clk_en */
    0, 0,
};

/* Busy wait on the 2 MHz counter, usable before the kernel runs. */
void prvDelayUS(uint32_t us)
{
    uint32_t ticks = us * (CONFIG_HWTICK_FREQ / 1000000u);
    uint32_t start = hal::hwTimer().hwtimer_curval_l;
    while (uint32_t(hal::hwTimer().hwtimer_curval_l - start) < ticks) {
    }
}

void clearMailWords()
{
    for (uint32_t a = REG_MAILBOX_WORDS_FIRST; a <= REG_MAILBOX_WORDS_LAST; a += 4)
        *reinterpret_cast<hal::Reg<> *>(uintptr_t(a)) = 0;
}

/* ---- external RAM ---- */

uint32_t prvTrainDll(hal::Reg<> &dll)
{
    dll = PSRAM_DLL_START;
    for (;;) {
        uint32_t v = dll;
        if ((v & PSRAM_DLL_DONE) || (v & PSRAM_DLL_RESULT_MASK) == PSRAM_DLL_RESULT_FAILED)
            return v & PSRAM_DLL_RESULT_MASK;
    }
}

void prvRamControllerInit()
{
    auto &ram = hal::psramCtrl();
    dllTrain_t train;
    train.dll_cnt_ds0 = prvTrainDll(ram.dll_ds0);
    train.dll_cnt_ds1 = prvTrainDll(ram.dll_ds1);
    /* Address and command lines sit between the two strobes. */
    train.dll_cnt_ac = (train.dll_cnt_ds0 + train.dll_cnt_ds1) / 2;
    ram.phy_pad_cfg = 0x00000f33; /* drive and termination of the data pads */
    ram.dll_cnt_ds0 = train.dll_cnt_ds0;
    ram.dll_cnt_ds1 = train.dll_cnt_ds1;
    ram.dll_cnt_ac = train.dll_cnt_ac;
    if (ram.ctrl_reset & PSRAM_CTRL_RESET_HELD)
        ram.ctrl_reset = 0;
    ram.qos = 0x00000321;    /* CPU before DMA before the modem's accesses */
    ram.mc_cfg = 0x01060016; /* burst, latency and refresh of the device */
}

void prvRamDeviceInit()
{
    auto &ram = hal::psramCtrl();
    ram.dev_cmd = PSRAM_CMD_RESET;
    prvDelayUS(200);
    ram.dev_cmd = PSRAM_CMD_MR0;
    prvDelayUS(1000);
    ram.dev_cmd = PSRAM_CMD_MR4;
    prvDelayUS(10);
}

/* ---- divider arithmetic ---- */

uint32_t halfDividerIndex(uint64_t ratio)
{
    if (ratio <= 2)
        return 15;
    if (ratio <= 12)
        return uint32_t(17 - ratio); /* 3 -> 14 ... 12 -> 5 */
    if (ratio <= 14)
        return 4;
    if (ratio <= 16)
        return 3;
    if (ratio <= 24)
        return 2;
    if (ratio <= 32)
        return 1;
    return 0;
}

/* True when a divider of n gets nearer to `output` than the best so far:
 * |input - output * n| / n < bestError / bestN, compared without division.
 * The rounded divider keeps the errors below 2^33 and n stays below 2^20,
 * so the products fit. */
bool closer(uint64_t error, uint64_t n, uint64_t bestError, uint64_t bestN)
{
    return bestN == 0 || error * bestN < bestError * n;
}

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

bool isOneUser(uint32_t user, uint32_t all) { return user != 0 && (user & (user - 1)) == 0 && (user & ~all) == 0; }

} // namespace

/* ---- start-up ---- */

extern "C" void halClockInit(uint32_t whence)
{
    (void)whence;
    halApplyRegisterList(kClockInitSequence);
    clearMailWords();
    halHwspinlockReleaseInCritical(HAL_SPINLOCK_ID_CLOCK_INIT);
}

extern "C" void halSysPllStart(void) { hal::apClk().pll_ctrl = CLK_PLL_ENABLE; }

extern "C" bool halSysPllWaitLocked(uint32_t timeout_us)
{
    uint32_t start = hal::hwTimer().hwtimer_curval_l;
    uint32_t ticks = timeout_us * (CONFIG_HWTICK_FREQ / 1000000u);
    for (;;) {
        /* The time first, then the status: a wait that was held up between
         * the two reads (an interrupt, or a host that took the processor
         * away) sees the PLL locked meanwhile rather than giving up on it. */
        const bool late = uint32_t(hal::hwTimer().hwtimer_curval_l - start) > ticks;
        if (hal::apClk().pll_status & CLK_PLL_LOCKED)
            return true;
        if (late)
            return false;
    }
}

extern "C" void halSysClkSwitchToPll(void)
{
    auto &clk = hal::apClk();
    /* Divide first: the PLL undivided is beyond what the core takes. */
    clk.sys_clk_div = HAL_SYSCLK_BOOT_DIVIDER;
    clk.sys_clk_sel = CLK_SYS_SEL_PLL;
}

extern "C" void halRamInit(void)
{
    prvRamControllerInit();
    prvRamDeviceInit();
}

extern "C" void halRamWakeInit(void) { prvRamControllerInit(); }

extern "C" uint32_t halGetChipId(void)
{
    uint32_t id = hal::apClk().chip_id;
    if ((id >> 16) != HAL_CHIP_MODEL_ID)
        osiPanic();
    return id;
}

/* ---- shared clock outputs ---- */

extern "C" void halClock26MRequest(clock26MUser_t user)
{
    uint32_t u = uint32_t(user);
    if (!isOneUser(u, CLK_26M_USER_AUDIO | CLK_26M_USER_WCN | CLK_26M_USER_ADC | CLK_26M_USER_AUX1))
        return;
    uint32_t state = osiEnterCritical();
    if (!(gClock26MUseMap & u)) {
        auto &clk = hal::apClk();
        if (gClock26MUseMap == 0)
            clk.clk26m_ctrl = clk.clk26m_ctrl | CLK_26M_OUT_ENABLE;
        clk.clk26m_ctrl = clk.clk26m_ctrl | CLK_26M_PATH(u);
        gClock26MUseMap |= u;
    }
    osiExitCritical(state);
}

extern "C" void halClock26MRelease(clock26MUser_t user)
{
    uint32_t u = uint32_t(user);
    uint32_t state = osiEnterCritical();
    if (isOneUser(u, gClock26MUseMap)) {
        auto &clk = hal::apClk();
        clk.clk26m_ctrl = clk.clk26m_ctrl & ~CLK_26M_PATH(u);
        gClock26MUseMap &= ~u;
        if (gClock26MUseMap == 0)
            clk.clk26m_ctrl = clk.clk26m_ctrl & ~CLK_26M_OUT_ENABLE;
    }
    osiExitCritical(state);
}

namespace {

uint32_t cameraDivider(uint32_t mhz) { return ((1000 / mhz) * 4) & CLK_CAM_DIV_MASK; }

} // namespace

extern "C" void halCameraClockRequest(cameraUser_t user, cameraClk_t Mclk)
{
    uint32_t mhz = uint32_t(Mclk);
    uint32_t state = osiEnterCritical();
    auto &clk = hal::apClk();
    if (gCameraClkFlag != 0) {
        OSI_LOGW("camera clock held by user %u, request of user %u ignored", unsigned(gCameraClkFlag), unsigned(user));
    } else if (mhz == 0 || mhz > 1000) {
        OSI_LOGE("camera clock %u MHz refused", unsigned(mhz));
    } else if (user == CLK_CAMA_USER_CAMERA) {
        clk.cam_clk_ctrl = CLK_CAM_ENABLE | cameraDivider(mhz);
        gCameraClkFlag = user;
    } else if (user == CLK_CAMA_USER_AUDIO) {
        halIomuxSetFunction(HAL_IOMUX_FUN_CLK_OUT);
        if (Mclk == CAMA_CLK_OUT_FREQ_26M)
            clk.cam_clk_ctrl = CLK_CAM_ENABLE | CLK_CAM_PASS_26M;
        else
            clk.cam_clk_ctrl = CLK_CAM_ENABLE | cameraDivider(mhz);
        osiDelayUS(40);
        clk.codec_clk_ctrl = CLK_CODEC_FROM_CAM;
        gCameraClkFlag = user;
    } else {
        OSI_LOGE("camera clock user %u refused", unsigned(user));
    }
    osiExitCritical(state);
}

extern "C" void halCameraClockRelease(cameraUser_t user)
{
    uint32_t state = osiEnterCritical();
    if (user != CLK_CAMA_USER_CAMERA && user != CLK_CAMA_USER_AUDIO) {
        OSI_LOGE("camera clock release by unknown user %u", unsigned(user));
    } else if (gCameraClkFlag != uint32_t(user)) {
        /* Switching it off would stop the holder's clock. */
        OSI_LOGW("camera clock release by user %u, held by %u", unsigned(user), unsigned(gCameraClkFlag));
    } else {
        auto &clk = hal::apClk();
        clk.cam_clk_ctrl = 0;
        if (user == CLK_CAMA_USER_AUDIO)
            clk.codec_clk_ctrl = 0;
        gCameraClkFlag = 0;
    }
    osiExitCritical(state);
}

/* ---- system clock ---- */

extern "C" uint32_t halCalHalfDivider(uint32_t input, uint32_t output)
{
    if (output == 0)
        return 0; /* as slow as the divider goes */
    uint64_t ratio = (2 * uint64_t(input) + output / 2) / output;
    return halfDividerIndex(ratio);
}

extern "C" uint32_t halHalfDividerOutFreq(uint32_t input, uint32_t divider)
{
    return uint32_t(2 * uint64_t(input) / gHalfDividerDiv[divider & 15]);
}

extern "C" uint32_t halSysClkSupportedFreq(uint32_t freq)
{
    uint32_t want = freq < HAL_SYSCLK_MAX_FREQ ? freq : HAL_SYSCLK_MAX_FREQ;
    return halHalfDividerOutFreq(HAL_SYSPLL_FREQ, halCalHalfDivider(HAL_SYSPLL_FREQ, want));
}

extern "C" void halChangeSysClk(uint32_t freq)
{
    uint32_t want = freq < HAL_SYSCLK_MAX_FREQ ? freq : HAL_SYSCLK_MAX_FREQ;
    hal::apClk().sys_clk_div = halCalHalfDivider(HAL_SYSPLL_FREQ, want);
}

extern "C" uint32_t halGetSysClkFreq(void)
{
    auto &clk = hal::apClk();
    uint32_t source = (clk.sys_clk_sel & CLK_SYS_SEL_PLL) ? HAL_SYSPLL_FREQ : HAL_XTAL_FREQ;
    return halHalfDividerOutFreq(source, clk.sys_clk_div & CLK_SYS_DIV_MASK);
}

extern "C" uint32_t halCalcDivider20(uint32_t input, uint32_t output)
{
    if (output == 0 || output > input / 6)
        return 0;
    uint64_t bestError = 0, bestN = 0;
    uint32_t best = 0;
    for (uint32_t nset = 16; nset >= 6; nset--) {
        uint64_t step = uint64_t(nset) * output;
        uint64_t ndiv = (input + step / 2) / step;
        if (ndiv < 2 || ndiv > 0xffff)
            continue;
        uint64_t n = nset * ndiv;
        uint64_t error = distance(input, uint64_t(output) * n);
        if (closer(error, n, bestError, bestN)) {
            bestError = error;
            bestN = n;
            best = uint32_t(ndiv - 1) | (nset - 1) << 16;
        }
    }
    return best;
}

/* ---- boot ROM words and device gates ---- */

extern "C" void halSetWarmBootEntry(void (*entry)(void))
{
    auto &words = hal::cpIdleWords();
    if (entry == nullptr) {
        words.warm_boot_valid = 0;
        words.warm_boot_entry = 0;
        return;
    }
    /* The entry first: the ROM never sees the validity word with a stale one. */
    words.warm_boot_entry = uint32_t(reinterpret_cast<uintptr_t>(entry));
    words.warm_boot_valid = HAL_WARM_BOOT_VALID;
}

extern "C" void halSetDeviceClockEnable(const char *name, bool enable)
{
    (void)name;
    (void)enable;
}
