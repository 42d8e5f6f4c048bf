/* What the device manager's files share. */
#ifndef BT_MGR_INTERNAL_H
#define BT_MGR_INTERNAL_H

#include "bt_main.h"
#include "bt_mgr.h"

namespace bt::mgr {

constexpr unsigned kMaxDevices = 16;

extern bt_conn_t *gDevList[kMaxDevices];
extern bt_mgr_callbacks_t gCbs;
/* bit 0 inquiry running, bit 2 authentication running */
extern UINT8 gState;
extern void *gPendingSecHandle;

const bt_stack_config_t &config();
bt_conn_t *allocConn(const UINT8 *addr);
/* Sends a built command: the builder's or the sender's status. */
int send(int built, hci_data_t **cmd);
UINT8 localFeature(unsigned byte);

} // namespace bt::mgr

/* Inquiry (mgr_inquiry.cpp). */
void inquiryComplete(const UINT8 *p, UINT16 len);
void inquiryResult(const UINT8 *p, UINT16 len);

/* Pairing and the security gate (mgr_security.cpp). */
void bt_mgr_security_init();
void authenticationComplete(const UINT8 *p, UINT16 len);
void encryptionChange(const UINT8 *p, UINT16 len);
void encryptionKeyRefreshComplete(const UINT8 *p, UINT16 len);
void encryptionCommandRefused(UINT8 status);
void pinCodeRequest(const UINT8 *p, UINT16 len);
void linkKeyRequest(const UINT8 *p, UINT16 len);
void linkKeyNotification(const UINT8 *p, UINT16 len);
void ioCapabilityRequest(const UINT8 *p, UINT16 len);
void ioCapabilityResponse(const UINT8 *p, UINT16 len);
void userConfirmationRequest(const UINT8 *p, UINT16 len);
void userPasskeyRequest(const UINT8 *p, UINT16 len);
void remoteOobDataRequest(const UINT8 *p, UINT16 len);
void simplePairingComplete(const UINT8 *p, UINT16 len);

/* Sniff mode (mgr_sniff.cpp). */
void mgrArmPeriodicSniff(bt_conn_t *c, UINT32 tenths);
void mgrCancelSniffTimer(bt_conn_t *c);

/* SCO links (mgr_sco.cpp). */
void scoConnectionRequest(const UINT8 *addr, UINT8 linkType);
void scoConnectionComplete(const UINT8 *p, UINT16 len);
void scoDisconnected(bt_conn_t *c, UINT8 reason, UINT16 handle);

/* Flush and supervision time-outs (mgr_timeouts.cpp): the controller's
 * answer to their writes, by the handle it names. */
void flushTimeoutWritten(UINT16 handle, UINT8 status);
void linkSupervisionTimeoutWritten(UINT16 handle, UINT8 status);

/* Scan modes as the last Write Scan Enable set them. */
void bt_stack_set_scan_modes(UINT8 scan);
UINT8 bt_stack_connectable_mode();

#endif
