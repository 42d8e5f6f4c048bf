/* The modem's NV items: calibration, RF and protocol-stack parameters, IMS
 * settings, SIM-lock data and IMEIs, kept in files of this processor's
 * flash file system.
 *
 * Most items have a fixed copy and a running copy; reads take the running
 * copy when it exists, writes go to it. The four IMEIs are 8-byte fields of
 * one record ("/factory/imei.bin"). The items' file names are also the names
 * of the shared-memory regions through which the modem asks for them. */
#ifndef NVM_H
#define NVM_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define NVID_IMEI1 5
#define NVID_IMEI2 377
#define NVID_IMEI3 390
#define NVID_IMEI4 484
#define NVID_MODULE_DEF 768
#define NVID_CALIB_PARAM 2
#define NVID_GSM_RF_CALIB 621
#define NVID_LTE_RF_CALIB 622
#define NVID_IMS_CSM_SETTING 2048
#define NVID_IMS_SAPP_SETTING 2049
#define NVID_IMS_ISIM_SETTING 2067
#define NVID_SIM_DELTA 2160
#define NVID_SIM_DELTA_CARD2 2161
#define NVID_PLMN_DELTA 2162
#define NVID_PLMN_DELTA_CARD2 2163

#define NVM_IMEI_COUNT 4
#define NVM_IMEI_FILE "/factory/imei.bin"
#define NVM_DIRECT_RECORD_SIZE 106
#define NVM_PHASECHECK_FILE "/factory/phasecheck.bin"
#define NVM_SN_MAX 24
#define NVM_FIXED_DIR "/modem/nvm"
#define NVM_RUNNING_DIR "/modemnvm"

/* Row flags: the fixed / running file is stored compressed. */
#define NVM_FLAG_FIXED_LZ4 (1u << 0)
#define NVM_FLAG_RUNNING_LZ4 (1u << 1)

typedef struct {
    uint16_t nvid;
    uint16_t flags;
    const char *fname;         /* NULL for the direct items */
    const char *dname;         /* directory of the fixed copy */
    const char *running_dname; /* directory of the running copy, or NULL */
} nvDescription_t;

typedef struct {
    uint8_t nBcd[8];
} nvmImeiBin_t;
typedef struct {
    uint8_t nBcd[9];
} nvmImeisvBin_t;
typedef struct {
    char sz[15];
} nvmImeiStr_t;
typedef struct {
    char sz[16];
} nvmImeisvStr_t;

/* The factory's phase-check record: serial numbers and the production
 * stations the module has passed. */
typedef struct {
    uint32_t Magic;
    uint8_t SN[NVM_SN_MAX];
    uint8_t SN2[NVM_SN_MAX];
    uint32_t StationNum;
    uint8_t StationName[15][10];
    uint8_t Reserved[13];
    uint8_t SignFlag;
    uint8_t szLastFailDescription[32];
    uint16_t iTestSign;
    uint16_t iItem;
} phaseCheckHead_t;

/* The head of an item that carries a head checksum. */
typedef struct {
    uint16_t crc;
    uint16_t len;
    uint16_t reserved;
} nvHeadCrc_t;

/* State flags of the calibration items. */
extern uint8_t Calib_Changed_flag;
extern uint8_t LTE_Calib_flag;
extern uint8_t GSM_Calib_flag;
extern uint8_t Calib_Write;

/* Creates "/modem/nvm" and "/modemnvm" and converts the calibration items
 * when the module definition asks for it. */
void nvmInit(void);

/* Bytes read (at most `size`), the item's size for a NULL `buf` or `size` 0;
 * negative when unknown or unreadable. */
int nvmReadItem(unsigned nvid, void *buf, unsigned size);
/* Bytes written or negative: the running copy when the item has one. */
int nvmWriteItem(unsigned nvid, const void *buf, unsigned size);
/* The fixed copy always. */
int nvmWriteFixedItem(unsigned nvid, const void *buf, unsigned size);
/* Deletes the running copy; false for an unknown id. */
bool nvmClearRunningItem(unsigned nvid);
/* Write the running copy with a checksum put in (the item must have a
 * running copy and be at least 4 bytes); bytes written or -1. Head: the sum
 * of the words from byte 4 into bytes 0..1. Tail: the sum of the first
 * (size / 2 - 2) words into bytes size - 4 and size - 3, the last two bytes
 * 0. The caller's buffer is left as it was. */
int nvmWriteHeadCrcItem(unsigned nvid, const void *buf, unsigned size);
int nvmWriteTailCrcItem(unsigned nvid, const void *buf, unsigned size);
/* The 16-bit sum of `count` little-endian words, 0 given as 0x1111. */
uint16_t calculateCrc16(const void *words, unsigned count);
/* The id whose file name is `name`, or -1. */
int nvmGetIdFromFileName(const char *name);
/* The row of an id, or NULL. */
const nvDescription_t *nvmGetDescription(unsigned nvid);

/* -1 (item 768 missing), 0 (feature off), 1 (on); sets the state flags. */
int nvmReadCalibItemFlag(void);
void nvmWriteCalibItemFlag(int flag);
/* The calibration byte transform (its own inverse). */
void nvmEncryptCalibItem(uint8_t *data, unsigned size);

/* IMEIs: index 0..3. */
int nvmReadImeiBin(int index, nvmImeiBin_t *bin);
int nvmReadImeiStr(int index, nvmImeiStr_t *str);
int nvmReadImeisvStr(int index, nvmImeisvStr_t *str);
/* Only in production mode (zorv_production_mode); 15 or -1. */
int nvmWriteImeiStr(int index, const nvmImeiStr_t *str);

/* The phase-check record: true only for exactly 256 bytes read or written. */
bool nvmReadPhasecheck(phaseCheckHead_t *chk);
bool nvmWritePhaseCheck(const phaseCheckHead_t *chk);

/* Serial number `index` (0: SN, 1: SN2): its length (up to the first 0 or
 * 0xFF byte, at most 24), of which at most `size` bytes are copied; -1 for
 * `size` above 24, another index or an unreadable record. */
int nvmReadSN(int index, void *buf, unsigned size);
/* Only in production mode: `size` bytes (at most 24) become serial `index`,
 * the rest of the field cleared; `size` or -1. */
int nvmWriteSN(int index, const void *buf, unsigned size);

/* Helpers. */
bool nvmImeiStrToBin(const nvmImeiStr_t *str, nvmImeiBin_t *bin);
bool nvmImeiBinToStr(const nvmImeiBin_t *bin, nvmImeiStr_t *str);
bool nvmImeisvBinToStr(const nvmImeisvBin_t *bin, nvmImeisvStr_t *str);
void nvmImeiBinFillHeadTail(nvmImeiBin_t *bin);
void nvmImeisvBinFillHeadTail(nvmImeisvBin_t *bin);

OSI_EXTERN_C_END

#endif
