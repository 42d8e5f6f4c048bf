/* The classic stack's entry points: init creates the "Bluetooth Task",
 * enable brings the controller up through the initialisation list, disable
 * shuts it down with a controller reset, cleanup frees what enable took. */
#ifndef BT_STACK_H
#define BT_STACK_H

#include "bt_main.h"
#include "bt_osi.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    void (*state_changed_cb)(bt_state_t state);
    /* Every HCI event the device manager received, before it is freed. */
    void (*hci_event_cb)(const hci_data_t *event);
} bt_stack_callbacks_t;

/* Installs the platform's tables (OS, HAL, log). */
void bt_ap_init(const bt_stack_hal_interface_t *hal);
int bt_stack_init(const bt_stack_config_t *config, const bt_stack_callbacks_t *cbs);
int bt_stack_enable(void);
int bt_stack_disable(void);
void bt_stack_cleanup(void);
void bt_stack_state_changed_cb(int state);
/* The classic device manager's dispatch (module 3). */
void bt_stack_msg_dispatch(module_message_t *msg);

OSI_EXTERN_C_END

#endif
