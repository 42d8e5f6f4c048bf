/* The USB 2.0 OTG controller (device mode with its internal DMA): register
 * block, bit fields, address and interrupt line.
 *
 * Endpoint register groups are 32 bytes apart: IN groups from 0x900, OUT
 * groups from 0xB00. Every endpoint moves its data by DMA from the address
 * in its DMA register; the transfer-size register counts down as packets
 * move, so bytes done = programmed size - remaining size. Interrupt status
 * bits of GINTSTS and of the endpoint registers are cleared by writing 1. */
#ifndef HAL_USB_H
#define HAL_USB_H

#include <stdint.h>

#define REG_USBC_BASE 0x09040000u
#define REG_USBC_SIZE 0x1000u
#define HAL_SYSIRQ_USB 57u
#define HAL_USB_EP_COUNT 13u /* endpoints per direction, endpoint 0 included */
#define HAL_USB_FIFO_DEPTH_WORDS 4096u

/* GAHBCFG */
#define USB_GAHBCFG_GLBL_INTR_EN (1u << 0)
#define USB_GAHBCFG_DMA_EN (1u << 5)
/* GUSBCFG */
#define USB_GUSBCFG_PHYSEL (1u << 6)
#define USB_GUSBCFG_FORCE_DEV (1u << 30)
/* GRSTCTL */
#define USB_GRSTCTL_CSRST (1u << 0)
#define USB_GRSTCTL_RXFFLSH (1u << 4)
#define USB_GRSTCTL_TXFFLSH (1u << 5)
#define USB_GRSTCTL_TXFNUM(n) ((uint32_t)(n) << 6) /* 0x10: every FIFO */
#define USB_GRSTCTL_AHBIDLE (1u << 31)
/* GINTSTS / GINTMSK */
#define USB_GINT_CURMOD_HOST (1u << 0)
#define USB_GINT_GINNAKEFF (1u << 6)
#define USB_GINT_GOUTNAKEFF (1u << 7)
#define USB_GINT_USBSUSP (1u << 11)
#define USB_GINT_USBRST (1u << 12)
#define USB_GINT_ENUMDONE (1u << 13)
#define USB_GINT_IEPINT (1u << 18)
#define USB_GINT_OEPINT (1u << 19)
#define USB_GINT_FETSUSP (1u << 22)
#define USB_GINT_RESETDET (1u << 23)
#define USB_GINT_SESSREQ (1u << 30)
#define USB_GINT_WKUPINT (1u << 31)
/* GOTGCTL */
#define USB_GOTGCTL_BSESVLD (1u << 19)
/* DCFG */
#define USB_DCFG_DEVADDR(a) (((uint32_t)(a) & 0x7fu) << 4)
#define USB_DCFG_GET_DEVADDR(v) (((v) >> 4) & 0x7fu)
#define USB_DCFG_DEVADDR_MASK (0x7fu << 4)
/* DCTL */
#define USB_DCTL_RMTWKUPSIG (1u << 0)
#define USB_DCTL_SFTDISCON (1u << 1)
#define USB_DCTL_TSTCTL(n) (((uint32_t)(n) & 7u) << 4)
#define USB_DCTL_SGNPINNAK (1u << 7)
#define USB_DCTL_CGNPINNAK (1u << 8)
#define USB_DCTL_SGOUTNAK (1u << 9)
#define USB_DCTL_CGOUTNAK (1u << 10)
/* DSTS */
#define USB_DSTS_SUSPSTS (1u << 0)
#define USB_DSTS_ENUMSPD(v) (((v) >> 1) & 3u) /* 0 high, 1 and 3 full, 2 low */
/* DxEPCTL */
#define USB_EPCTL_MPS(n) ((uint32_t)(n) & 0x7ffu)
#define USB_EPCTL_GET_MPS(v) ((v) & 0x7ffu)
#define USB_EPCTL_USBACTEP (1u << 15)
#define USB_EPCTL_NAKSTS (1u << 17)
#define USB_EPCTL_EPTYPE(t) (((uint32_t)(t) & 3u) << 18)
#define USB_EPCTL_GET_EPTYPE(v) (((v) >> 18) & 3u)
#define USB_EPCTL_STALL (1u << 21)
#define USB_EPCTL_TXFNUM(n) (((uint32_t)(n) & 0xfu) << 22)
#define USB_EPCTL_GET_TXFNUM(v) (((v) >> 22) & 0xfu)
#define USB_EPCTL_CNAK (1u << 26)
#define USB_EPCTL_SNAK (1u << 27)
#define USB_EPCTL_SETD0PID (1u << 28)
#define USB_EPCTL_EPDIS (1u << 30)
#define USB_EPCTL_EPENA (1u << 31)
/* DxEPINT (and the DIEPMSK / DOEPMSK masks) */
#define USB_EPINT_XFERCOMPL (1u << 0)
#define USB_EPINT_EPDISBLD (1u << 1)
#define USB_EPINT_AHBERR (1u << 2)
#define USB_EPINT_SETUP (1u << 3)
#define USB_EPINT_STSPHSERCVD (1u << 5)
#define USB_EPINT_BACK2BACKSETUP (1u << 6)
/* DxEPTSIZ */
#define USB_EPTSIZ_XFERSIZE(n) ((uint32_t)(n) & 0x7ffffu)
#define USB_EPTSIZ_GET_XFERSIZE(v) ((v) & 0x7ffffu)
#define USB_EPTSIZ_PKTCNT(n) (((uint32_t)(n) & 0x3ffu) << 19)
#define USB_EPTSIZ_GET_PKTCNT(v) (((v) >> 19) & 0x3ffu)
#define USB_EPTSIZ_MC(n) (((uint32_t)(n) & 3u) << 29)
/* PCGCCTL */
#define USB_PCGCCTL_STOPPCLK (1u << 0)

