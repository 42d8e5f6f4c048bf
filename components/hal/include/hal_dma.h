/* The two DMA engines' register blocks.
 *
 * AXI DMA (0x090C0000, interrupt line 60): twelve channels, of which 0-5 may
 * be routed to this processor. A channel moves `count` bytes from `saddr` to
 * `daddr` in bursts of `countp` bytes; `count` reads the bytes still to move.
 * A channel mapped to a request line moves one burst per request of that
 * line; line 0x1F is no request (memory to memory) and so is a forced
 * transfer. `status` is cleared by writing back the bits read.
 *
 * IFC (the intra-chip peripheral DMA): two channel managers, each with a
 * get-channel register that hands out a free hardware channel (all ones when
 * none is free) and standard channels that move `tc` bytes between memory at
 * `start_addr` and the peripheral on the request line of `control`. A channel
 * is given back by disabling it with request line 0x1F, or by the hardware
 * itself when a transfer with auto-disable ends. */
#ifndef HAL_DMA_H
#define HAL_DMA_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_AXIDMA_BASE 0x090C0000u
#define REG_AXIDMA_SIZE 0x400u
#define HAL_SYSIRQ_AXIDMA 60u
#define HAL_AXIDMA_HW_CHANNELS 12u
#define HAL_AXIDMA_AP_CHANNELS 6u
#define AXIDMA_REQ_NONE 0x1Fu

#define AXIDMA_GCONF_ENABLE (1u << 2)

#define AXIDMA_CONF_START (1u << 0)
#define AXIDMA_CONF_DATA_TYPE(n) (((uint32_t)(n) & 3u) << 1)
#define AXIDMA_CONF_SYNC_IRQ (1u << 3)
#define AXIDMA_CONF_FINISH_IE (1u << 4)
#define AXIDMA_CONF_PART_FINISH_IE (1u << 5)
#define AXIDMA_CONF_SADDR_FIX (1u << 6)
#define AXIDMA_CONF_DADDR_FIX (1u << 7)
#define AXIDMA_CONF_FORCE_TRANS (1u << 8)
#define AXIDMA_CONF_REQ_SEEN (1u << 21)

#define AXIDMA_MAP(req, ack) (((uint32_t)(req) & 0x1Fu) | (((uint32_t)(ack) & 0x1Fu) << 8))
#define AXIDMA_MAP_REQ(map) ((map) & 0x1Fu)

#define AXIDMA_STATUS_RUNNING (1u << 0)
#define AXIDMA_STATUS_FINISHED (1u << 1)
#define AXIDMA_STATUS_PART_FINISHED (1u << 2)

#define REG_IFC_AON_BASE 0x5010A000u
#define REG_IFC_AP_BASE 0x0880F000u
#define REG_IFC_SIZE 0x100u
#define HAL_IFC_AON_HW_CHANNELS 2u
#define HAL_IFC_AP_HW_CHANNELS 7u
#define IFC_REQ_NONE 0x1Fu

#define IFC_CONTROL_ENABLE (1u << 0)
#define IFC_CONTROL_DISABLE (1u << 1)
#define IFC_CONTROL_AUTO_DISABLE (1u << 4)
#define IFC_CONTROL_SIZE_32 (1u << 5)
#define IFC_CONTROL_REQ_SHIFT 8
#define IFC_CONTROL_REQ_MASK (0x1Fu << IFC_CONTROL_REQ_SHIFT)
#define IFC_CONTROL_REQ(ctrl) (((ctrl) >> IFC_CONTROL_REQ_SHIFT) & 0x1Fu)
#define IFC_CONTROL_FLUSH (1u << 16)
#define IFC_STATUS_ENABLED (1u << 0)
#define IFC_STATUS_FIFO_EMPTY (1u << 4)
#define IFC_TC_MASK 0x7FFFFFu

#ifdef __cplusplus
namespace hal {

struct AxidmaChannel {
    Reg<> conf;        /* 0x00 */
    Reg<> map;         /* 0x04 */
    Reg<> saddr;       /* 0x08 */
    Reg<> daddr;       /* 0x0c */
    Reg<> count;       /* 0x10 */
    Reg<> countp;      /* 0x14 */
    Reg<> status;      /* 0x18 */
    RegGap<0x24> gap;  /* to 0x40 */
};
static_assert(sizeof(AxidmaChannel) == 0x40, "AXI DMA channel layout");

struct Axidma {
    Reg<> gconf;         /* 0x00 */
    RegGap<8> gap0;      /* 0x04 */
    Reg<> irq_status;    /* 0x0c */
    Reg<> req_status;    /* 0x10 */
    RegGap<0xc> gap1;    /* 0x14 */
    Reg<> irq_distr;     /* 0x20 */
    RegGap<0x1c> gap2;   /* 0x24 */
    AxidmaChannel ch[HAL_AXIDMA_HW_CHANNELS]; /* 0x40 */
};
static_assert(sizeof(Axidma) == 0x40 + 12 * 0x40, "AXI DMA layout");

inline Axidma &axidma() { return *reinterpret_cast<Axidma *>(REG_AXIDMA_BASE); }

struct IfcChannel {
    Reg<> control;     /* 0x00 */
    Reg<> status;      /* 0x04 */
    Reg<> start_addr;  /* 0x08 */
    Reg<> tc;          /* 0x0c */
};
static_assert(sizeof(IfcChannel) == 16, "IFC channel layout");

struct Ifc {
    Reg<> get_ch;      /* 0x00 */
    RegGap<0xc> gap;
    IfcChannel ch[HAL_IFC_AP_HW_CHANNELS]; /* channel n at 16 * (n + 1) */
};

} // namespace hal
#endif

#endif
