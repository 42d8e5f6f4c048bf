/* Shared-memory channels to the modem processor.
 *
 * Five channels carry the traffic with the modem: 1 its AT channel (a
 * diagnostic tap only), 2 RPC messages, 3 packet-data buffer offsets, 4 NV
 * requests, 5 audio control messages. Each channel has two rings in the
 * shared region "ap_cp_sm", one per direction ("UL" towards the modem, "DL"
 * from it), whose control blocks lie in a 4 KiB area of on-chip SRAM. Packet
 * data travels in buffers of a shared pool whose free lists are rings of
 * buffer offsets. The mailbox carries the interrupts between the processors
 * and single words.
 *
 * The modem image implements the other end and lays out the same memory, so
 * every record, offset, count and bit below is part of the interface with it
 * (little-endian). Each ring index has one writer: this side writes the UL
 * `head`, the DL `tail`, its consumer indices of the UL free lists and its
 * producer indices of the DL free lists; the modem writes the others. The UL
 * free lists are touched by both sides under hardware spinlock 9.
 *
 * Values written by the modem are checked before this side uses them as an
 * index or an address: a bad one is traced and ignored, never followed. */
#ifndef DRV_MD_IPC_H
#define DRV_MD_IPC_H

#include "hal_shmem.h"
#include "osi_compiler.h"
#include "osi_pm.h"

OSI_EXTERN_C_BEGIN

/* ---- channels ---- */

typedef enum {
    SMD_CH_AT = 1,        /* stream: the modem's AT channel */
    SMD_CH_AT2 = 2,       /* stream: RPC */
    SMD_CH_PS = 3,        /* packet: 4-byte buffer offsets */
    SMD_CH_A2C_CTRL = 4,  /* queue: 16-byte ipc_cmd records (NV service) */
    SMD_CH_AUD_CTRL = 5,  /* system command: messages with a 16-byte head */
    SMD_CH_MAX = 6,
} smd_ch_id;

/* Channel kinds (`smd_ch.type`). */
#define SMD_CH_TYPE_STREAM 1u
#define SMD_CH_TYPE_PACKET 2u
#define SMD_CH_TYPE_QUEUE 3u
#define SMD_CH_TYPE_SYSCMD 4u

/* Events handed to a channel's notify callback (channels 1 and 2; channels
 * 3..5 get 0 and check their rings themselves). */
#define IPC_EVENT_READ_AVAIL 1u
#define IPC_EVENT_WRITE_AVAIL 2u

/* `ch_buf_ctrl.status` bits. */
#define IPC_STATUS_BUF_EXHAUSTED (1u << 0) /* packet buffers ran out */
#define IPC_STATUS_LISTENING (1u << 2)     /* the receiver of this direction opened it */

/* The control area in on-chip SRAM and the block positions in it. */
#define IPC_CTRL_AREA_ADDRESS HAL_SHMEM_IPC_CTRL_ADDRESS
#define IPC_CTRL_AREA_SIZE HAL_SHMEM_IPC_CTRL_SIZE
#define IPC_CTRL_BLOCK_SIZE 44u
#define IPC_CTRL_UL_OFFSET(ch) (((ch)-1u) * 2u * IPC_CTRL_BLOCK_SIZE)
#define IPC_CTRL_DL_OFFSET(ch) (IPC_CTRL_UL_OFFSET(ch) + IPC_CTRL_BLOCK_SIZE)

/* Where "ap_cp_sm" lies when the shared-memory region list names no such
 * region (a machine started without the modem's region list): the top of
 * the modem's part of external RAM, where the factory's list puts it too. */
#define IPC_SM_DEFAULT_ADDRESS 0x80870000u
#define IPC_SM_DEFAULT_SIZE 0x00110000u

/* Ring positions (offsets in "ap_cp_sm") and sizes. */
#define IPC_AT_UL_OFFSET 2048u
#define IPC_AT_DL_OFFSET 3072u
#define IPC_AT_RING_SIZE 1024u
#define IPC_AT2_UL_OFFSET 4096u
#define IPC_AT2_DL_OFFSET 5120u
#define IPC_AT2_RING_SIZE 1024u
#define IPC_PS_UL_OFFSET 7552u
#define IPC_PS_DL_OFFSET 9600u
#define IPC_PS_RING_SIZE 2048u
#define IPC_CTRL_UL_RING_OFFSET 6144u
#define IPC_CTRL_DL_RING_OFFSET 6272u
#define IPC_CTRL_RING_SIZE 128u
#define IPC_AUD_UL_OFFSET 6400u
#define IPC_AUD_DL_OFFSET 6912u
#define IPC_AUD_RING_SIZE 512u

