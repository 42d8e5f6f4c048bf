/* The wireless-connectivity subsystem (WCN) as this processor sees it: its
 * power and clock words, the doorbells of the Bluetooth controller's link,
 * the radio's RF interface and the Wi-Fi receiver that lists access points.
 *
 * The chip keeps the power words (`clken_bb_sysctrl_set`, `btfm_pwr_*`, the
 * bus divider) in system control and the UART switch (`wcn_uart_disable`)
 * in the efuse controller; in this memory map they form the WCN block's own
 * system-control window at 0x15000000, so the WCN model owns them. The
 * Bluetooth controller's memory is the last 256 KiB of external RAM
 * (CONFIG_BTFW_RAM_ADDRESS). */
#ifndef HAL_WCN_H
#define HAL_WCN_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_WCN_SYS_BASE 0x15000000u
#define REG_WCN_COMM_BASE 0x15001000u
#define REG_WCN_RF_IF_BASE 0x15002000u
#define REG_WCN_BT_MODEM_BASE 0x15003000u
#define REG_WCN_WLAN_BASE 0x15004000u
#define REG_WCN_BLOCK_SIZE 0x400u

#define HAL_SYSIRQ_WCN_WLAN 117u
#define HAL_SYSIRQ_WCN_IPC 118u
#define HAL_SYSIRQ_WCN_BT_WAKE 120u /* the Bluetooth controller woke up */

/* btfm_pwr_ctrl */
#define WCN_BTFM_POFF 1u
#define WCN_BTFM_PON 2u
/* btfm_pwr_stat once the subsystem is up */
#define WCN_BTFM_STAT_ON 3u
/* cfg_pll_ahb_btfm_div */
#define WCN_BTFM_DIV_MASK 0xFu
#define WCN_BTFM_DIV_UPDATE (1u << 4)

/* The Bluetooth controller's sleep and wake words */
#define WCN_BT_WAKE_ACK (1u << 0)   /* bt_wake_ack */
#define WCN_BT_WAKEUP_REQ (1u << 25) /* bt_wakeup_req */
#define WCN_BT_AP_WAKE (1u << 0)    /* bt_ap_wake */
#define WCN_BT_BUSY (1u << 2)       /* bt_ap_wake */
#define WCN_BT_CLK_CFG1 0x880u

/* bt_cpu_ctrl */
#define WCN_BT_CPU_HOLD 0u
#define WCN_BT_CPU_RELEASE 0x8000FFFFu

/* Doorbell causes from the controller and interrupts raised at it. */
#define WCN_CAUSE_DATA_IN (1u << 1)  /* the controller wrote into our receive ring */
#define WCN_CAUSE_DATA_OUT (1u << 2) /* the controller consumed our send ring */
#define WCN_IT_DATA_SENT 2u
#define WCN_IT_RX_EMPTY 4u

/* sys_control of the RF interface */
#define WCN_RF_SYS_INIT 0x261u
#define WCN_RF_SYS_READY 0x263u
#define WCN_RF_SYS_WIFI_RX 0x267u
#define WCN_RF_SYS_IDLE 0x63u
#define WCN_RF_SYS_WIFI_PATH (1u << 2)
/* wf_control */
#define WCN_WF_TUNE (1u << 0)
#define WCN_WF_CHN_SHIFT 1
#define WCN_WF_CHN_MASK (0xFu << 1)
#define WCN_WF_IDLE 2u
/* WLAN config_reg */
#define WCN_WLAN_APB_CLEAR (1u << 0)
#define WCN_WLAN_APB_HOLD (1u << 1)
#define WCN_WLAN_SUBTYPE_SHIFT 8
#define WCN_WLAN_TYPE_SHIFT 12
#define WCN_WLAN_PHYRX_EN_B (1u << 16)
#define WCN_WLAN_BEACON_FILTER 0x802u /* hold set, management frames, beacons */

