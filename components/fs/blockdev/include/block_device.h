/* Block devices: the one interface through which every file system reads,
 * writes and erases storage, as numbered blocks of a fixed size.
 *
 * Implementations fill a `blockDeviceOps_t` table; an empty slot means the
 * device does not support the operation. read, write and erase return the
 * number of blocks handled or a negative error number (OSI_E*). */
#ifndef BLOCK_DEVICE_H
#define BLOCK_DEVICE_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct blockDevice blockDevice_t;

/* Statistics of a device (the translation layer fills them). */
typedef struct blockDeviceStat {
    uint32_t read_block_count;
    uint32_t write_block_count;
    uint32_t erase_block_count;
    uint32_t min_erase_count;
    uint32_t max_erase_count;
} blockDeviceStat_t;

typedef struct blockDeviceOps {
    int (*read)(blockDevice_t *dev, uint64_t nr, int count, void *buf);
    int (*write)(blockDevice_t *dev, uint64_t nr, int count, const void *data);
    int (*erase)(blockDevice_t *dev, uint64_t nr, int count);
    int (*stat)(blockDevice_t *dev, blockDeviceStat_t *out);
    void (*destroy)(blockDevice_t *dev);
} blockDeviceOps_t;

struct blockDevice {
    blockDeviceOps_t ops;
    uint32_t block_size;   /* bytes in one block */
    uint64_t block_count;
    uint8_t block_device_type; /* FAT device type served; 0 for flash file systems */
    uint8_t part_num;          /* FAT partition served; 0 for flash file systems */
    void *priv;                /* the implementation's record */
    /* The implementation's device type (the SD device: the card type).
     * `typeid` is a keyword in C++, where the field is called `type_id`. */
#ifdef __cplusplus
    uint32_t type_id;
#else
    uint32_t typeid;
#endif
};

/* FAT device type of the SD card device. */
#define BLOCK_DEVICE_TYPE_SDCARD 1

/* Window over another device (a sub-partition). The device record and this
 * record are one allocation. */
typedef struct partBlockDevicePriv {
    blockDevice_t *parent;
    uint64_t offset; /* first parent block */
    uint64_t count;  /* blocks in the window */
} partBlockDevicePriv_t;

/* Call the device's slot; an empty slot gives -OSI_ENOSYS. */
int blockDeviceRead(blockDevice_t *dev, uint64_t nr, int count, void *buf);
int blockDeviceWrite(blockDevice_t *dev, uint64_t nr, int count, const void *data);
int blockDeviceErase(blockDevice_t *dev, uint64_t nr, int count);
/* Calls the stat slot: 0 or a negative error; -OSI_ENOSYS when the device
 * keeps no statistics. */
int blockDeviceStat(blockDevice_t *dev, blockDeviceStat_t *out);
/* Calls the destroy slot when present (NULL is accepted). */
void blockDeviceDestroy(blockDevice_t *dev);

/* A window of `count` blocks from parent block `offset`, with the parent's
 * block size. NULL without a parent, when offset + count exceeds the parent's
 * block count, or without memory. Destroying it frees the window only. */
blockDevice_t *partBlockDeviceCreate(blockDevice_t *parent, uint64_t offset, uint64_t count);

/* The SD card on "SDC1" as a device of 512-byte blocks (read, write and
 * destroy; no erase). NULL when no card opens. `name` is not used (the FAT
 * layer passes its four-character device name). Reads into a buffer aligned
 * to 32 bytes in RAM and writes from one aligned to 4 bytes in RAM go straight
 * to the card's DMA; other buffers go through a 32 KB bounce buffer. Failures
 * and requests beyond the card give -1. */
blockDevice_t *tflash_device_create(uint32_t name);

/* The card's owner above the file systems (the open API's SD family) opens
 * and closes the card for the SD device: `open` gives its opened "SDC1"
 * instance (NULL when the card does not open) and keeps it; `close` closes
 * and destroys it when the device goes. Without them the device opens and
 * destroys an instance of its own. */
struct drvSdio;
typedef struct drvSdio *(*tflashCardOpen_t)(void);
typedef void (*tflashCardClose_t)(void);
void tflash_device_set_card_ops(tflashCardOpen_t open, tflashCardClose_t close);

/* Registry of named block devices (the mount layer registers the devices of
 * its partition table here and finds them by four-character name). A singly
 * linked list, newest first; one name may be registered more than once, and
 * a lookup gives the newest. Names are four-character tags
 * (OSI_MAKE_TAG('F','S','Y','S')); `type` is the kind of record that created
 * the device (the partition table's record type, e.g. "FBD2" or "BPRT"). */
typedef struct bdevRegistry {
    uint32_t type;
    uint32_t name;
    blockDevice_t *bdev;
    struct bdevRegistry *next;
} bdevRegistry_t;

/* 0; -OSI_EINVAL for a NULL device, -OSI_EEXIST when this device is already
 * registered (under any name), -OSI_ENOMEM without memory for the node. The
 * registry takes ownership: bdevRegistryDestroyAll destroys the device. */
int bdevRegistryAdd(uint32_t type, uint32_t name, blockDevice_t *bdev);
/* The newest device registered under `name`, or NULL. */
blockDevice_t *bdevRegistryFind(uint32_t name);
/* The newest registry node of `name` (to read its type), or NULL. */
const bdevRegistry_t *bdevRegistryFindNode(uint32_t name);
/* Takes `bdev` out of the registry without destroying it: 0, or -OSI_ENOENT
 * when it is not registered. */
int bdevRegistryRemove(blockDevice_t *bdev);
/* Destroys every registered device, newest first, and empties the registry. */
void bdevRegistryDestroyAll(void);

OSI_EXTERN_C_END

#endif