/* ---- the packet pool ---- */

#define IPC_UL_BIG_COUNT 316u
#define IPC_UL_LIT_COUNT 256u
#define IPC_DL_BIG_COUNT 256u
#define IPC_DL_LIT_COUNT 256u
#define IPC_UL_BIG_BUF_SIZE 1568u
#define IPC_UL_LIT_BUF_SIZE 160u
#define IPC_DL_BIG_BUF_SIZE 1600u
#define IPC_DL_LIT_BUF_SIZE 320u
/* Requests below this size try the small uplink buffers first. */
#define IPC_UL_LIT_LIMIT 101u
/* Payload offset in every buffer, and the largest uplink payload. */
#define IPC_PS_DATA_OFFSET 40u
#define IPC_UL_MAX_PAYLOAD (IPC_UL_BIG_BUF_SIZE - IPC_PS_DATA_OFFSET)
#define IPC_UL_BUF_FLAG 0x5555u
/* Free lists start here; each is count x 4 bytes followed by a 32-byte gap. */
#define IPC_FREE_LISTS_OFFSET 11680u
#define IPC_FREE_LIST_GAP 32u
/* The modem-written items at the end of the region. */
#define IPC_MD_VERSION_FROM_END 296u
#define IPC_MD_EXEC_CAUSE_FROM_END 256u
#define IPC_MD_EXEC_CAUSE_SIZE 256u
/* The modem's register file as it stopped (`ipc_cp_regs_t`), saved when it
 * asserts, before its assertion text: right below the version word. */
#define IPC_MD_CP_REGS_FROM_END 384u
#define IPC_MD_CP_REGS_SIZE 84u
#define IPC_MD_CP_REGS_TAG 0x53474552u /* "REGS", written after the registers */

/* The modem's saved registers. A tag other than IPC_MD_CP_REGS_TAG means the
 * modem saved none since this processor laid out the region. */
typedef struct {
    uint32_t r[15]; /* r0..r14 */
    uint32_t pc;
    uint32_t cpsr;
    uint32_t spsr;
    uint32_t sctlr;
    uint32_t ttbr0;
    uint32_t tag;
} ipc_cp_regs_t;
OSI_STATIC_ASSERT(sizeof(ipc_cp_regs_t) == IPC_MD_CP_REGS_SIZE, "saved modem registers are 84 bytes");
OSI_STATIC_ASSERT(IPC_MD_CP_REGS_FROM_END - IPC_MD_CP_REGS_SIZE >= IPC_MD_VERSION_FROM_END,
                  "the saved registers end below the version word");

/* ---- mailbox ---- */

/* Mail words. */
#define IPC_MAIL_CP_TRACE 3u
#define IPC_MAIL_UL_BIG_COUNT 4u
#define IPC_MAIL_UL_LIT_COUNT 5u
#define IPC_MAIL_DL_BIG_COUNT 6u
#define IPC_MAIL_DL_LIT_COUNT 7u
#define IPC_MAIL_VERSION_OFF 8u
#define IPC_MAIL_EXEC_CAUSE_OFF 9u
#define IPC_MAIL_ADDR_REPORT_FIRST 16u /* 16..24: packet-data address report */
#define IPC_MAIL_ADDR_REPORT_COUNT 9u
#define IPC_MAIL_BT_LOG 27u
#define IPC_MAIL_DELTANV_ADDR 34u
#define IPC_MAIL_DELTANV_LEN 35u
#define IPC_MAIL_IMS_NV_ADDR 36u
#define IPC_MAIL_CP_TRACE_OFF 37u /* 1 = modem trace off, 0 = on */
#define IPC_MAIL_BT_SLEEP 88u
#define IPC_MAIL_RF_PARAM_FIRST 90u /* 90..94 */
#define IPC_MAIL_RF_PARAM_COUNT 5u
#define IPC_MAIL_SIM1_DETECT 95u
#define IPC_MAIL_SIM2_DETECT 96u
#define IPC_MAIL_SHUTDOWN 98u
#define IPC_SHUTDOWN_WORD_RESET 0x52657374u    /* "Rest" */
#define IPC_SHUTDOWN_WORD_POWER_OFF 0x5374646Eu /* "Stdn" */

