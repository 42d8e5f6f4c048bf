/* The socket declarations libcurl's public header asks for: the firmware's
 * TCP/IP stack's, not the host C library's (only libcurl and its adaptation
 * layer see this folder). */
#ifndef ZORVANE_CURL_SYS_SOCKET_H
#define ZORVANE_CURL_SYS_SOCKET_H
#include "lwip/sockets.h"
#endif
