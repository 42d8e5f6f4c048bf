/* The PMIC's efuse: 32 blocks of 16 bits holding the factory's ADC
 * calibration and charger trim. A read waits for the efuse to be ready,
 * selects the block, starts the read and waits for read-done, each wait
 * bounded by the hardware tick counter. */
#include "drv_secure.h"
#include "hal_adi_bus.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"

namespace {

constexpr uint32_t kWaitTicks = 6000;

bool waitStatus(uint32_t bit)
{
    const uint32_t start = osiUpHWTick32();
    while ((halAdiBusRead(PMIC_EFUSE_STATUS) & bit) == 0) {
        if (osiUpHWTick32() - start > kWaitTicks)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

void drvEfusePmicOpen(void)
{
    halAdiBusChange(PMIC_EFUSE_GLB_CTRL, PMIC_EFUSE_GLB_CTRL_EN, PMIC_EFUSE_GLB_CTRL_EN);
}

void drvEfusePmicClose(void) { halAdiBusChange(PMIC_EFUSE_GLB_CTRL, PMIC_EFUSE_GLB_CTRL_EN, 0); }

int drvEfusePmicRead(uint32_t block_id, uint32_t *data)
{
    if (data == nullptr)
        return DRV_EFUSE_PMIC_ERR_NULL;
    if (block_id >= PMIC_EFUSE_BLOCK_COUNT)
        return DRV_EFUSE_PMIC_ERR_BLOCK;
    if (!waitStatus(PMIC_EFUSE_STATUS_READY))
        return DRV_EFUSE_PMIC_ERR_TIMEOUT;
    halAdiBusWrite(PMIC_EFUSE_BLOCK_INDEX, block_id);
    halAdiBusWrite(PMIC_EFUSE_MODE_CTRL, PMIC_EFUSE_MODE_CTRL_RD_START);
    if (!waitStatus(PMIC_EFUSE_STATUS_RD_DONE))
        return DRV_EFUSE_PMIC_ERR_TIMEOUT;
    *data = halAdiBusRead(PMIC_EFUSE_DATA_RD) & 0xffffu;
    halAdiBusWrite(PMIC_EFUSE_STATUS_CLR, PMIC_EFUSE_STATUS_RD_DONE);
    return 0;
}

} // extern "C"
