/* The application image's update package writer and download settings over
 * the open API's file and update families. */
#include "vessik_fota.h"

#include <stdlib.h>
#include <string.h>

#include "zv_file.h"
#include "zv_fota.h"

struct vessik_fota_ctx_s {
    ZFILE file;
    uint8_t *buffer;
    uint32_t data_size;
};

namespace {

constexpr const char *kPackage = "UFS:fota.pack";
constexpr uint32_t kStage = 64 * 1024;
constexpr unsigned kKeptHeaders = 32;
constexpr const char *kRootCa = "UFS:root.crt";
constexpr const char *kClientCert = "UFS:client.crt";
constexpr const char *kClientKey = "UFS:client.key";

Vessik_HttpHeader vessik_http_header[VESSIK_FOTA_HEADERS];
uint8_t vessik_https_verify_mode = 0;
uint8_t vessik_dfota_not_reset = 0;

bool writeStaged(vessik_fota_ctx_s *ctx)
{
    if (ctx->data_size == 0)
        return true;
    const int n = zv_fwrite(ctx->buffer, 1, ctx->data_size, ctx->file);
    const bool whole = n >= 0 && uint32_t(n) == ctx->data_size;
    ctx->data_size = 0;
    return whole;
}

bool writeText(const char *name, const char *text)
{
    const ZFILE f = zv_fopen(name, "w+");
    if (f <= 0)
        return false;
    const size_t len = strlen(text);
    const int n = zv_fwrite(text, 1, len, f);
    zv_fclose(f);
    if (n < 0 || size_t(n) != len) {
        zv_remove(name);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

vessik_fota_ctx_s *Vessik_Fota_Init(void)
{
    zv_fota_file_reset(true);
    auto *ctx = static_cast<vessik_fota_ctx_s *>(calloc(1, sizeof(vessik_fota_ctx_s)));
    if (ctx == nullptr)
        return nullptr;
    ctx->buffer = static_cast<uint8_t *>(malloc(kStage));
    if (ctx->buffer == nullptr) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

int Vessik_Fota_PackageWrite(vessik_fota_ctx_s *ctx, const void *data, uint32_t len, uint32_t file_size)
{
    (void)file_size;
    if (ctx == nullptr || ctx->buffer == nullptr || (data == nullptr && len != 0))
        return -1;
    if (ctx->file <= 0) {
        ctx->file = zv_fopen(kPackage, "w+");
        if (ctx->file <= 0) {
            ctx->file = 0;
            return -1;
        }
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        const uint32_t n = len < kStage - ctx->data_size ? len : kStage - ctx->data_size;
        memcpy(ctx->buffer + ctx->data_size, p, n);
        ctx->data_size += n;
        p += n;
        len -= n;
        if (ctx->data_size == kStage && !writeStaged(ctx))
            return -1;
    }
    return 0;
}

int Vessik_Fota_PackageFlush(vessik_fota_ctx_s *ctx)
{
    if (ctx == nullptr || ctx->file <= 0 || ctx->buffer == nullptr)
        return -1;
    const bool ok = writeStaged(ctx);
    zv_fclose(ctx->file);
    ctx->file = 0;
    return ok ? 0 : -1;
}

int Vessik_Fota_PackageVerify(vessik_fota_ctx_s *ctx)
{
    if (zv_fota_image_verify(kPackage) == 0)
        return 0;
    if (ctx != nullptr) {
        if (ctx->file > 0)
            zv_fclose(ctx->file);
        ctx->file = 0;
        ctx->data_size = 0;
    }
    zv_remove(kPackage);
    return -1;
}

void Vessik_Fota_Deinit(vessik_fota_ctx_s *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->file > 0)
        zv_fclose(ctx->file);
    free(ctx->buffer);
    free(ctx);
}

void Vessik_Fota_SslConfig(const char *root_ca, const char *client_cert, const char *client_key)
{
    if (root_ca != nullptr && client_cert != nullptr && client_key == nullptr)
        return; // a certificate without its key changes nothing
    zv_remove(kRootCa);
    zv_remove(kClientCert);
    zv_remove(kClientKey);
    if (root_ca == nullptr) {
        vessik_https_verify_mode = 0;
        return;
    }
    if (!writeText(kRootCa, root_ca))
        return;
    if (client_cert == nullptr) {
        vessik_https_verify_mode = 1;
        return;
    }
    if (!writeText(kClientCert, client_cert) || !writeText(kClientKey, client_key))
        return;
    vessik_https_verify_mode = 2;
}

void Vessik_Fota_Http_Header(const Vessik_HttpHeader *headers)
{
    if (headers == nullptr)
        return;
    memcpy(vessik_http_header, headers, kKeptHeaders * sizeof(Vessik_HttpHeader));
}

int Vessik_Fota_Reset_Disable(uint8_t flag)
{
    vessik_dfota_not_reset = flag == 1 ? 1 : 0;
    return 0;
}

} // extern "C"
