// The SPI master family over the SPI driver. In task context a recursive
// port lock serialises every operation on a port (a frame's chip-select
// calls nest inside it); outside task context no lock can be taken, and the
// port's device state makes a caller fail at once instead of colliding with
// a transfer in progress. The DMA modes need 32-byte-aligned buffers:
// misaligned ones go through bounce buffers.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'P', 'I')

#include "zv_spi.h"

#include <stdlib.h>
#include <string.h>

#include "drv_spi.h"
#include "osi_api.h"
#include "zv_gpio.h"
#include "zv_open_internal.h"

namespace {

constexpr uint32_t kPortCount = 2;
// A caller waits at most this many milliseconds for a port or bus lock, then its call fails with
// ZV_SPI_MUTEX_LOCK_ERROR.
constexpr uint32_t kLockWaitMs = 20000;
constexpr uint32_t kClkMin = 97656;
constexpr uint32_t kClkMax = 50000000;
constexpr uint32_t kFrameMin = 4;
constexpr uint32_t kFrameMax = 32;
// Must stay a power of two: the alignment test and the rounding in zv_spi_get_buff both use
// kDmaAlign - 1 as a bit mask.
constexpr uint32_t kDmaAlign = 32;
constexpr uint32_t kDmaIrqMaxLen = 512;

enum PinMode { ZORV_SPI_CS_LOW = 0, ZORV_SPI_CS_HIGH = 1, ZORV_SPI_CS_AUTO = 2 };

// What init leaves behind for the later calls on a port. The settings that drvSpiMasterAcquire
// takes are not kept here, except transmode, which decides how buffers are treated on each
// transfer.
struct zv_spi_dev_s {
    uint8_t init_flag;
    uint8_t cs;
    uint8_t cs_gpio;
    drvSpiMaster_t *dev;
    uint8_t transmode;
    // Tells zv_spi_release whether init took the bus lock and it has to be given back.
    uint8_t release_flag;
    // Volatile because a caller outside task context can read it while the task that set it is
    // interrupted in mid-transfer.
    volatile uint8_t dev_state;
};

// Static storage starts zeroed, so before the first init dev is null and init_flag is
// ZV_SPI_DEV_NOT_INIT, and zv_spi_get_dev refuses the port.
zv_spi_dev_s zv_spi1_dev, zv_spi2_dev;
// Port locks cover one operation at a time. They outlive a release, so a later init finds the lock
// already there.
osiMutex_t *zv_spi1_mutex, *zv_spi2_mutex;
// Bus locks are held from an init with ZV_SPI_RELEASE until the matching release, across many
// operations.
osiMutex_t *zv_spi1_bus_mutex, *zv_spi2_bus_mutex;

struct zv_spi_malloc_buff_s {
    uint8_t *buff = nullptr;
    uint8_t *buff_dma = nullptr;
};

bool inTask() { return !osiIsInIsr(); }

// Any value other than ZV_SPI_PORT1 selects the second port, here and in the two lock lookups, so
// the port range must be checked before these are called.
zv_spi_dev_s &recordOf(uint8_t port) { return port == ZV_SPI_PORT1 ? zv_spi1_dev : zv_spi2_dev; }
// Returns a reference to the pointer itself, so that a caller can store a newly created mutex
// through it.
osiMutex_t *&portLockOf(uint8_t port) { return port == ZV_SPI_PORT1 ? zv_spi1_mutex : zv_spi2_mutex; }
osiMutex_t *&busLockOf(uint8_t port) { return port == ZV_SPI_PORT1 ? zv_spi1_bus_mutex : zv_spi2_bus_mutex; }

/* zv_spi_get_dev: the port's record while it holds an acquired master. */
zv_spi_dev_s *zv_spi_get_dev(uint8_t port)
{
    zv_spi_dev_s &d = recordOf(port);
    if (d.dev == nullptr || d.init_flag != ZV_SPI_DEV_INIT) {
        ZV_LOG("not init");
        return nullptr;
    }
    return &d;
}

/* Outside task context taking a lock does nothing (and succeeds). */
bool zv_spi_lock(uint8_t port)
{
    if (!inTask())
        return true;
    osiMutex_t *&m = portLockOf(port);
    if (m == nullptr) {
        /* created on first need; two first callers keep one of theirs */
        osiMutex_t *created = osiMutexCreate();
        if (created == nullptr)
            return false;
        // The mutex is created before the critical section, which then covers just the test and
        // the store. If another caller stored its mutex in between, won is false and the spare one
        // is deleted, so all callers end up locking the same object.
        uint32_t critical = osiEnterCritical();
        bool won = m == nullptr;
        if (won)
            m = created;
        osiExitCritical(critical);
        if (!won)
            osiMutexDelete(created);
    }
    return osiMutexTryLock(m, kLockWaitMs);
}

// Mirrors zv_spi_lock: outside task context nothing was taken, so nothing is given back. Call it
// once for each successful lock, since nested locks on a port are counted.
void zv_spi_unlock(uint8_t port)
{
    if (inTask() && portLockOf(port) != nullptr)
        osiMutexUnlock(portLockOf(port));
}

// Tests the low five address bits: 0x1020 & 31 is 0 and passes, 0x1028 & 31 is 8 and fails.
bool aligned(const void *p) { return (uintptr_t(p) & (kDmaAlign - 1)) == 0; }

// Allocates len bytes plus room to move the start up to a 32-byte boundary. The memory comes
// zeroed, which lets a fresh buffer serve directly as the zeros clocked out during a read.
bool zv_spi_get_buff(zv_spi_malloc_buff_s &b, uint32_t len)
{
    b.buff = static_cast<uint8_t *>(calloc(1, len + kDmaAlign));
    if (b.buff == nullptr) {
        ZV_LOG("malloc error");
        return false;
    }
    // Rounds up to the next multiple of 32. With buff at 0x1008, 0x1008 + 31 is 0x1027, and
    // clearing the low five bits gives 0x1020. That skips 24 of the 32 spare bytes; the skip is at
    // most 31, so len bytes always fit behind buff_dma.
    b.buff_dma = reinterpret_cast<uint8_t *>((uintptr_t(b.buff) + kDmaAlign - 1) & ~uintptr_t(kDmaAlign - 1));
    return true;
}

// Frees through buff, the address calloc returned, and not through the rounded buff_dma. Clearing
// both pointers makes a repeated call harmless, as free accepts null.
void zv_spi_release_buff(zv_spi_malloc_buff_s &b)
{
    free(b.buff);
    b.buff = nullptr;
    b.buff_dma = nullptr;
}

/* The chip-select line the driver is told of: the controller's CS0..CS2;
 * a GPIO chip select, and CS3 that the controller lacks, assert no
 * controller line. */
drvSpiCsSel driverCs(const zv_spi_dev_s &d) { return d.cs <= ZV_SPI_CS2 ? drvSpiCsSel(d.cs) : SPI_I2C_GPIO; }

/* One frame's bookkeeping: the port lock (task context), the record and,
 * outside task context, the busy test. On success the record is in
 * `state`; every later exit goes through Frame's destructor. */
class Frame {
public:
    // Does not throw or return a code: the caller must check result() before it uses dev(),
    // because dev_ is null after a failure.
    Frame(uint8_t port, uint8_t state) : port_(port)
    {
        if (!zv_spi_lock(port)) {
            ZV_LOG("spi lock timeout");
            rc_ = ZV_SPI_MUTEX_LOCK_ERROR;
            return;
        }
        locked_ = true;
        dev_ = zv_spi_get_dev(port);
        if (dev_ == nullptr) {
            rc_ = ZV_SPI_DEV_NOT_ACQUIRE_ERROR;
            return;
        }
        // In task context the port lock already keeps other tasks out, so the state is tested only
        // where no lock could be taken.
        if (!inTask() && dev_->dev_state != ZV_SPI_DEV_IDLE) {
            ZV_LOG("dev busy err");
            // Cleared so that the destructor leaves dev_state alone. It belongs to the transfer
            // that was interrupted, and setting it to idle here would let the next such caller
            // collide with that transfer.
            dev_ = nullptr;
            rc_ = ZV_SPI_DEV_BUSY_ERROR;
            return;
        }
        dev_->dev_state = state;
        rc_ = ZV_SPI_SUCCESS;
    }
    // The state returns to idle before the lock is dropped. In the other order, a task that takes
    // the lock at once could have its own fresh state overwritten with idle. A frame that never
    // got the lock skips the unlock.
    ~Frame()
    {
        for (zv_spi_malloc_buff_s *b : bufs_)
            if (b != nullptr)
                zv_spi_release_buff(*b);
        if (dev_ != nullptr)
            dev_->dev_state = ZV_SPI_DEV_IDLE;
        if (locked_)
            zv_spi_unlock(port_);
    }
    int result() const { return rc_; }
    zv_spi_dev_s &dev() { return *dev_; }
    /* A bounce buffer freed with the frame. */
    uint8_t *bounce(zv_spi_malloc_buff_s &b, uint32_t len)
    {
        if (!zv_spi_get_buff(b, len))
            return nullptr;
        // bufs_ has three slots and no bounds check. The largest user, zv_spi_read_follow_write,
        // takes exactly three: zeros, outgoing and incoming. A fourth needs a larger array.
        bufs_[used_++] = &b;
        return b.buff_dma;
    }

private:
    uint8_t port_;
    bool locked_ = false;
    zv_spi_dev_s *dev_ = nullptr;
    int rc_ = ZV_SPI_ERROR;
    zv_spi_malloc_buff_s *bufs_[3] = {};
    unsigned used_ = 0;
};

// Runs before a Frame is built, so bad arguments are refused without waiting for the lock. Callers
// with a single buffer pass it as both a and b.
int checkTransfer(uint8_t port, const void *a, const void *b, uint32_t len)
{
    if (port >= kPortCount) {
        ZV_LOG("port error");
        return ZV_SPI_PARAM_TYPE_ERROR;
    }
    if (a == nullptr || b == nullptr) {
        ZV_LOG("point is null");
        return ZV_SPI_PARAM_NULL_ERROR;
    }
    if (len == 0) {
        ZV_LOG("len is error");
        return ZV_SPI_PARAM_LENGTH_ERROR;
    }
    return ZV_SPI_SUCCESS;
}

/* An interrupt-driven DMA transfer runs on after the call returns: its
 * buffers must be the caller's own, so they must be aligned already (a
 * bounce buffer would be freed under the running transfer). */
int dmaIrqBuffers(const zv_spi_dev_s &d, uint32_t len, const void *a, const void *b)
{
    if (d.transmode != ZV_SPI_DMA_IRQ)
        return ZV_SPI_SUCCESS;
    // A length of 512 is accepted and 513 is refused. The other transfer modes have no such limit
    // here.
    if (len > kDmaIrqMaxLen)
        return ZV_SPI_PARAM_LENGTH_ERROR;
    if (!aligned(a) || !aligned(b)) {
        ZV_LOG("dma buffer not aligned");
        return ZV_SPI_ADDR_ALIGNED_ERROR;
    }
    return ZV_SPI_SUCCESS;
}

enum class Kind { WriteRead, Read, Write };

// Common path of the three plain transfers: check the arguments, open a Frame, choose the buffers
// the driver will see, run the driver and copy back received data if it was bounced. Early returns
// after the Frame exists rely on its destructor to free buffers, reset the state and unlock.
int transfer(uint8_t port, Kind kind, uint8_t *inbuf, const uint8_t *outbuf, uint32_t len)
{
    // Picks the pointers that matter for this kind. A write checks outbuf twice and a read checks
    // inbuf twice, so the null that zv_spi_read and zv_spi_write pass for the unused side is not
    // reported as an error.
    const void *first = kind == Kind::Write ? static_cast<const void *>(outbuf) : inbuf;
    const void *second = kind == Kind::WriteRead ? static_cast<const void *>(outbuf) : first;
    int rc = checkTransfer(port, first, second, len);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    const uint8_t state = kind == Kind::WriteRead ? ZV_SPI_DEV_WR : kind == Kind::Read ? ZV_SPI_DEV_READ : ZV_SPI_DEV_WRITE;
    Frame f(port, state);
    if (f.result() != ZV_SPI_SUCCESS)
        return f.result();
    zv_spi_dev_s &d = f.dev();
    // The transfer mode is in the port's record, so this check has to wait until the Frame has
    // locked the port and found it.
    rc = dmaIrqBuffers(d, len, first, second);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    zv_spi_malloc_buff_s zeros, outBounce, inBounce;
    const uint8_t *send = outbuf;
    uint8_t *receive = inbuf;
    if (kind == Kind::Read) {
        send = f.bounce(zeros, len); /* a read clocks out zeros */
        if (send == nullptr)
            return ZV_SPI_MALLOC_MEM_ERROR;
    }
    // Only the polled DMA mode bounces. In a full-duplex transfer one misaligned buffer is enough
    // to bounce both; a read looks at inbuf alone, because its zeros are aligned already.
    const bool bounce = d.transmode == ZV_SPI_DMA_POLLING &&
                        ((kind != Kind::Write && !aligned(inbuf)) || (kind != Kind::Read && !aligned(outbuf)));
    if (bounce) {
        if (kind != Kind::Read) {
            uint8_t *b = f.bounce(outBounce, len);
            if (b == nullptr)
                return ZV_SPI_MALLOC_MEM_ERROR;
            memcpy(b, outbuf, len);
            send = b;
        }
        if (kind != Kind::Write) {
            receive = f.bounce(inBounce, len);
            if (receive == nullptr)
                return ZV_SPI_MALLOC_MEM_ERROR;
        }
    }
    // A read and a full-duplex transfer use the same driver call and differ only in what send
    // points to.
    if (kind == Kind::Write)
        drvSpiWrite(d.dev, driverCs(d), send, len);
    else
        drvSpiRead(d.dev, driverCs(d), send, receive, len);
    // receive differs from inbuf only after bouncing, and then the data still has to reach the
    // caller before the Frame frees the bounce buffer.
    if (receive != inbuf && kind != Kind::Write)
        memcpy(inbuf, receive, len);
    return ZV_SPI_SUCCESS;
}

// Takes the port lock itself. Inside zv_spi_read_follow_write, whose Frame already holds that
// lock, this is a nested acquisition and works because the lock is recursive.
int zv_spi_ctrl_cs_pin(uint8_t port, PinMode mode)
{
    if (!zv_spi_lock(port)) {
        ZV_LOG("spi lock timeout");
        return ZV_SPI_MUTEX_LOCK_ERROR;
    }
    zv_spi_dev_s *d = zv_spi_get_dev(port);
    if (d == nullptr) {
        zv_spi_unlock(port);
        return ZV_SPI_DEV_NOT_ACQUIRE_ERROR;
    }
    const drvSpiPinCtrl pin = d->cs == ZV_SPI_CS0 ? SPI_CS0_CTRL : d->cs == ZV_SPI_CS1 ? SPI_CS1_CTRL : SPI_CS2_CTRL;
    // Low and high force the pin to a fixed level; auto hands it back to the controller.
    const drvSpiPinState state = mode == ZORV_SPI_CS_LOW ? FORCE_0_CTRL : mode == ZORV_SPI_CS_HIGH ? FROCE_1_CTRL : SPI_CTRL;
    drvSpiPinControl(d->dev, pin, state);
    zv_spi_unlock(port);
    return ZV_SPI_SUCCESS;
}

// Splits by kind of chip select: a GPIO is driven through the GPIO calls, a controller line
// through zv_spi_ctrl_cs_pin.
int chipSelect(uint8_t port, PinMode mode)
{
    if (port >= kPortCount) {
        ZV_LOG("port error");
        return ZV_SPI_PARAM_TYPE_ERROR;
    }
    zv_spi_dev_s *d = zv_spi_get_dev(port);
    if (d == nullptr)
        return ZV_SPI_DEV_NOT_ACQUIRE_ERROR;
    if (d->cs == ZV_SPI_GPIO) {
        // No controller drives a GPIO chip select, so auto has nothing to hand back to and sets
        // the line high, the same as ZORV_SPI_CS_HIGH.
        const uint8_t level = mode == ZORV_SPI_CS_LOW ? LVL_LOW : LVL_HIGH;
        return zv_gpio_set_level(d->cs_gpio, level) == 0 ? ZV_SPI_SUCCESS : ZV_SPI_SET_GPIO_ERROR;
    }
    return zv_spi_ctrl_cs_pin(port, mode);
}

// The rules are tried in table order and the first broken one sets the result. With port 2 and
// spiclk 0, for example, the port rule comes first and the call returns ZV_SPI_PARAM_TYPE_ERROR,
// not the data error. cs_gpio is judged only when cs is ZV_SPI_GPIO.
int checkConfig(const zv_spi_config_s &c)
{
    struct Rule {
        bool bad;
        const char *what;
        int rc;
    };
    const Rule rules[] = {
        {c.input_mode >= 2, "input_mode", ZV_SPI_PARAM_TYPE_ERROR},
        {c.port >= kPortCount, "spi port", ZV_SPI_PARAM_TYPE_ERROR},
        {c.spiclk < kClkMin || c.spiclk > kClkMax, "spiclk", ZV_SPI_PARAM_DATA_ERROR},
        {c.framesize < kFrameMin || c.framesize > kFrameMax, "framesize", ZV_SPI_PARAM_DATA_ERROR},
        {c.cs_polarity0 >= 2, "cs_polarity0", ZV_SPI_PARAM_TYPE_ERROR},
        {c.cs_polarity1 >= 2, "cs_polarity1", ZV_SPI_PARAM_TYPE_ERROR},
        {c.cpol >= 2, "cpol", ZV_SPI_PARAM_TYPE_ERROR},
        {c.cpha >= 2, "cpha", ZV_SPI_PARAM_TYPE_ERROR},
        {c.input_sel >= 3, "input_sel", ZV_SPI_PARAM_TYPE_ERROR},
        {c.transmode != ZV_SPI_DIRECT_POLLING && c.transmode != ZV_SPI_DMA_POLLING && c.transmode != ZV_SPI_DMA_IRQ,
         "transmode", ZV_SPI_PARAM_TYPE_ERROR},
        {c.cs >= 5, "cs", ZV_SPI_PARAM_TYPE_ERROR},
        {c.cs == ZV_SPI_GPIO && c.cs_gpio >= 32, "cs_gpio", ZV_SPI_PARAM_TYPE_ERROR},
    };
    for (const Rule &r : rules) {
        if (r.bad) {
            ZV_LOG("%s error", r.what);
            return r.rc;
        }
    }
    return ZV_SPI_SUCCESS;
}

} // namespace

