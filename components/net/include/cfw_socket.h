/* The event-style socket API: non-blocking sockets that belong to the thread
 * that creates them. Every call returns at once; connects, acknowledged
 * data, arriving data, a closing peer, errors and incoming connections come
 * back to the owner as 16-byte events {id, socket, value, userParam}, posted
 * to its queue or, when a callback was given, handed to that callback on the
 * owner thread (the record lives until the callback returns). */
#ifndef CFW_SOCKET_H
#define CFW_SOCKET_H

#include <stdint.h>

#include "osi_api.h"

OSI_EXTERN_C_BEGIN

#define EV_CFW_TCPIP_SOCKET_CONNECT_RSP 1001
#define EV_CFW_TCPIP_SOCKET_CLOSE_RSP 1002
#define EV_CFW_TCPIP_SOCKET_SEND_RSP 1003 /* value: bytes acknowledged */
#define EV_CFW_TCPIP_BEARER_LOSING_IND 5024
#define EV_CFW_TCPIP_REV_DATA_IND 5025 /* value: bytes readable now */
#define EV_CFW_TCPIP_CLOSE_IND 5026    /* value: the connection's pending error */
#define EV_CFW_TCPIP_ERR_IND 5027      /* value: the stack's error */
#define EV_CFW_TCPIP_ACCEPT_IND 5028
#define EV_CFW_TCPIP_ICMP_ECHO_REPLY_IND 5029 /* {5029, sender's value, identifier << 16 | sequence, user} */

typedef enum {
    CFW_SOCKET_NONE = 0,
    CFW_SOCKET_CONNECTING = 1,
    CFW_SOCKET_CONNECTED = 2,
    CFW_SOCKET_BEARER_LOSING = 3,
    CFW_SOCKET_CLOSING = 4,
    CFW_SOCKET_COLSED = 5,
} socket_status_t;

typedef int SOCKET;

/* The socket, or -1. `func` (may be NULL) gets the events instead of the
 * owner's queue, called with a pointer to the 16-byte event. */
SOCKET CFW_TcpipSocketEX(int nDomain, int nType, int nProtocol, osiCallback_t func, uint32_t nUserParam);
/* 0 when connected or under way (the outcome comes as 1001 or 5027),
 * 0xFFFFFFFF otherwise. */
uint32_t CFW_TcpipSocketConnect(SOCKET nSocket, const void *pName, uint8_t nNameLen);
/* Bytes taken; 0 when the socket would block; -1 on errors. */
int CFW_TcpipSocketSend(SOCKET nSocket, const void *pData, uint16_t nDataSize, uint32_t nFlags);
/* Bytes read; 0 when nothing is there; -1 on errors. */
int CFW_TcpipSocketRecv(SOCKET nSocket, void *pData, uint16_t nDataSize, uint32_t nFlags);
/* Datagram forms; 0 when the call would block. */
uint32_t CFW_TcpipSocketSendto(SOCKET nSocket, const void *pData, uint16_t nDataSize, uint32_t nFlags,
                               const void *to, uint8_t tolen);
uint32_t CFW_TcpipSocketRecvfrom(SOCKET nSocket, void *pMem, int nLen, uint32_t nFlags, void *from, int *fromlen);
/* 0 when bound, 0xFFFFFFFF otherwise. */
uint32_t CFW_TcpipSocketBind(SOCKET nSocket, const void *pName, uint8_t nNameLen);
/* Closes the socket (1002 reaches the owner before this returns) and frees
 * its row; -1 for no such socket. */
int CFW_TcpipSocketClose(SOCKET nSocket);
socket_status_t CFW_TcpipSocketStatus(SOCKET nSocket);

/* The interface that owned `addr` goes away: every socket bound to it
 * learns that its bearer is lost (5024) before its connection is torn
 * down. Called by the interface layer under or outside the core lock. */
struct ip_addr;
void CFW_PostBearerLosingForAddress(const struct ip_addr *addr);

/* An echo reply for raw socket `nsocketId` (the number its request
 * carried): {5029, value, identifier << 16 | sequence} to its owner. Other
 * sockets and free rows get nothing. */
void sys_post_ICMPevent_to_APP(int nsocketId, uint32_t nParam1, uint32_t nParam2);
/* Whether socket `nsocketId` sent (through CFW_TcpipSocketSend or
 * CFW_TcpipSocketSendto, among its latest four) an echo request with
 * identifier `id` to `from`: anyone can send a reply naming a socket, so
 * only such a reply is posted. Takes the core lock. */
bool cfw_socket_echo_awaited(int nsocketId, const struct ip_addr *from, uint16_t id);

OSI_EXTERN_C_END

#endif
