// The log family: the trace output port (the system NV's trace device and
// switch, and its file-trace mask), the maker's trace switch, the
// packet-capture flag and the file-trace options.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'L', 'O', 'G')

#include "osi_api.h"
#include "osi_sysnv.h"
#include "vfs.h"
#include "zv_log.h"

// The port setting lives in the system NV variables, while the capture flag has a one-byte file
// and a copy in memory that the getter answers from. Setting a port derives the file-trace mask,
// updates the trace device and switch, and saves only when the device changes. The capture flag is
// written to its file before the copy changes, and zv_log_pcap_get_from_nv loads the copy back
// from the file. The remaining functions answer from static settings in memory.
#define ZV_LOG_LINE(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr const char *kPcapFile = "/config/zorv_log_pcap_flag.nv";
constexpr uint8_t kMaxPcapFlag = 3;
constexpr uint32_t kOptSdCard = 0x1000, kOptNand = 0x2000;

uint8_t zv_log_cfg = ZV_LOG_ALLOW_PUT;
uint8_t zorv_before_fstrace_port = 0;
uint8_t zorv_log_pcap_flag = ZV_LOG_PCAP_NONE;
// The option mask 0x3F covers bits 0 to 5, so zorv_log_get_fs_trace_opt(0x20) is true and 0x40 is
// false.
zv_fs_trace_cfg_t zorv_trace_cfg = {0, 0x3F};
uint32_t zorv_trace_option = 0;

// The file-trace mask of a port; false for a value that is not a port.
bool maskOf(uint8_t port, unsigned *mask)
{
    // The file ports carry the same bit as kOptSdCard (0x1000) or kOptNand (0x2000). A nonzero
    // zorv_before_fstrace_port adds bit 0x0800: 0x17FF becomes 0x1FFF and 0x27FF becomes 0x2FFF.
    switch (port) {
    case ZV_LOG_PORT_NONE:
    case ZV_LOG_PORT_UART:
    case ZV_LOG_PORT_USB:
        *mask = 0;
        return true;
    case ZV_LOG_PORT_SDCARD:
        *mask = zorv_before_fstrace_port ? 0x1FFF : 0x17FF;
        return true;
    case ZV_LOG_PORT_EXNAND:
        *mask = zorv_before_fstrace_port ? 0x2FFF : 0x27FF;
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" {

uint32_t zv_log_set_port(uint8_t dst_port)
{
    unsigned mask = 0;
    if (!maskOf(dst_port, &mask))
        return ZV_LOG_INVALID_PARAM_ERR;
    // The mask is set even when the port stays the same, because it also depends on
    // zorv_before_fstrace_port, which may have changed since the last call.
    gSysnvFstraceMask = mask;
    ZV_LOG_LINE("log port set %d %d %d 0x%x", dst_port, gSysnvTraceDevice, int(gSysnvTraceEnabled), mask);
    if (int(dst_port) == gSysnvTraceDevice)
        return ZV_LOG_SUCCESS;
    gSysnvTraceDevice = dst_port;
    gSysnvTraceEnabled = dst_port != ZV_LOG_PORT_NONE;
    osiTraceSetEnable(gSysnvTraceEnabled);
    if (!osiSysnvSave()) {
        ZV_LOG_LINE("log port set %d failed", dst_port);
        return ZV_LOG_PORT_SET_ERR;
    }
    return ZV_LOG_SUCCESS;
}

void zv_set_log_output_port_before_fstrace_init(uint8_t debug_usb_port) { zorv_before_fstrace_port = debug_usb_port; }

void zv_zorv_trace_enable(uint8_t allow_Put) { zv_log_cfg = allow_Put; }

// Only the exact value 1 counts as on; zv_zorv_trace_enable stores what it gets, so 2 switches the
// trace off.
bool zv_zorv_trace_is_enabled(void) { return zv_log_cfg == ZV_LOG_ALLOW_PUT; }

uint32_t zv_log_pcap_set(uint8_t flag)
{
    if (flag > kMaxPcapFlag)
        return ZV_LOG_EXECUTE_ERR;
    if (flag == zorv_log_pcap_flag)
        return ZV_LOG_SUCCESS;
    // The file comes first, so a failed write leaves the flag in memory at its old value.
    if (vfs_sfile_write(kPcapFile, &flag, 1) != 1)
        return ZV_LOG_EXECUTE_ERR;
    zorv_log_pcap_flag = flag;
    return ZV_LOG_SUCCESS;
}

uint32_t zv_log_pcap_get(uint8_t *flag)
{
    if (flag == nullptr)
        return ZV_LOG_EXECUTE_ERR;
    *flag = zorv_log_pcap_flag;
    return ZV_LOG_SUCCESS;
}

uint32_t zv_log_pcap_get_from_nv(void)
{
    uint8_t flag = 0;
    // A missing file, a short read or a value above 3 resets the flag to none and reports an
    // error.
    if (vfs_sfile_read(kPcapFile, &flag, 1) != 1 || flag > kMaxPcapFlag) {
        zorv_log_pcap_flag = ZV_LOG_PCAP_NONE;
        return ZV_LOG_EXECUTE_ERR;
    }
    zorv_log_pcap_flag = flag;
    return ZV_LOG_SUCCESS;
}

int64_t zv_get_trace_log_size(void)
{
    return (zorv_trace_option & kOptSdCard) != 0 ? zorv_trace_cfg.sd_trace_max_size : 0;
}

bool zorv_log_get_fs_trace_opt(uint32_t opt) { return (opt & zorv_trace_cfg.fs_trace_opt) != 0; }

bool zorv_log_port_is_sd_or_nand(void) { return (zorv_trace_option & (kOptSdCard | kOptNand)) != 0; }

} // extern "C"