#ifdef __cplusplus
#include "hal_reg.h"
namespace hal {

struct UsbEpRegs {
    Reg<> ctl;  /* +0x00 */
    Reg<> gap04;
    Reg<> intr; /* +0x08 */
    Reg<> gap0c;
    Reg<> tsiz; /* +0x10 */
    Reg<> dma;  /* +0x14 */
    Reg<> txfsts; /* +0x18 IN only: free transmit FIFO words */
    Reg<> gap1c;
};

struct UsbRegs {
    Reg<> gotgctl;   /* 0x000 */
    Reg<> gotgint;   /* 0x004 */
    Reg<> gahbcfg;   /* 0x008 */
    Reg<> gusbcfg;   /* 0x00c */
    Reg<> grstctl;   /* 0x010 */
    Reg<> gintsts;   /* 0x014 */
    Reg<> gintmsk;   /* 0x018 */
    Reg<> grxstsr;   /* 0x01c */
    Reg<> grxstsp;   /* 0x020 */
    Reg<> grxfsiz;   /* 0x024 */
    Reg<> gnptxfsiz; /* 0x028 */
    RegGap<0x04c - 0x02c> gap0;
    Reg<> ghwcfg3;   /* 0x04c high half: FIFO RAM depth in words */
    RegGap<0x104 - 0x050> gap1;
    Reg<> dieptxf[15]; /* 0x104 transmit FIFO n+1: depth << 16 | start word */
    RegGap<0x800 - 0x140> gap2;
    Reg<> dcfg;      /* 0x800 */
    Reg<> dctl;      /* 0x804 */
    Reg<> dsts;      /* 0x808 */
    Reg<> gap80c;
    Reg<> diepmsk;   /* 0x810 */
    Reg<> doepmsk;   /* 0x814 */
    Reg<> daint;     /* 0x818 IN endpoints bits 0..15, OUT 16..31 */
    Reg<> daintmsk;  /* 0x81c */
    RegGap<0x900 - 0x820> gap3;
    UsbEpRegs in[16];  /* 0x900 */
    UsbEpRegs out[16]; /* 0xb00 */
    RegGap<0xe00 - 0xd00> gap4;
    Reg<> pcgcctl;   /* 0xe00 */
};
static_assert(sizeof(UsbEpRegs) == 0x20, "endpoint register group");

inline UsbRegs &usbc() { return *reinterpret_cast<UsbRegs *>(REG_USBC_BASE); }

} // namespace hal
#endif

#endif
