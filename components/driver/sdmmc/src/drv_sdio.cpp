/* The SDIO-style device wrapper over an SD/MMC controller instance. */
#include <stdlib.h>
#include <string.h>

#include "drv_sdmmc.h"

namespace {

// Presents an SD/MMC controller instance as a generic device object. drvSdioCreate makes the
// controller context, keeps it as priv and copies in a table of functions that cast priv back to
// its real type. Open, transfer, query and close calls go through that table, while drvSdioGetCid
// calls the controller driver directly. A null device gives false or zero, or does nothing.
bool opOpen(void *p) { return drvSdmmcOpen(static_cast<drvSdmmc_t *>(p)); }
bool opWrite(void *p, uint32_t nr, const void *buf, uint32_t size)
{
    return drvSdmmcWrite(static_cast<drvSdmmc_t *>(p), nr, buf, size);
}
bool opRead(void *p, uint32_t nr, void *buf, uint32_t size) { return drvSdmmcRead(static_cast<drvSdmmc_t *>(p), nr, buf, size); }
void opClose(void *p) { drvSdmmcClose(static_cast<drvSdmmc_t *>(p)); }
void opDestroy(void *p) { drvSdmmcDestroy(static_cast<drvSdmmc_t *>(p)); }
uint32_t opBlock(void *p) { return drvSdmmcGetBlockNum(static_cast<drvSdmmc_t *>(p)); }
uint32_t opType(void *p) { return drvSdmmcGetType(static_cast<drvSdmmc_t *>(p)); }
bool opSetClk(void *p, uint32_t freq) { return zorv_drvSdmmcSetClk(static_cast<drvSdmmc_t *>(p), freq); }

// The initialisers are positional, so their order must match drvSdioOps_t. opClose and opDestroy
// share a signature, as do opBlock and opType, so swapping them would still compile.
const drvSdioOps_t sdmmc_ops = {opOpen, opWrite, opRead, opClose, opDestroy, opBlock, opType, opSetClk};

} // namespace

extern "C" drvSdio_t *drvSdioCreate(uint32_t name)
{
    drvSdmmc_t *ctx = drvSdmmcCreate(name);
    if (ctx == nullptr)
        return nullptr;
    auto *d = static_cast<drvSdio_t *>(malloc(sizeof(drvSdio_t)));
    if (d == nullptr) {
        // No device object owns ctx yet, so it would leak if not destroyed here.
        drvSdmmcDestroy(ctx);
        return nullptr;
    }
    d->name = name;
    d->ops = sdmmc_ops;
    d->priv = ctx;
    return d;
}

extern "C" bool drvSdioOpen(drvSdio_t *d) { return d != nullptr && d->ops.open(d->priv); }
extern "C" bool drvSdioWrite(drvSdio_t *d, uint32_t nr, const void *buf, uint32_t size)
{
    return d != nullptr && d->ops.write(d->priv, nr, buf, size);
}
extern "C" bool drvSdioRead(drvSdio_t *d, uint32_t nr, void *buf, uint32_t size)
{
    return d != nullptr && d->ops.read(d->priv, nr, buf, size);
}
extern "C" void drvSdioClose(drvSdio_t *d)
{
    if (d != nullptr)
        d->ops.close(d->priv);
}
extern "C" uint32_t drvSdioGetBlockNum(drvSdio_t *d) { return d != nullptr ? d->ops.block(d->priv) : 0; }
extern "C" uint32_t drvSdioGetType(drvSdio_t *d) { return d != nullptr ? d->ops.type(d->priv) : 0; }
extern "C" bool drvSdioGetCid(drvSdio_t *d, uint8_t cid[16])
{
    // A null device or null cid ends in the same null pointer, so one test below covers both.
    const uint8_t *c = d != nullptr && cid != nullptr ? drvSdmmcGetCid(static_cast<drvSdmmc_t *>(d->priv)) : nullptr;
    if (c == nullptr)
        return false;
    memcpy(cid, c, 16);
    return true;
}
extern "C" void drvSdioDestroy(drvSdio_t *d)
{
    if (d == nullptr)
        return;
    // The context goes first, because priv and the table are read from d.
    d->ops.destroy(d->priv);
    free(d);
}