/* Interrupts from the modem (mailbox group 0). Channel n is bit n - 1. */
#define IPC_IRQ_CHANNEL(ch) (1u << ((ch)-1u))
#define IPC_IRQ_CHANNELS_MASK 0x1Fu
#define IPC_IRQ_CP_ASSERT (1u << 5)
#define IPC_IRQ_ADDR_REPORT (1u << 6)
#define IPC_IRQ_ADDR_WITHDRAW (1u << 7)
#define IPC_IRQ_CP_TRACE_MASK 0x300u /* bits 8 and 9 */
#define IPC_IRQ_PSM (1u << 10)
#define IPC_IRQ_AUDIO (1u << 11)
#define IPC_IRQ_BT_LOG (1u << 13)
#define IPC_IRQ_BT_ASSERT (1u << 14)
#define IPC_IRQ_RESERVED_15 (1u << 15)
#define IPC_IRQ_BT_SLEEP (1u << 16)
#define IPC_IRQ_RF_PARAM (1u << 17)
#define IPC_IRQ_SHUTDOWN (1u << 18)
#define IPC_IRQ_MOS (1u << 19)

/* Interrupts raised on the modem (mailbox group 1, `intstr1`). */
#define IPC_CP_IRQ_CHANNEL(ch) (1u << ((ch)-1u))
#define IPC_CP_IRQ_AP_ASSERT (1u << 7)
#define IPC_CP_IRQ_TRACE_SWITCH (1u << 9)
#define IPC_CP_IRQ_SIM1_DETECT (1u << 17)
#define IPC_CP_IRQ_SIM2_DETECT (1u << 18)

/* The power-management source of the modem wake lock ("CP  "). */
#define IPC_PM_TAG 0x20205043u

/* The mailbox interrupt's priority. */
#define IPC_IRQ_PRIORITY 64u

/* Wait for the modem side to listen on a write. */
#define IPC_WRITE_WAIT_STEP_MS 300u
#define IPC_WRITE_WAIT_LIMIT_MS 2000u

/* ---- shared records ---- */

/* One direction of one channel: the control block (shared, 44 bytes). */
typedef struct {
    volatile uint32_t head;        /* byte index where the producer writes next */
    volatile uint32_t tail;        /* byte index where the consumer reads next */
    volatile uint32_t status;      /* IPC_STATUS_* */
    volatile uint32_t alloc_net;   /* consumer index into the large free list */
    volatile uint32_t free_net;    /* producer index into the large free list */
    volatile uint32_t alloc_vol;   /* large voice list (not used by this side) */
    volatile uint32_t free_vol;
    volatile uint32_t alloc_net_l; /* consumer index into the small free list */
    volatile uint32_t free_net_l;  /* producer index into the small free list */
    volatile uint32_t alloc_vol_l; /* small voice list (not used by this side) */
    volatile uint32_t free_vol_l;
} ch_buf_ctrl;

OSI_STATIC_ASSERT(sizeof(ch_buf_ctrl) == IPC_CTRL_BLOCK_SIZE, "a control block is 44 bytes");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, status) == 8, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, alloc_net) == 12, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, free_net) == 16, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, alloc_vol) == 20, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, free_vol) == 24, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, alloc_net_l) == 28, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, free_net_l) == 32, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, alloc_vol_l) == 36, "ch_buf_ctrl layout");
OSI_STATIC_ASSERT(offsetof(ch_buf_ctrl, free_vol_l) == 40, "ch_buf_ctrl layout");

/* The head of every packet buffer (shared, 24 bytes). */
typedef struct {
    uint32_t next;          /* offset of the next buffer of the chain, 0 at the end */
    uint8_t cid;            /* packet-data context id 1..7 */
    uint8_t simid;          /* SIM 0 or 1 */
    uint16_t len;           /* payload bytes */
    uint8_t rai;            /* release-assistance indication (uplink) */
    uint8_t exception_data; /* exception-data flag (not set by this side) */
    uint16_t flag;          /* IPC_UL_BUF_FLAG on uplink buffers */
    uint32_t buf_size;      /* bytes of the whole buffer */
    uint32_t data_off;      /* payload offset from the buffer start */
    uint32_t id;            /* buffer id (not set by this side) */
} ps_header;

OSI_STATIC_ASSERT(sizeof(ps_header) == 24, "ps_header is 24 bytes");
OSI_STATIC_ASSERT(offsetof(ps_header, cid) == 4, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, simid) == 5, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, len) == 6, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, rai) == 8, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, exception_data) == 9, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, flag) == 10, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, buf_size) == 12, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, data_off) == 16, "ps_header layout");
OSI_STATIC_ASSERT(offsetof(ps_header, id) == 20, "ps_header layout");

/* The head of a system-command message (channel 5, 16 bytes); `ext_len`
 * bytes of extension follow, padded to a multiple of 4. */
