/* Registers of the generic interrupt controller (distributor and CPU interface). */
#ifndef HAL_GIC_H
#define HAL_GIC_H

#include "hal_chip.h"
#include "hal_reg.h"

#ifdef __cplusplus
namespace hal {

struct GicDistributor {
    Reg<> ctlr;            /* 0x000 */
    Reg<> typer;           /* 0x004 */
    RegGap<0x078> gap0;
    Reg<> igroupr[32];     /* 0x080 */
    Reg<> isenabler[32];   /* 0x100 */
    Reg<> icenabler[32];   /* 0x180 */
    Reg<> ispendr[32];     /* 0x200 */
    Reg<> icpendr[32];     /* 0x280 */
    Reg<> isactiver[32];   /* 0x300 */
    Reg<> icactiver[32];   /* 0x380 */
    Reg<> ipriorityr[255]; /* 0x400: one byte per line */
    RegGap<0x004> gap1;
    Reg<> itargetsr[255];  /* 0x800: one byte per line */
    RegGap<0x004> gap2;
    Reg<> icfgr[64];       /* 0xc00 */
};

struct GicCpuInterface {
    Reg<> ctlr; /* 0x00 */
    Reg<> pmr;  /* 0x04 priority mask */
    Reg<> bpr;  /* 0x08 binary point */
    Reg<> iar;  /* 0x0c acknowledge */
    Reg<> eoir; /* 0x10 end of interrupt */
    Reg<> rpr;  /* 0x14 running priority */
    Reg<> hppir; /* 0x18 highest pending */
};

static_assert(sizeof(GicDistributor) == 0xd00);
static_assert(__builtin_offsetof(GicDistributor, ipriorityr) == 0x400);
static_assert(__builtin_offsetof(GicDistributor, itargetsr) == 0x800);
static_assert(__builtin_offsetof(GicDistributor, icfgr) == 0xc00);

inline GicDistributor &gicd() { return *reinterpret_cast<GicDistributor *>(REG_GICD_BASE); }
inline GicCpuInterface &gicc() { return *reinterpret_cast<GicCpuInterface *>(REG_GICC_BASE); }

} // namespace hal
#endif

/* Bits of the distributor and CPU-interface control registers. */
#define GICD_CTLR_ENABLE_GRP0 (1u << 0)
#define GICD_CTLR_ENABLE_GRP1 (1u << 1)
#define GICC_CTLR_ENABLE_GRP0 (1u << 0)
#define GICC_CTLR_ENABLE_GRP1 (1u << 1)
#define GICC_CTLR_FIQ_EN (1u << 3)
#define GICC_IAR_SPURIOUS 1023u

#endif
