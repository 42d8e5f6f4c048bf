/* The FTP client's session record. Every call runs one transfer of the
 * transfer library (libcurl, with the module's adaptations) on the
 * session's one handle, so calls return the library's result codes. */
#ifndef FTP_CLIENT_H
#define FTP_CLIENT_H

#include "zv_ftp_client.h"

struct FTPCONNECTION {
    void *curl; /* the transfer handle (CURL *), made at open */
    char hostname[201];
    char username[256];
    char password[256];
    int timeout;
    int server_port;
    int ssl_enable;
    int transfer;
    int skip_pasv_ip;
    int status;
    int sslCtx;
    int sim_cid;
    int debug_enable;
    int ftp_port;
    int ipv6_extend;
    int last_reply_code;
    char *currentDir;
    char *last_reply_Dir;
    char *server_ap;
};

namespace ftp {
int mapCode(int code);
} // namespace ftp

#endif
