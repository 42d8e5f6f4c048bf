/* The device database: the local addresses and name, and the stored
 * parameters the host reads at enable. */
#ifndef BT_DEVICE_DB_H
#define BT_DEVICE_DB_H

#include "bt_types.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    UINT32 status;
    char local_name[32];
    UINT8 local_br_addr[6];
    UINT8 le_random_addr[6];
} bt_stack_storage_t;

/* Loads or creates the record; true when a stored one was loaded. */
BOOL DB_Init(void);
/* The RAM record, or NULL before DB_Init. */
bt_stack_storage_t *DB_GetStorage(void);
void DB_GetLocalPublicAddr(UINT8 *bd_addr);
/* Forgets the record (the next DB_Init starts afresh). */
void DB_Reset(void);

OSI_EXTERN_C_END

#endif
