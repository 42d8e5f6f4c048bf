/* L2CAP's records and the calls between its record keeping and its
 * signalling state machines. */
#ifndef L2CAP_INTERNAL_H
#define L2CAP_INTERNAL_H

#include "bt_l2cap.h"

namespace l2cap {

struct Link {
    UINT8 bd_addr[6];
    hci_data_t *cur_buf; /* a PDU being reassembled */
    UINT16 handle;
    UINT16 cur_len; /* bytes collected */
    UINT16 length;  /* its announced length */
    UINT16 segment_cid;
    UINT16 pending_cid;
    UINT16 info_type;
    UINT8 timer_handle;
    UINT8 op_pending;
    UINT8 identifier;
    UINT8 initiator;
    UINT8 infoSrcModule;   /* who asked for information: 4 is the gathering */
    UINT8 GatherInfo;      /* 0 none, 2 extended features, 3 fixed channels */
    UINT32 RemoteExFeature; /* the peer's extended feature mask */
    /* A signalling packet over the signalling MTU whose first fragment was
     * too short to name its first command: the CID its Command Reject goes
     * on (0 none) and how many of its bytes were seen. */
    UINT16 owed_reject_cid;
    UINT8 owed_reject_seen;
};

struct Channel {
    l2cap_flow_spec_t *outQOS;
    UINT8 module_id;
    UINT16 local_cid, remote_cid, psm, handle;
    UINT16 inMTU, outMTU, inFlush, outFlush;
    UINT8 timer_handle;
    UINT8 config_timer_handle;
    UINT8 timer_active; /* 1 RTX, 2 ERTX, 3 the request asked again */
    UINT8 remote_transaction_identifier;
    UINT8 local_transaction_identifier;
    UINT8 config_req_path, config_rsp_path;
    UINT8 state;
    UINT8 mode;
    UINT8 bd_addr[6];
    UINT8 access_pending; /* the security gate's answer is awaited */
    /* An outgoing request sent as soon as the gate had the link encrypted:
     * 1 a "security block" from the peer is asked again once, 2 it was. */
    UINT8 security_retry;
};

constexpr UINT8 kOpChannelSetup = 0xC0;
constexpr UINT8 kOpGatherWaitsForLink = 0xC4;
constexpr UINT8 kOpInfoWaitsForLink = 0xC2;
constexpr UINT8 kOpInfoPending = 10;

Link *linkByHandle(UINT16 handle);
Link *linkByAddr(const UINT8 *addr);
Link *allocLink(const UINT8 *addr, UINT16 pending_cid);
/* Set when a link record could not be had because every slot was in use;
 * cleared at the next allocation attempt. */
bool linkTableFull();
void freeLink(Link *l);
Channel *channel(UINT16 cid);
Channel *allocChannel();
UINT8 maxChannels();
/* flags bit 0: disconnect an idle ACL link; bit 1: keep the helper record. */
void freeChannel(Channel *c, UINT8 flags);
bool handleInUse(UINT16 handle);
void sendEvent(UINT8 module, UINT16 event, const l2cap_ctrl_cb_args_t &args);
void startRtx(Channel *c);
void startErtx(Channel *c);
/* The Connection Request goes again after `tenths` (timer type 3). */
void startRequestRetry(Channel *c, UINT8 tenths);
void stopTimer(Channel *c);
void startCfgTimer(Channel *c);
void stopCfgTimer(Channel *c);
void startLinkRtx(Link *l);
void stopLinkRtx(Link *l);
/* Frames a PDU (4 bytes of header room before buf->data) and queues it for
 * the controller in fragments of its ACL size. Takes the buffer. */
int sendPdu(UINT16 handle, UINT16 cid, hci_data_t *buf);

/* Signalling (state machines). */
void signalling(UINT16 handle, const UINT8 *p, UINT16 len);
/* A Command Reject "signalling MTU exceeded" carrying this side's
 * signalling MTU, on signalling channel `cid` of the link. */
void rejectMtuExceeded(UINT16 handle, UINT16 cid, UINT8 identifier);
/* A channel that cannot go on: its owner hears it lost, the peer is asked
 * to close it, and its record goes. */
void channelLost(Channel *c);
void connectionLost(UINT16 handle, UINT8 reason);
void aclConfirm(Link *l, UINT8 result, UINT16 handle);
/* The device manager's answer to a channel's access request. */
void accessConfirm(UINT16 cid, UINT8 outgoing, int status);
void channelTimerExpired(Channel *c);
void linkTimerExpired(Link *l);
void helperRemove(UINT16 cid);
void helperRemoveAll();
void signallingReset();
/* The one AVCTP control channel's guard: released with its channel. */
void avctpChannelGone(UINT16 cid);
void avctpGuardClear();

/* LE fixed channels and LE signalling. */
bool isFixedCid(UINT16 cid);
bool fixedAccepts(UINT16 cid, UINT16 length);
bool leLinkAddr(UINT16 handle, UINT8 *addr);
bool isLeHandle(UINT16 handle);
void fixedDeliver(UINT16 handle, UINT16 cid, hci_data_t *buf);
void leSignalling(UINT16 handle, const UINT8 *p, UINT16 len);
/* False when `cid` is no fixed CID; else the result in *result. */
bool fixedWriteBuffer(UINT16 cid, UINT16 len, hci_data_t **buf, int *result);
bool fixedWrite(UINT16 cid, hci_data_t *buf, int *result);
bool fixedOutMtu(UINT16 cid, UINT16 *mtu);

} // namespace l2cap

#endif
