/* HCI packet buffers with header room for the link's 4-byte ACL header. */
#include <string.h>

#include "bt_host_kernel.h"
#include "bt_osi.h"

// Packet memory and its describing record are two allocations: base stays at the start of the
// memory while data moves as headers are stripped or restored. An ACL or SCO packet of 100 bytes
// gets size 104, len 100 and data at base + 4.
extern "C" hci_data_t *host_buf_get_hci_buf(UINT8 type, UINT16 handle, UINT16 length)
{
    const bool headed = type == HCI_PKT_ACL || type == HCI_PKT_SCO;
    const uint32_t alloc = uint32_t(length) + (headed ? 4 : 0);
    if (alloc > 0xFFFF)
        return nullptr; /* the size field could not describe it */
    auto *buf = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    if (buf == nullptr)
        return nullptr;
    // An empty packet still gets one byte, so NULL here can only mean a failed allocation.
    auto *mem = static_cast<UINT8 *>(osi_calloc(alloc == 0 ? 1 : alloc));
    if (mem == nullptr) {
        osi_free(buf);
        return nullptr;
    }
    buf->flags = HCI_BUF_FLAG_HOST;
    buf->hci_type = type;
    buf->hci_handle_flags = handle;
    buf->len = length;
    buf->size = UINT16(alloc);
    buf->base = mem;
    buf->data = mem + (headed ? 4 : 0);
    return buf;
}

extern "C" int host_buf_reserve_header(hci_data_t *buf, UINT16 size)
{
    // Moves past a header at the front; len stops at 0 instead of wrapping.
    buf->data += size;
    buf->len = size > buf->len ? 0 : UINT16(buf->len - size);
    return 0;
}

extern "C" int host_buf_release_header(hci_data_t *buf, UINT16 size)
{
    buf->data -= size;
    buf->len = UINT16(buf->len + size);
    return 0;
}

extern "C" void host_buf_hci_buf_free(hci_data_t *buf)
{
    if (buf == nullptr)
        return;
    // The flag tells which pointer owns the memory: tail for received packets, base for those
    // allocated above.
    if (buf->flags == HCI_BUF_FLAG_RECEIVED) {
        osi_free(buf->tail);
        osi_free(buf);
    } else if (buf->flags == HCI_BUF_FLAG_HOST) {
        osi_free(buf->base);
        osi_free(buf);
    }
}

// Releases the record alone; the packet memory is left untouched.
extern "C" void host_buf_free(hci_data_t *buf) { osi_free(buf); }
