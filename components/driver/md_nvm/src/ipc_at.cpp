/* A diagnostic tap on the modem's AT channel (IPC channel 1): what the modem
 * writes there goes to the trace, five bytes at a time. It is not an AT
 * port. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('I', 'P', 'A', 'T')
#include <stdlib.h>

#include "drv_md_ipc.h"
#include "drv_md_nvm.h"
#include "osi_api.h"

namespace {

constexpr uint32_t kBufSize = 512;
constexpr uint32_t kTapBytes = 5;

struct at_dev {
    uint32_t chan_id;
    uint8_t chan_stat;
    uint32_t open_cnt;
    const char *dev_name;
    smd_ch *ch;
    uint8_t *buf;
    uint32_t count;
};

at_dev atdev_list[1] = {{SMD_CH_AT, 0, 0, "ipc_at1", nullptr, nullptr, kTapBytes}};

void at_int_handler(void *priv, uint32_t event)
{
    at_dev *dev = static_cast<at_dev *>(priv);
    if (dev == nullptr || dev->ch == nullptr || dev->buf == nullptr)
        return;
    if (event & IPC_EVENT_READ_AVAIL) {
        int n = ipc_ch_read(dev->ch, dev->buf, dev->count);
        for (int i = 0; i < n; i++)
            OSI_LOGD("ipc_at1 rx 0x%02x", dev->buf[i]);
    }
}

} // namespace

extern "C" int ipc_at_init(void)
{
    at_dev &dev = atdev_list[0];
    if (dev.buf == nullptr)
        dev.buf = static_cast<uint8_t *>(malloc(kBufSize));
    if (dev.buf != nullptr && ipc_ch_open(dev.chan_id, &dev.ch, &dev, at_int_handler) == 0) {
        ipc_ch_set_event_mask(dev.ch, IPC_EVENT_READ_AVAIL);
        dev.chan_stat = 1;
        dev.open_cnt++;
        OSI_LOGI("%s opened", dev.dev_name);
    } else {
        dev.chan_stat = 0;
        OSI_LOGE("%s not opened", dev.dev_name);
    }
    return -1;
}