#define MD_SYS_HDR_MAGIC 0xA8B1u
typedef struct {
    uint16_t magic;
    uint16_t mod_id;
    uint32_t req_id;
    uint32_t ret_val;
    uint16_t msg_id;
    uint16_t ext_len;
} md_sys_hdr;

OSI_STATIC_ASSERT(sizeof(md_sys_hdr) == 16, "md_sys_hdr is 16 bytes");
OSI_STATIC_ASSERT(offsetof(md_sys_hdr, mod_id) == 2, "md_sys_hdr layout");
OSI_STATIC_ASSERT(offsetof(md_sys_hdr, req_id) == 4, "md_sys_hdr layout");
OSI_STATIC_ASSERT(offsetof(md_sys_hdr, ret_val) == 8, "md_sys_hdr layout");
OSI_STATIC_ASSERT(offsetof(md_sys_hdr, msg_id) == 12, "md_sys_hdr layout");
OSI_STATIC_ASSERT(offsetof(md_sys_hdr, ext_len) == 14, "md_sys_hdr layout");

/* One record of channel 4 (16 bytes). */
typedef struct {
    uint32_t id;
    uint32_t para0;
    uint32_t para1;
    uint32_t para2;
} ipc_cmd;

OSI_STATIC_ASSERT(sizeof(ipc_cmd) == 16, "ipc_cmd is 16 bytes");
OSI_STATIC_ASSERT(offsetof(ipc_cmd, para2) == 12, "ipc_cmd layout");

/* ---- this side's records ---- */

struct smd_ch;
struct md_dev;

/* Called in interrupt context; it only schedules work. */
typedef void (*ipc_notify_t)(void *priv, uint32_t event);

/* One direction of a channel as this side sees it. */
typedef struct ch_buf {
    ch_buf_ctrl *pctrl;
    uint8_t *pfifo;
    uint32_t fifo_size;
    uint32_t fifo_mask;
    uint32_t queue_len; /* whole units the ring holds */
    uint32_t *net_free_buf_b;
    uint32_t *net_free_buf_l;
    uint32_t *vol_free_buf_b;
    uint32_t *vol_free_buf_l;
    struct smd_ch *pch;
} ch_buf;

typedef struct smd_ch {
    uint32_t id;
    uint32_t type;   /* SMD_CH_TYPE_* */
    uint32_t opened; /* 0 or 1 */
    ch_buf ul;
    ch_buf dl;
    ipc_notify_t notify;
    int (*read)(struct smd_ch *ch, void *data, uint32_t count);
    int (*write)(struct smd_ch *ch, const void *data, uint32_t count);
    int (*read_avail)(struct smd_ch *ch);
    int (*write_avail)(struct smd_ch *ch);
    int (*alloc_ul_psbuf)(struct smd_ch *ch, uint32_t size);
    int (*free_dl_psbuf)(struct smd_ch *ch, uint32_t offset);
    uint32_t event_mask;
    void (*notify_other_cpu)(struct smd_ch *ch); /* unused */
    void *priv;
    struct md_dev *pmd;
} smd_ch;

typedef void (*ipc_exec_handler_t)(void);
typedef void (*ipc_word_handler_t)(uint32_t word, void *param);
typedef void (*ipc_param_handler_t)(void *param);
typedef void (*ipc_bt_sleep_handler_t)(uint32_t word);
typedef void (*ipc_void_handler_t)(void);
/* The five RF-parameter words (mail words 90..94). */
typedef void (*ipc_rf_param_notify_t)(void *param, const uint32_t words[IPC_MAIL_RF_PARAM_COUNT]);