extern "C" {

// Checks the configuration, takes the locks, acquires the driver's master and fills in the port's
// record. After success with ZV_SPI_RELEASE, a task keeps the bus lock until zv_spi_release; the
// failure paths after it is taken give it back.
int zv_spi_init_ext(zv_spi_config_s config)
{
    int rc = checkConfig(config);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    drvSpiConfig_t dc{};
    dc.inputEn = (config.input_mode & 1) != 0;
    dc.oe_delay = 0;
    dc.name = config.port == ZV_SPI_PORT1 ? OSI_MAKE_TAG('S', 'P', 'I', '1') : OSI_MAKE_TAG('S', 'P', 'I', '2');
    dc.framesize = config.framesize;
    dc.baud = config.spiclk;
    dc.cs_polarity0 = drvSpiCsPol(config.cs_polarity0);
    dc.cs_polarity1 = drvSpiCsPol(config.cs_polarity1);
    dc.cpol = drvSpiCpol(config.cpol);
    dc.cpha = drvSpiCpha(config.cpha);
    dc.input_sel = drvSpiInputSel(config.input_sel);
    dc.transmode = drvSpiTransferMode(config.transmode);

    const uint8_t port = config.port;
    const bool exclusive = config.release_flag == ZV_SPI_RELEASE;
    osiMutex_t *&bus = busLockOf(port);
    // The bus lock comes before the port lock. A second exclusive init then waits without holding
    // the port lock, which the current owner still needs for its transfers and for the release
    // that ends the wait.
    if (exclusive) {
        if (bus == nullptr && (bus = osiMutexCreate()) == nullptr) {
            ZV_LOG("spi_bus lock create failed");
            return ZV_SPI_MUTEX_CREATE_ERROR;
        }
        if (inTask() && !osiMutexTryLock(bus, kLockWaitMs)) {
            ZV_LOG("spi_bus lock timeout");
            return ZV_SPI_MUTEX_LOCK_ERROR;
        }
    }
    auto releaseBus = [&] {
        if (exclusive && inTask())
            osiMutexUnlock(bus);
    };
    osiMutex_t *&lock = portLockOf(port);
    // Created here although zv_spi_lock would do it on demand, so that a failed creation is
    // reported as ZV_SPI_MUTEX_CREATE_ERROR instead of as a lock error.
    if (lock == nullptr && (lock = osiMutexCreate()) == nullptr) {
        ZV_LOG("spi lock create failed");
        releaseBus();
        return ZV_SPI_MUTEX_CREATE_ERROR;
    }
    if (!zv_spi_lock(port)) {
        ZV_LOG("spi lock timeout");
        releaseBus();
        return ZV_SPI_MUTEX_LOCK_ERROR;
    }
    // Must be set before the acquire, since the driver reads this byte when it programs a
    // controller.
    zv_spi_clk_delay = config.clk_delay;
    drvSpiMaster_t *dev = drvSpiMasterAcquire(dc);
    if (dev == nullptr) {
        ZV_LOG("acquire error");
        zv_spi_unlock(port);
        releaseBus();
        return ZV_SPI_PARAM_ACQUIRE_ERROR;
    }
    // The record is filled only after a successful acquire and under the port lock, so a failed
    // init leaves its earlier contents untouched.
    zv_spi_dev_s &d = recordOf(port);
    d.dev = dev;
    d.cs = config.cs;
    d.cs_gpio = config.cs_gpio;
    d.init_flag = ZV_SPI_DEV_INIT;
    d.transmode = config.transmode;
    d.release_flag = config.release_flag;
    d.dev_state = ZV_SPI_DEV_IDLE;
    zv_spi_unlock(port);
    return ZV_SPI_SUCCESS;
}

int zv_spi_write_read(uint8_t port, uint8_t *inbuf, uint8_t *outbuf, uint32_t len)
{
    return transfer(port, Kind::WriteRead, inbuf, outbuf, len);
}

int zv_spi_read(uint8_t port, uint8_t *buf, uint32_t len) { return transfer(port, Kind::Read, buf, nullptr, len); }

int zv_spi_write(uint8_t port, uint8_t *buf, uint32_t len) { return transfer(port, Kind::Write, nullptr, buf, len); }

// Sends a command and reads the answer as two driver transfers under one port lock, with the chip
// select forced low around both so that it does not rise between them.
int zv_spi_read_follow_write(uint8_t port, uint8_t *outbuf, uint32_t outlen, uint8_t *inbuf, uint32_t inlen)
{
    if (port >= kPortCount) {
        ZV_LOG("port error");
        return ZV_SPI_PARAM_TYPE_ERROR;
    }
    if (outbuf == nullptr || inbuf == nullptr)
        return ZV_SPI_PARAM_NULL_ERROR;
    if (outlen == 0 || inlen == 0)
        return ZV_SPI_PARAM_LENGTH_ERROR;
    Frame f(port, ZV_SPI_DEV_WR);
    if (f.result() != ZV_SPI_SUCCESS)
        return f.result();
    zv_spi_dev_s &d = f.dev();
    // Interrupt-driven DMA is refused because the read needs data after the write has finished,
    // and because the zeros, which are freed on return, would still be in use.
    if (d.transmode == ZV_SPI_DMA_IRQ) {
        ZV_LOG("param error");
        return ZV_SPI_PARAM_TYPE_ERROR;
    }
    zv_spi_malloc_buff_s zeros, outBounce, inBounce;
    // The zeros to clock out while receiving; needed in both remaining modes, whatever the
    // alignment of the caller's buffers.
    uint8_t *zero = f.bounce(zeros, inlen);
    if (zero == nullptr)
        return ZV_SPI_MALLOC_MEM_ERROR;
    const uint8_t *send = outbuf;
    uint8_t *receive = inbuf;
    if (d.transmode == ZV_SPI_DMA_POLLING && (!aligned(outbuf) || !aligned(inbuf))) {
        uint8_t *o = f.bounce(outBounce, outlen);
        // If the first allocation fails the second is not tried, and the null in receive reports
        // either failure through one test.
        receive = o == nullptr ? nullptr : f.bounce(inBounce, inlen);
        if (receive == nullptr)
            return ZV_SPI_MALLOC_MEM_ERROR;
        memcpy(o, outbuf, outlen);
        send = o;
    }
    // All allocations and copies are done by now, so running out of memory cannot leave the chip
    // select asserted.
    int rc = zv_spi_cs_low(port);
    if (rc != ZV_SPI_SUCCESS)
        return rc;
    drvSpiWrite(d.dev, driverCs(d), send, outlen);
    drvSpiRead(d.dev, driverCs(d), zero, receive, inlen);
    // The result is kept and returned after the copy, so the caller gets the received bytes even
    // if restoring the chip select fails.
    rc = zv_spi_cs_auto(port);
    if (receive != inbuf)
        memcpy(inbuf, receive, inlen);
    return rc;
}

int zv_spi_cs_low(uint8_t port) { return chipSelect(port, ZORV_SPI_CS_LOW); }
int zv_spi_cs_high(uint8_t port) { return chipSelect(port, ZORV_SPI_CS_HIGH); }
int zv_spi_cs_auto(uint8_t port) { return chipSelect(port, ZORV_SPI_CS_AUTO); }

int zv_spi_set_irq(uint8_t port, zv_spi_irq_s irq, zv_spi_irq_cb_t callfunc)
{
    if (port >= kPortCount)
        return ZV_SPI_PARAM_TYPE_ERROR;
    if (callfunc == nullptr) {
        ZV_LOG("callfunc is null");
        return ZV_SPI_PARAM_NULL_ERROR;
    }
    if (!zv_spi_lock(port))
        return ZV_SPI_MUTEX_LOCK_ERROR;
    zv_spi_dev_s *d = zv_spi_get_dev(port);
    if (d == nullptr) {
        zv_spi_unlock(port);
        return ZV_SPI_DEV_NOT_ACQUIRE_ERROR;
    }
    // Packs the flags into bits 0 to 4 in the order of the struct. With tx_dma_done and
    // rx_dma_done set, the value is 4 | 16 = 20.
    const uint32_t enables = uint32_t(irq.rx_ovf) | uint32_t(irq.tx_th) << 1 | uint32_t(irq.tx_dma_done) << 2 |
                             uint32_t(irq.rx_th) << 3 | uint32_t(irq.rx_dma_done) << 4;
    // Thresholds are cut to their low two bits, so a value of 5 acts as 1 and is not rejected.
    drvSpiSetIrqMask(d->dev, enables | DRV_SPI_IRQ_MASK_TX_THRESHOLD(irq.tx_threshold & 3) |
                                 DRV_SPI_IRQ_MASK_RX_THRESHOLD(irq.rx_threshold & 3));
    drvSpiSetIrqHandle(d->dev, callfunc);
    zv_spi_unlock(port);
    return ZV_SPI_SUCCESS;
}

// tx_free is written only on success; after an error it keeps its old value.
int zv_spi_get_tx_fifo_free(uint8_t port, uint32_t *tx_free)
{
    if (port >= kPortCount)
        return ZV_SPI_PARAM_TYPE_ERROR;
    if (tx_free == nullptr)
        return ZV_SPI_PARAM_NULL_ERROR;
    if (!zv_spi_lock(port))
        return ZV_SPI_MUTEX_LOCK_ERROR;
    zv_spi_dev_s *d = zv_spi_get_dev(port);
    if (d == nullptr) {
        zv_spi_unlock(port);
        return ZV_SPI_DEV_NOT_ACQUIRE_ERROR;
    }
    *tx_free = drvSpiGetTxFree(d->dev);
    zv_spi_unlock(port);
    return ZV_SPI_SUCCESS;
}

// Gives the master back to the driver and marks the port as not initialised, so later operations
// fail with ZV_SPI_DEV_NOT_ACQUIRE_ERROR until the next init. A second release stops at the same
// test and so does not unlock the bus lock again.
int zv_spi_release(uint8_t port)
{
    if (port >= kPortCount) {
        ZV_LOG("port error");
        return ZV_SPI_PARAM_TYPE_ERROR;
    }
    if (!zv_spi_lock(port))
        return ZV_SPI_MUTEX_LOCK_ERROR;
    zv_spi_dev_s *d = zv_spi_get_dev(port);
    if (d == nullptr) {
        zv_spi_unlock(port);
        return ZV_SPI_DEV_NOT_ACQUIRE_ERROR;
    }
    drvSpiMasterRelease(d->dev);
    d->dev = nullptr;
    d->init_flag = ZV_SPI_DEV_NOT_INIT;
    zv_spi_unlock(port);
    if (d->release_flag == ZV_SPI_RELEASE && inTask() && busLockOf(port) != nullptr)
        osiMutexUnlock(busLockOf(port));
    return ZV_SPI_SUCCESS;
}

} // extern "C"
