/* The FTP client: one session logs in to an FTP server over a chosen
 * packet-data context, then asks for remote sizes, downloads and uploads
 * remote files over passive (or active) data connections. Every call blocks
 * the caller's thread until its exchange ends. Results are transfer codes
 * (0 success, -1 a bad call or a missing answer, else a transfer failure)
 * that zorv_ftp_client_get_error_code() maps to ZV_FTP_CLIENT_ERR_E.
 * Credentials are never logged. */
#ifndef ZV_FTP_CLIENT_H
#define ZV_FTP_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_FTP_ERR_OK = 0,
    ZV_FTP_ERR_UNKNOWN = (int)0x85040259,
    ZV_FTP_ERR_WOULDBLOCK,
    ZV_FTP_ERR_BUSY,
    ZV_FTP_ERR_DNS,
    ZV_FTP_ERR_NETWORK,
    ZV_FTP_ERR_CTRL_CLOSE,
    ZV_FTP_ERR_DATA_CLOSE,
    ZV_FTP_ERR_BEARER_FAIL,
    ZV_FTP_ERR_TIMEOUT,
    ZV_FTP_ERR_INVALID_PARAM,
    ZV_FTP_ERR_FILE_NOT_FOUND,
    ZV_FTP_ERR_FILE_POINT_ERR,
    ZV_FTP_ERR_FS_FILE_ERROR,
    ZV_FTP_ERR_SERVICE_END,
    ZV_FTP_ERR_DATA_FAILED,
    ZV_FTP_ERR_CLOSE_CONN,
    ZV_FTP_ERR_FILE_UNOPER,
    ZV_FTP_ERR_REQUEST_ABORT,
    ZV_FTP_ERR_OVER_MEMORY,
    ZV_FTP_ERR_COMMAND_ERROR,
    ZV_FTP_ERR_PARAM_ERROR,
    ZV_FTP_ERR_COMMAND_FAILED,
    ZV_FTP_ERR_COMMAND_BAD_SEQUENCE,
    ZV_FTP_ERR_COMMAND_NOT_IMPLENT,
    ZV_FTP_ERR_UNLOGIN,
    ZV_FTP_ERR_NO_ACCOUNT,
    ZV_FTP_ERR_REQUEST_FAILED,
    ZV_FTP_ERR_REQUEST_STOP,
    ZV_FTP_ERR_FILEREQ_STOP,
    ZV_FTP_ERR_FILENAME_ERROR,
    ZV_FTP_ERR_SSL_AUTH_FAIL,
    ZV_FTP_ERR_INTERFACE_FAILED,
    ZV_FTP_ERR_SEND_ERROR,
    ZV_FTP_ERR_RECV_ERROR,
} ZV_FTP_CLIENT_ERR_E;

/* Options of zorv_ftp_client_setopt_c (value by pointer to an int). */
typedef enum {
    ZV_FTP_OPT_DEBUG = 0,
    ZV_FTP_OPT_SIM_CID = 1,      /* (SIM << 5) | context 1..7 */
    ZV_FTP_OPT_SSL_CTX = 2,      /* TLS context 0..5 */
    ZV_FTP_OPT_SSL_ENABLE = 3,   /* 0 plain, 1 implicit FTPS, 2 explicit FTPS */
    ZV_FTP_OPT_TIMEOUT = 4,      /* seconds, 20..180 */
    ZV_FTP_OPT_TRANSFER = 5,     /* 1 text, 0 binary */
    ZV_FTP_OPT_SKIP_PASV_IP = 6, /* 0..2: nonzero uses the control connection's address */
    ZV_FTP_OPT_PASSIVE = 7,      /* 1 passive, 0 active */
    ZV_FTP_OPT_IPV6_EXTEND = 8,  /* 1 EPSV/EPRT */
} zv_ftp_option_e;

/* Takes downloaded bytes; returns how many it took (fewer stops the
 * transfer with a write error). */
typedef size_t (*ZORV_FTP_CLIENT_WRITE_CB)(void *data, size_t size, size_t count, void *user_data);
/* Fills `data` with up to size * count bytes to upload; returns how many
 * (0 ends the file). */
typedef size_t (*ZORV_FTP_CLIENT_READ_CB)(void *data, size_t size, size_t count, void *user_data);

void *zorv_ftp_client_new_c(void);
int zorv_ftp_client_setopt_c(void *ctx, int option, void *value);
int zorv_ftp_client_open_c(void *ctx, const char *username, const char *password, const char *hostname, int hostport);
int zorv_ftp_client_size_c(void *ctx, const char *filename, double *nSize);
int zorv_ftp_client_get_c(void *ctx, const char *remotefile, ZORV_FTP_CLIENT_WRITE_CB write_cb, void *user_data,
                          long start_pos);
int zorv_ftp_client_put_c(void *ctx, const char *remotefile, ZORV_FTP_CLIENT_READ_CB read_cb, void *user_data);
int zorv_ftp_client_close_c(void *ctx);
void zorv_ftp_client_cleanup(void *ctx);
int zorv_ftp_client_get_error_code(int code);

/* What the session knows (for the AT layer and tests): the server's
 * starting directory, the last reply code, the login status (3 logged in). */
const char *zorv_ftp_client_server_dir(void *ctx);
int zorv_ftp_client_last_reply(void *ctx);
int zorv_ftp_client_status(void *ctx);

OSI_EXTERN_C_END

#endif
