/* Firmware update by the application image: it streams an update package
 * into "UFS:fota.pack" through the writer, then has it verified, which marks
 * it ready for the boot stage. */
#ifndef VESSIK_FOTA_H
#define VESSIK_FOTA_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct vessik_fota_ctx_s vessik_fota_ctx_s;

typedef struct {
    const char *key;
    const char *value;
} Vessik_HttpHeader;

#define VESSIK_FOTA_HEADERS 64

/* Cancels any prepared update; the writer, or NULL when memory is short. */
vessik_fota_ctx_s *Vessik_Fota_Init(void);
/* Stages the data (64 KiB at a time to the file); the size is not used. */
int Vessik_Fota_PackageWrite(vessik_fota_ctx_s *ctx, const void *data, uint32_t len, uint32_t file_size);
int Vessik_Fota_PackageFlush(vessik_fota_ctx_s *ctx);
/* Checks the package and marks it ready; a bad package is removed. */
int Vessik_Fota_PackageVerify(vessik_fota_ctx_s *ctx);
void Vessik_Fota_Deinit(vessik_fota_ctx_s *ctx);
/* The TLS files of the downloads: none, a root CA, or a root CA with a
 * client certificate and key. */
void Vessik_Fota_SslConfig(const char *root_ca, const char *client_cert, const char *client_key);
/* Keeps the first 32 entries; those with both texts set are sent. */
void Vessik_Fota_Http_Header(const Vessik_HttpHeader *headers);
/* 1: no restart after a verified download. */
int Vessik_Fota_Reset_Disable(uint8_t flag);

/* (0, percent) while data arrives; (error code, percent) when an HTTP
 * transfer ends with an error. */
typedef void (*Vessik_FotaCallback)(int32_t code, int32_t percent);

/* Fetches the package from "HTTP://host[:port]/path" or
 * "FTP://user:password@host[:port]/path" into "UFS:fota.pack" on the
 * caller's thread, verifies it and, unless restarting is disabled,
 * restarts after 5 s to apply it. A package already ready is verified and
 * applied without a download. 0, or -1 (an HTTP failure's own value). */
int Vessik_Fota_firmware_download(const char *url, const char *url2, Vessik_FotaCallback cb);

/* The parts of an FTP address (for the layer and its tests); false when the
 * address is invalid. Each output holds 255 bytes. */
bool vessikFotaParseFtpUrl(const char *url, char *user, char *password, char *host, char *path);

OSI_EXTERN_C_END

#endif
