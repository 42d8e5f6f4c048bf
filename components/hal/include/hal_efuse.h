/* The application processor's efuse array: one-time-programmable words.
 *
 * 256 single-bit blocks (32-bit words 0..255) and 128 double-bit blocks
 * (0..127; double block n is stored redundantly in single blocks 2n and
 * 2n + 1). Single blocks 0..7 hold the write-lock bits: bit k of the 256-bit
 * string they form (block k / 32, bit k % 32) locks single block k.
 *
 * Both processors use the array: it is enabled while either has it open,
 * which a shared mail word guarded by hardware spinlock 8 records. Reads are
 * cached, since every hardware read needs the array powered. */
#ifndef HAL_EFUSE_H
#define HAL_EFUSE_H

#include "hal_reg.h"
#include "osi_compiler.h"

#define HAL_EFUSE_SINGLE_COUNT 256u
#define HAL_EFUSE_DOUBLE_COUNT 128u
#define HAL_EFUSE_LOCK_BLOCKS 8u

/* Data words at REG_EFUSE_DATA_BASE + 4 * block (in the selected mode). */
#define REG_EFUSE_DATA_BASE 0x500c0000u
/* Controller registers. */
#define REG_EFUSE_CTRL_BASE 0x500c1000u

#define EFUSE_MODE_ENABLE (1u << 0)
#define EFUSE_MODE_DOUBLE (1u << 2)
#define EFUSE_PROG_ENABLE (1u << 0)
/* The write-enable word holds this while the array is open. */
#define EFUSE_UNLOCK_VALUE 0x3a5c96e1u

/* Settle times (microseconds). */
#define EFUSE_OPEN_SETTLE_US 1500u
#define EFUSE_CLOSE_SETTLE_US 1000u

#ifdef __cplusplus
namespace hal {
struct EfuseCtrl {
    Reg<> mode;         /* 0x00 EFUSE_MODE_* */
    Reg<> err_status;   /* 0x04 non-zero: the last data access failed */
    Reg<> prog_ctrl;    /* 0x08 EFUSE_PROG_ENABLE */
    Reg<> write_enable; /* 0x0c EFUSE_UNLOCK_VALUE while open */
};
inline EfuseCtrl &efuseCtrl() { return *reinterpret_cast<EfuseCtrl *>(REG_EFUSE_CTRL_BASE); }
inline Reg<> &efuseData(uint32_t block) { return reinterpret_cast<Reg<> *>(REG_EFUSE_DATA_BASE)[block]; }
} // namespace hal
#endif

OSI_EXTERN_C_BEGIN

/* Operations of halEfuseReadWrite. */
#define HAL_EFUSE_OP_SINGLE_READ 0
#define HAL_EFUSE_OP_DOUBLE_READ 1
#define HAL_EFUSE_OP_SINGLE_WRITE 2
#define HAL_EFUSE_OP_DOUBLE_WRITE 3

typedef struct {
    uint8_t op;           /* HAL_EFUSE_OP_*; any other value reads a single block */
    uint16_t block_index; /* single 0..255, double 0..127 */
    union {
        uint32_t val;     /* the value to write */
        uint32_t *rval;   /* where a read value goes */
    };
} halEfuseReadWriteOp_t;

/* Words read so far, so that reading a word costs one hardware access. */
typedef struct {
    bool init;
    uint32_t read_count; /* hardware reads */
    uint32_t single_data[HAL_EFUSE_SINGLE_COUNT];
    uint32_t double_data[HAL_EFUSE_DOUBLE_COUNT];
    uint32_t single_bitmap[HAL_EFUSE_SINGLE_COUNT / 32]; /* cached single words */
    uint32_t double_bitmap[HAL_EFUSE_DOUBLE_COUNT / 32]; /* cached double words */
    uint32_t unreadable[HAL_EFUSE_SINGLE_COUNT / 32];    /* blocks refused for reading */
    uint32_t unwritable[HAL_EFUSE_SINGLE_COUNT / 32];    /* blocks refused for writing */
} halEfuseCache_t;

extern halEfuseCache_t gEfuseCache;

/* Opens and closes the array for this processor (shared with the modem). */
void halEfuseOpen(void);
void halEfuseClose(void);

/* One hardware access each, with the array open; true when the controller
 * reports no error. False for a NULL value or a block out of range. */
bool halEfuseSingleRead(uint32_t block, uint32_t *val);
bool halEfuseDoubleRead(uint32_t block, uint32_t *val);
bool halEfuseSingleWrite(uint32_t block, uint32_t val);
bool halEfuseDoubleWrite(uint32_t block, uint32_t val);

/* Runs the operations in order through the cache, opening the array (once)
 * when the hardware is needed; stops at the first failure. True when every
 * operation succeeded; false for NULL. Writes to a locked block fail. */
bool halEfuseReadWrite(halEfuseReadWriteOp_t *ops, uint32_t count);
/* Single blocks in the array: 256. */
uint32_t halEfuseCount(void);
/* Forgets every cached word. */
void halEfuseCacheInvalidateAll(void);

OSI_EXTERN_C_END

#endif
