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

/* ftp_reply.cpp: what comes from the server and what is built from it. */

/* A copy of `n` bytes of `s`, terminated; NULL when memory runs out. */
char *copyText(const char *s, size_t n);
/* Frees `*field` and puts a copy of `n` bytes of `s` there. */
void replaceText(char **field, const char *s, size_t n);
/* An IPv6 literal written without brackets (more than one colon). */
bool bareIpv6(const char *host);
/* One reply line of `len` bytes (not terminated) as the transfer library
 * hands it over: a code 100..600 goes to last_reply_code, the text between
 * the quotes of `257 "` to last_reply_Dir. Reads nothing past `len`. */
void trackReply(FTPCONNECTION *c, const char *line, size_t len);
/* The path to ask for (see ftp_reply.cpp); false when it does not fit. */
bool remotePath(const FTPCONNECTION *c, const char *name, char *out, size_t cap);
/* scheme://host and the path percent-encoded; false when it does not fit. */
bool buildUrl(const FTPCONNECTION *c, const char *path, char *url, size_t cap);
} // namespace ftp

#endif
