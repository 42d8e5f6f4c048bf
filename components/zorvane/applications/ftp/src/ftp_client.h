/* The FTP client's session record and the transfer codes its calls return.
 * The codes keep the numbering of the common transfer-library result codes,
 * so that one mapping table serves every caller. */
#ifndef FTP_CLIENT_H
#define FTP_CLIENT_H

#include "zv_ftp_client.h"
#include "zv_ssl.h"

namespace ftp {

enum TransferCode {
    kOk = 0,
    kCouldntResolveHost = 6,
    kCouldntConnect = 7,
    kSslConnectError = 35,
    kWeirdServerReply = 8,
    kRemoteAccessDenied = 9,
    kWeirdPasvReply = 13,
    kPartialFile = 18,
    kCouldntRetrFile = 19,
    kWriteError = 23,
    kUploadFailed = 25,
    kReadError = 26,
    kOutOfMemory = 27,
    kTimedOut = 28,
    kBadDownloadResume = 36,
    kAbortedByCallback = 42,
    kInterfaceFailed = 45,
    kSendError = 55,
    kRecvError = 56,
    kUseSslFailed = 64,
    kLoginDenied = 67,
    kRemoteFileNotFound = 78,
};

} // namespace ftp

struct FTPCONNECTION {
    int ctrl_fd; /* the control connection, -1 when none */
    zv_ssl_context_t *ctrl_tls; /* its TLS session once secured */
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
    /* The control connection's reply reader. */
    char line[512];
    int line_len;
    char inbuf[512];
    int in_pos, in_len;
};

#endif

namespace ftp {
int mapCode(int code);
int size(FTPCONNECTION *c, const char *name, double *out);
int get(FTPCONNECTION *c, const char *name, ZORV_FTP_CLIENT_WRITE_CB cb, void *user, long start);
int put(FTPCONNECTION *c, const char *name, ZORV_FTP_CLIENT_READ_CB cb, void *user);
} // namespace ftp