/* The device record (one, `g_mdev`). Offsets are from the region base. */
typedef struct md_dev {
    smd_ch ch[SMD_CH_MAX];
    uint32_t mailbox;  /* mailbox block address */
    uint8_t *sm_base;  /* "ap_cp_sm" */
    uint32_t sm_len;
    uint8_t *sram_sm_base; /* the control area */
    uint32_t irq;
    uint32_t ul_big_count;
    uint32_t ul_lit_count;
    uint32_t dl_big_count;
    uint32_t dl_lit_count;
    uint32_t md_version_off;
    uint32_t md_exec_cause_off;
    uint32_t addr_report[IPC_MAIL_ADDR_REPORT_COUNT]; /* kept, not consumed */
    uint32_t addr_valid;
    /* Free lists (offsets) and the first and last buffer of each pool. */
    uint32_t ul_big_list_off;
    uint32_t ul_lit_list_off;
    uint32_t dl_big_list_off;
    uint32_t dl_lit_list_off;
    uint32_t dl_big_vol_list_off;
    uint32_t dl_lit_vol_list_off;
    uint32_t buf_area_off;
    uint32_t ul_big_start, ul_big_end;
    uint32_t ul_lit_start, ul_lit_end;
    uint32_t dl_big_start, dl_big_end;
    uint32_t dl_lit_start, dl_lit_end;
    uint32_t pool_end_off;
    uint32_t sbc_buf_off;
    uint32_t ims_deltanv_off;
    uint32_t ims_nv_info_off;
    ipc_exec_handler_t exec_handler;
    void *trace_param;
    ipc_word_handler_t trace_handler;
    void *mos_param;
    ipc_param_handler_t mos_handler;
    void *bt_log_param;
    ipc_word_handler_t bt_log_handler;
    ipc_bt_sleep_handler_t bt_sleep_handler;
    ipc_void_handler_t bt_assert_handler;
    ipc_void_handler_t audio_handler;
    void *cprf_param;
    ipc_rf_param_notify_t cprf_handler;
    osiPmSource_t *pm_source;
    bool initialized;
} md_dev;

extern md_dev g_mdev;
/* The modem's version word, read by ipc_show_cp_assert. */
extern uint32_t g_CpMdVersion;

/* ---- interface ---- */

/* Lays out the region and the control area, tells the modem the pool
 * counts and the offsets of its version and assertion text, takes the modem
 * wake lock and installs the mailbox interrupt. Once, at power-on, before
 * any channel is opened. */
void ipcInit(void);

/* 0; -19 (not initialised, no such channel); -1 (already open). */
int ipc_ch_open(uint32_t ch_id, smd_ch **ch, void *priv, ipc_notify_t notify);
void ipc_ch_set_event_mask(smd_ch *ch, uint32_t mask);
/* `count` in units of the channel kind (bytes, 4-byte offsets, 16-byte
 * records; bytes of a message on channel 5); the result in bytes, or -22,
 * -11 (channel 5 peek without a whole head), -16, -19. */
int ipc_ch_read(smd_ch *ch, void *data, uint32_t count);
int ipc_ch_write(smd_ch *ch, const void *data, uint32_t count);
int ipc_ch_read_avail(smd_ch *ch);
int ipc_ch_write_avail(smd_ch *ch);
void ipc_enable_ch_irq(smd_ch *ch);
void ipc_disable_ch_irq(smd_ch *ch);

/* Packet buffers: an uplink buffer for `size` payload bytes (its offset, or
 * -12 when none is left, -22 for more than IPC_UL_MAX_PAYLOAD bytes); a
 * downlink buffer given back to the modem. */
int ipc_alloc_ul_ps_buf(smd_ch *ch, uint32_t size);
int ipc_free_dl_ps_buf(smd_ch *ch, uint32_t offset);
/* True when `offset` is the start of a downlink buffer of the pool: what a
 * chain read from channel 3 may name. */
bool ipc_dl_ps_buf_valid(uint32_t offset);

uint32_t ipc_get_deltanv_addr(void);
uint32_t ipc_get_ims_nv_addr(void);
void ipc_set_deltanv_bin(uint32_t addr, uint32_t len);
/* The MMU access of the pool and the control area (called by the
 * shared-memory setup before the modem starts). */
void ipc_update_buf_access(void);

/* Tells the modem that this processor has crashed (the blue-screen path). */
void ipc_notify_cp_assert(void);
void ipc_show_cp_assert(void);
/* The modem's assertion text; NULL before initialisation. */
const char *ipc_get_cp_assert_cause(void);
/* Copies the registers the modem saved when it asserted; false (nothing
 * copied) before initialisation or when the modem saved none. */
bool ipc_get_cp_regs(ipc_cp_regs_t *regs);
void ipc_switch_cp_trace(bool en);
/* num 1 or 2; connect: card inserted. */
void ipc_notify_sim_detect(int num, bool connect);
void ipc_cp_wake_lock(void);

void ipc_register_audio_notify(ipc_void_handler_t handler);
void ipc_register_bt_log_notify(ipc_word_handler_t handler, void *param);
void ipc_register_bt_sleep_notify(ipc_bt_sleep_handler_t handler);
void ipc_register_bt_assert_notify(ipc_void_handler_t handler);
void ipc_register_rfParam_notify(ipc_rf_param_notify_t notify, void *param);
void ipc_cpRfParamInit(const uint32_t words[IPC_MAIL_RF_PARAM_COUNT]);

/* The mailbox interrupt handler (installed by ipcInit). */
void drvMdIpcISR(void *ctx);

OSI_EXTERN_C_END

#endif