#ifdef __cplusplus
namespace hal {

struct WcnSys {
    Reg<> clken_bb_sysctrl_set;  /* 0x00 */
    Reg<> btfm_pwr_ctrl;         /* 0x04 */
    Reg<> btfm_pwr_stat;         /* 0x08 */
    Reg<> cfg_pll_ahb_btfm_div;  /* 0x0c */
    Reg<> wcn_uart_disable;      /* 0x10 */
    Reg<> bt_wake_ack;           /* 0x14 bit 0: acknowledges the controller's wake-up */
    Reg<> bt_wakeup_req;         /* 0x18 bit 25: the wake request line towards the controller */
    Reg<> bt_ap_wake;            /* 0x1c bit 0: wakes the controller; bit 2: it is busy (no sleep) */
    Reg<> bt_clk_cfg0;           /* 0x20 the controller's clock set-up */
    Reg<> bt_clk_cfg1;           /* 0x24 */
    RegGap<0x60 - 0x28> _gap0;
    Reg<> bt_cpu_ctrl;           /* 0x60 the Bluetooth controller's processor: held or running */
    Reg<> bt_boot_addr;          /* 0x64 where it starts once let go */
};

struct WcnComm {
    Reg<> cause;     /* 0x00 */
    Reg<> mask_set;  /* 0x04 */
    Reg<> mask_clr;  /* 0x08 */
    Reg<> itreg_set; /* 0x0c */
    Reg<> itreg_clr; /* 0x10 */
};

/* The radio's RF interface. The values its start-up programme writes are
 * the chip's RF tuning; only the order matters to the model. */
struct WcnRfIf {
    Reg<> sys_control;        /* 0x000 */
    Reg<> wf_control;         /* 0x004 */
    Reg<> bt_control;         /* 0x008 */
    Reg<> inter_freq_setting; /* 0x00c */
    Reg<> pga_setting0;       /* 0x010 */
    Reg<> pga_setting1;       /* 0x014 */
    Reg<> mdll_setting;       /* 0x018 */
    Reg<> power_dr;           /* 0x01c */
    Reg<> power_reg;          /* 0x020 */
    Reg<> lna_rmx_setting;    /* 0x024 */
    Reg<> bt_dac_setting;     /* 0x028 */
    Reg<> bt_txrf_setting;    /* 0x02c */
    Reg<> new_add;            /* 0x030 */
    Reg<> vco_setting;        /* 0x034 */
    Reg<> pll_setting[3];     /* 0x038 */
    Reg<> pll_cal_setting0;   /* 0x044 */
    Reg<> rxflt_cal_setting0; /* 0x048 */
    Reg<> rxflt_cal_setting2; /* 0x04c */
    Reg<> pll_sdm_setting0;   /* 0x050 */
    Reg<> rxflt_setting;      /* 0x054 */
    Reg<> adc_setting0;       /* 0x058 */
    Reg<> ana_reserved;       /* 0x05c */
    Reg<> dig_reserved;       /* 0x060 */
    RegGap<0x100 - 0x64> _gap0;
    Reg<> bt_tx_gain_table[4]; /* 0x100 */
    Reg<> bt_gain_table[16];   /* 0x110 */
    Reg<> fm_gain_table[8];    /* 0x150 */
    Reg<> wf_gain_table[16];   /* 0x170 */
    RegGap<0x200 - 0x1b0> _gap1;
    Reg<> bank2[5];            /* 0x200 the second RF bank */
};

struct WcnWlan {
    Reg<> config_reg;  /* 0x00 */
    Reg<> bssidaddr_l; /* 0x04 */
    Reg<> bssidaddr_h; /* 0x08 */
    Reg<> rssival;     /* 0x0c */
    Reg<> phy_addr;    /* 0x10 PHY registers, written indirectly */
    Reg<> phy_data;    /* 0x14 */
};

inline WcnSys &wcnSys() { return *reinterpret_cast<WcnSys *>(REG_WCN_SYS_BASE); }
inline WcnComm &wcnComm() { return *reinterpret_cast<WcnComm *>(REG_WCN_COMM_BASE); }
inline WcnRfIf &wcnRf() { return *reinterpret_cast<WcnRfIf *>(REG_WCN_RF_IF_BASE); }
inline Reg<> &wcnBtModem() { return *reinterpret_cast<Reg<> *>(REG_WCN_BT_MODEM_BASE); }
inline WcnWlan &wcnWlan() { return *reinterpret_cast<WcnWlan *>(REG_WCN_WLAN_BASE); }

} // namespace hal
#endif

#endif
