/* The open API's FTP functions: a session of the FTP client with option
 * tags, a default sink that writes a download to a file, and results in
 * the full (ZV_FTP_CLIENT_ERR_E) or compact error format. Calls block until
 * the session answers. Credentials are never logged. */
#ifndef ZV_FTP_H
#define ZV_FTP_H

#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zv_ftp_client.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_FTP_CLIENT_SIM_CID = 0,           /* int (SIM << 5) | context 1..7 */
    ZV_FTP_CLIENT_SSL_CTX = 1,           /* int TLS context 0..5 */
    ZV_FTP_CLIENT_SSL_ENABLE = 2,        /* int 0 plain, 1 implicit, 2 explicit FTPS */
    ZV_FTP_CLIENT_OPT_PDP_CID = 3,       /* int 1..7 */
    ZV_FTP_CLIENT_OPT_SSL_CTX = 4,       /* refused */
    ZV_FTP_CLIENT_OPT_START_POS = 5,     /* long resume offset */
    ZV_FTP_CLIENT_SSL_VERIFY_LEVEL = 6,  /* int 0..2 */
    ZV_FTP_CLIENT_SSL_CACERT_PATH = 7,   /* char* */
    ZV_FTP_CLIENT_SSL_OWNCERT_PATH = 8,  /* char* cert, char* key, char* key password */
    ZV_FTP_CLIENT_SSL_CIPHERSUITE = 9,   /* int* zero-terminated list */
    ZV_FTP_CLIENT_SSL_VERSION = 10,      /* int 0..4 */
    ZV_FTP_CLIENT_SSL_TRANSPORT = 11,    /* int 0 stream, 1 datagram */
    ZV_FTP_CLIENT_PORT_MODE = 12,        /* int 1 passive, 0 active */
    ZV_FTP_CLIENT_IPV6_EXTEND = 13,      /* int 0..1 */
    ZV_FTP_CLIENT_ERR_FORMAT = 14,       /* int 1 full codes, else compact, for every client */
    ZV_FTP_CLIENT_TIMEOUT = 15,          /* int seconds 20..180 */
} ZV_FTP_CLIENT_OPT_E;

typedef struct FTPMANAGEMENT FTPMANAGEMENT;

FTPMANAGEMENT *zv_ftp_client_new(void);
void zv_ftp_client_release(FTPMANAGEMENT *client);
int zv_ftp_client_setopt(FTPMANAGEMENT *client, int tag, ...);
int zv_ftp_client_open(FTPMANAGEMENT *client, const char *hostname, const char *username, const char *password);
int zv_ftp_client_close(FTPMANAGEMENT *client);
/* Downloads `remotefile` through `write_cb`, or, without one, into the file
 * `localfile` (else one named like the remote file), opened "w+". */
int zv_ftp_client_get_ex(FTPMANAGEMENT *client, const char *remotefile, const char *localfile,
                         ZORV_FTP_CLIENT_WRITE_CB write_cb, void *user_data);
int zv_ftp_client_size(FTPMANAGEMENT *client, const char *filename, int *nSize);
/* The result the last call recorded. */
int zv_ftp_client_last_error(FTPMANAGEMENT *client);

OSI_EXTERN_C_END

#endif
