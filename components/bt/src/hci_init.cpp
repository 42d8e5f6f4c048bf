/* The controller initialisation list run at every enable, and the
 * power-off sequence run at disable. */
#include <string.h>

#include "bt_device_db.h"
#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_main.h"
#include "bt_osi.h"

namespace {

using Act = int (*)();
using Cpl = void (*)(const hci_data_t *);

// One entry of the init sequence. runFromCurrent calls the action, and controller_init_callback
// calls the completion handler once the command's answer arrives.
struct Step {
    // Returns 1 when a command has gone out, so the sequence waits for its completion, or 0 when
    // nothing was sent, so the next step runs at once.
    Act cmd_act;
    // May be null when the step needs nothing from the answer. It is not called for a step that
    // sent nothing.
    Cpl evt_cpl;
};

// Filled piece by piece by the completion handlers and read by later steps: the inquiry mode
// depends on features, and the inquiry response on local_name. A handler that rejects its event
// leaves the zeros set by controller_init.
hci_controller_info_t gInfo;

// Length of a string that may fill its array without a terminator. "abc" in a 32-byte array gives
// 3; with no NUL in the first max bytes the result is max, and nothing beyond them is read.
size_t boundedLen(const char *s, size_t max)
{
    const void *end = memchr(s, 0, max);
    return end != nullptr ? size_t(static_cast<const char *>(end) - s) : max;
}
// Stays on a step while its command is outstanding. It moves on in controller_init_callback, or in
// runFromCurrent when the step sent nothing.
unsigned gCur = 0; /* index into kSteps */
// The list and its two counters serve both the power-on and the power-off sequence, and each
// sequence sets them again before its first command.
vendor_cmd_t *gVendorList = nullptr;
UINT8 hci_vendor_cmd_count = 0, hci_vendor_cmd_total = 0;

void controller_init_callback(const hci_data_t *event);

/* Return parameters of a Command Complete: byte 5 is the status, the rest
 * starts at byte 6. `need` is how many return bytes the step reads. */
bool completeOk(const hci_data_t *e, unsigned need)
{
    // The length is tested before any byte is read. A handler that needs 3 return bytes requires
    // len of at least 9, which makes data[6] to data[8] valid.
    return e != nullptr && e->len >= 6 + need && e->data[0] == 0x0E && e->data[5] == 0;
}

/* Takes the buffer's address: the builder in the same call fills it, and
 * the order in which arguments are evaluated is not fixed. */
int send(int built, hci_data_t **cmd)
{
    // A builder that failed leaves nothing to transmit; returning 0 makes runFromCurrent skip the
    // step instead of waiting for a completion that would not come.
    if (built != 0)
        return 0;
    hci_command_transmit(HCI_TRANSPORT_CLASSIC, *cmd, controller_init_callback);
    return 1;
}

void controller_init_vendor_cmd_cb(const hci_data_t *event);

// Copies one ready-made command from gVendorList into a fresh command buffer and transmits it with
// cb as its completion. Returns 0 if the entry is unusable or no buffer is available, in which
// case cb will not be called for it.
int sendVendor(unsigned index, hci_cmd_cb_t cb)
{
    const vendor_cmd_t &v = gVendorList[index];
    BT_LOG("[hci_Transport]-%s, cmd_count %d", __func__, int(index));
    // An HCI command has at least a 3-byte header: a two-byte opcode and a parameter length.
    if (v.cmd_buf == nullptr || v.cmd_len < 3)
        return 0;
    hci_data_t *cmd = nullptr;
    if (hci_get_cmd_buf(v.cmd_len, 0, &cmd) != 0)
        return 0;
    memcpy(cmd->data, v.cmd_buf, v.cmd_len);
    hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, cb);
    return 1;
}

// Step 0. If the HAL supplies a list, its first command goes out here and
// controller_init_vendor_cmd_cb sends the others; otherwise a single command carrying the stored
// BR address is sent. With neither a list nor storage it returns 0 and the sequence goes straight
// on to the reset.
int hci_init_vendor_cmd()
{
    bt_stack_hal_interface_t *hal = bt_stack_hal_get_interface();
    gVendorList = nullptr;
    int total = hal->supply_vendor_cmd_for_power_On != nullptr ? hal->supply_vendor_cmd_for_power_On(&gVendorList) : 0;
    BT_LOG("[hci_Transport]-%s, cmd_total_count %d", __func__, total);
    if (total > 0 && gVendorList != nullptr) {
        hci_vendor_cmd_total = UINT8(total);
        hci_vendor_cmd_count = 0;
        return sendVendor(0, controller_init_vendor_cmd_cb);
    }
    bt_stack_storage_t *db = DB_GetStorage();
    if (db == nullptr) {
        BT_LOG("[hci_transport]-%s:storage error!", __func__);
        return 0;
    }
    /* The controller's address command: 0x80, 0x06 and the address. */
    hci_data_t *cmd = nullptr;
    // Three header bytes plus eight parameter bytes: two fixed bytes and the six-byte address,
    // which ends at data[10].
    if (hci_get_cmd_buf(3 + 8, 0, &cmd) != 0)
        return 0;
    bt_put_le16(cmd->data, 0xFCA0);
    cmd->data[2] = 8;
    cmd->data[3] = 0x80;
    cmd->data[4] = 0x06;
    memcpy(cmd->data + 5, db->local_br_addr, 6);
    return send(0, &cmd);
}

// Chains the vendor list while gCur stays on step 0. With a total of 3, the first two completions
// send entries 1 and 2, and the third resumes the step list. An entry that cannot be sent also
// ends the chain, so init does not stall. The status in the event is not looked at.
void controller_init_vendor_cmd_cb(const hci_data_t *)
{
    hci_vendor_cmd_count++;
    if (hci_vendor_cmd_count < hci_vendor_cmd_total && sendVendor(hci_vendor_cmd_count, controller_init_vendor_cmd_cb))
        return;
    // The null event is acceptable because step 0 has no completion handler.
    controller_init_callback(nullptr);
}

int hci_init_reset()
{
    BT_LOG("Controller Reset\n");
    hci_data_t *cmd = nullptr;
    return send(hci_reset(&cmd), &cmd);
}

int hci_init_le_read_buffer_size()
{
    hci_data_t *cmd = nullptr;
    return send(hci_le_read_buffer_size(&cmd), &cmd);
}

void le_read_buffer_size_cpl(const hci_data_t *e);
void le_features_cpl(const hci_data_t *e);

int hci_init_le_read_local_supported_features()
{
    hci_data_t *cmd = nullptr;
    return send(hci_le_read_local_supported_features(&cmd), &cmd);
}

int hci_init_set_le_event_mask()
{
    static const UINT8 mask[8] = {0xff, 0xff, 0xff, 0, 0, 0, 0, 0};
    hci_data_t *cmd = nullptr;
    return send(hci_le_set_event_mask(&cmd, mask), &cmd);
}

int hci_init_write_le_host_supported()
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_le_host_supported(&cmd, 1, 0), &cmd);
}

// Without storage there is no address to set, so the step is skipped.
int hci_init_le_set_random_address()
{
    bt_stack_storage_t *db = DB_GetStorage();
    if (db == nullptr)
        return 0;
    hci_data_t *cmd = nullptr;
    return send(hci_le_set_random_address(&cmd, db->le_random_addr), &cmd);
}

int hci_init_le_get_white_list_size()
{
    hci_data_t *cmd = nullptr;
    return send(hci_le_read_white_list_size(&cmd), &cmd);
}

int hci_init_read_buffer_size()
{
    hci_data_t *cmd = nullptr;
    return send(hci_read_buffer_size(&cmd), &cmd);
}

int hci_init_read_address()
{
    hci_data_t *cmd = nullptr;
    return send(hci_read_bd_address(&cmd), &cmd);
}

int hci_init_read_local_version_information()
{
    hci_data_t *cmd = nullptr;
    return send(hci_read_local_version_information(&cmd), &cmd);
}

int hci_init_write_default_erroneous_data_reporting()
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_default_erroneous_data_reporting(&cmd, 1), &cmd);
}

int hci_init_write_voice_setting()
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_voice_setting(&cmd, 0x8060), &cmd);
}

int hci_init_read_local_support_features()
{
    hci_data_t *cmd = nullptr;
    return send(hci_read_local_supported_features(&cmd), &cmd);
}

int hci_init_write_simple_pairing_mode()
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_simple_pairing_mode(&cmd, 1), &cmd);
}

// Picks the richest inquiry result format the controller reports: 2 for extended inquiry response,
// 1 for results with RSSI, 0 for the standard format. It has to run after the local features step,
// since features is all zero until then and the mode would come out as 0.
int hci_init_write_inquiry_mode()
{
    UINT8 mode = 0;
    if (gInfo.features[6] & 0x01)
        mode = 2;
    else if (gInfo.features[3] & 0x40)
        mode = 1;
    hci_data_t *cmd = nullptr;
    return send(hci_write_inquiry_mode(&cmd, mode), &cmd);
}

int hci_init_write_page_scan_type()
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_pagescan_type(&cmd, 1), &cmd);
}

int hci_init_write_inquiry_scan_type()
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_inquiry_scan_type(&cmd, 1), &cmd);
}

int hci_init_write_class_of_device()
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_class_ofdevice(&cmd, btu_get_bt_stack_config()->manager_config.device_class), &cmd);
}

int hci_init_change_local_name()
{
    bt_stack_storage_t *db = DB_GetStorage();
    if (db == nullptr)
        return 0;
    // The command carries a fixed 248-byte name field, so the unused tail is zero-filled.
    UINT8 name[248] = {};
    memcpy(name, db->local_name, boundedLen(db->local_name, sizeof(db->local_name)));
    BT_LOG("[hci_transport]-%s, local_name=%s", __func__, reinterpret_cast<const char *>(name));
    hci_data_t *cmd = nullptr;
    return send(hci_change_local_name(&cmd, name), &cmd);
}

int hci_init_read_local_name()
{
    hci_data_t *cmd = nullptr;
    return send(hci_read_local_name(&cmd), &cmd);
}

// Builds the response from two length-type-value structures, the name and then manufacturer data.
// It uses the name read back from the controller, so it must follow the read local name step.
int hci_init_write_extended_inquiry_response()
{
    UINT8 eir[240] = {};
    size_t nameLen = boundedLen(gInfo.local_name, sizeof(gInfo.local_name) - 1);
    // The length byte counts the type byte but not itself. For the name "Watch" eir[0] is 6, the
    // name fills eir[2] to eir[6], and the next structure starts at eir[7].
    eir[0] = UINT8(nameLen + 1);
    eir[1] = 0x09;
    memcpy(eir + 2, gInfo.local_name, nameLen);
    // nameLen is at most one less than the size of local_name, and the structure placed here takes
    // four more bytes. The zeros after it mark the end of the data.
    UINT8 *m = eir + 2 + nameLen;
    // Length 3 covers the type byte 0xFF and the two-byte company identifier; no further
    // manufacturer data follows.
    m[0] = 0x03;
    m[1] = 0xFF;
    bt_put_le16(m + 2, btu_get_bt_stack_config()->eir_company_id);
    hci_data_t *cmd = nullptr;
    return send(hci_write_extended_inquiry_response(&cmd, 1, eir), &cmd);
}

int hci_init_set_event_mask()
{
    static const UINT8 mask[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xbf, 0x3d};
    hci_data_t *cmd = nullptr;
    return send(hci_set_event_mask(&cmd, mask), &cmd);
}

void le_read_buffer_size_cpl(const hci_data_t *e)
{
    if (!completeOk(e, 3))
        return;
    // hci_get_context hands out a const view, and the cast lets this handler store the
    // controller's LE limits in the shared context.
    hci_context_t *ctx = const_cast<hci_context_t *>(hci_get_context());
    ctx->le_acl_data_size = bt_get_le16(e->data + 6);
    ctx->le_acl_buffer_count = e->data[8];
    // All the controller's LE buffers are free at this point, so the credits start at the full
    // buffer count.
    ctx->acl_le_credits = e->data[8];
    memset(ctx->acl_le_nack, 0, sizeof(ctx->acl_le_nack));
    BT_LOG("\n%s,le_acl_data_len:%d,num:%d\n", __func__, int(ctx->le_acl_data_size), int(ctx->le_acl_buffer_count));
}

void le_features_cpl(const hci_data_t *e)
{
    if (!completeOk(e, 8))
        return;
    memcpy(gInfo.le_features, e->data + 6, 8);
    BT_LOG("\nfeature_bit:%d:%d:%d:%d:%d, size:%d\n", gInfo.le_features[0], gInfo.le_features[1], gInfo.le_features[2],
           gInfo.le_features[3], gInfo.le_features[4], 8);
}

void white_list_cpl(const hci_data_t *e)
{
    if (!completeOk(e, 1))
        return;
    gInfo.white_list_size = e->data[6];
    BT_LOG("[hci_transport]-%s white_list_size=%d", __func__, gInfo.white_list_size);
}

void buffer_size_cpl(const hci_data_t *e)
{
    if (!completeOk(e, 7))
        return;
    // The seven return bytes are, in order, a 16-bit value at 6, one byte at 8 and two 16-bit
    // values at 9 and 11.
    hci_read_buf_size_event_handle(bt_get_le16(e->data + 6), e->data[8], bt_get_le16(e->data + 9),
                                   bt_get_le16(e->data + 11));
}

void address_cpl(const hci_data_t *e)
{
    if (completeOk(e, 6))
        memcpy(gInfo.bd_addr, e->data + 6, 6);
}

// The eight return bytes are unaligned and little-endian, so the 16-bit fields at 7, 10 and 12 are
// read with bt_get_le16.
void version_cpl(const hci_data_t *e)
{
    if (!completeOk(e, 8))
        return;
    gInfo.hci_version = e->data[6];
    gInfo.hci_revision = bt_get_le16(e->data + 7);
    gInfo.lmp_version = e->data[9];
    gInfo.manufacturer = bt_get_le16(e->data + 10);
    gInfo.lmp_subversion = bt_get_le16(e->data + 12);
}

void features_cpl(const hci_data_t *e)
{
    if (completeOk(e, 8))
        memcpy(gInfo.features, e->data + 6, 8);
}

// Keeps only the first 32 bytes of the returned name and overwrites the last with a NUL, so a
// longer name is cut to 31 characters.
void local_name_cpl(const hci_data_t *e)
{
    if (!completeOk(e, 32))
        return;
    memcpy(gInfo.local_name, e->data + 6, 32);
    gInfo.local_name[31] = 0;
}

// Order matters: steps that use gInfo must come after the step whose handler fills the field. The
// null entry ends the list and is what runFromCurrent and controller_init_callback test for.
const Step kSteps[] = {
    {hci_init_vendor_cmd, nullptr},
    {hci_init_reset, nullptr},
    {hci_init_le_read_buffer_size, le_read_buffer_size_cpl},
    {hci_init_le_read_local_supported_features, le_features_cpl},
    {hci_init_set_le_event_mask, nullptr},
    {hci_init_write_le_host_supported, nullptr},
    {hci_init_le_set_random_address, nullptr},
    {hci_init_le_get_white_list_size, white_list_cpl},
    {hci_init_read_buffer_size, buffer_size_cpl},
    {hci_init_read_address, address_cpl},
    {hci_init_read_local_version_information, version_cpl},
    {hci_init_write_default_erroneous_data_reporting, nullptr},
    {hci_init_write_voice_setting, nullptr},
    {hci_init_read_local_support_features, features_cpl},
    {hci_init_write_simple_pairing_mode, nullptr},
    {hci_init_write_inquiry_mode, nullptr},
    {hci_init_write_page_scan_type, nullptr},
    {hci_init_write_inquiry_scan_type, nullptr},
    {hci_init_write_class_of_device, nullptr},
    {hci_init_change_local_name, nullptr},
    {hci_init_read_local_name, local_name_cpl},
    {hci_init_write_extended_inquiry_response, nullptr},
    {hci_init_set_event_mask, nullptr},
    {nullptr, nullptr},
};
// Adding or removing a step means changing this count as well.
static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == 24, "23 steps and the end");

/* Runs steps from gCur on while they send nothing. */
void runFromCurrent()
{
    while (kSteps[gCur].cmd_act != nullptr) {
        // The step has a command outstanding, so gCur is left alone for controller_init_callback
        // to find the right handler.
        if (kSteps[gCur].cmd_act() != 0)
            return;
        gCur++;
    }
    // Reached when the list is exhausted, even if some steps were skipped or answered with an
    // error status.
    host_send_message(HOST_DEVICE_RESET_CNF, BT_MODULE_MGR, BT_MODULE_MAIN, 0, nullptr);
}

// Hands the event to the current step's handler, then advances and runs on to the next step that
// sends something. The advance does not depend on the status: a handler that rejects the event
// just leaves its data unset.
void controller_init_callback(const hci_data_t *event)
{
    BT_LOG("[hci_transport]-%s \n", __func__);
    if (kSteps[gCur].cmd_act == nullptr)
        return; /* a late completion after the list ended */
    // The handler must run before gCur moves, since gCur is what ties the event to its step, and
    // before the next step, which may need the data it stores.
    if (kSteps[gCur].evt_cpl != nullptr)
        kSteps[gCur].evt_cpl(event);
    gCur++;
    runFromCurrent();
}

// Power-off counterpart of controller_init_vendor_cmd_cb: it walks the list in the same way but
// finishes in bt_main_reset and does not touch the step list.
void controller_deinit_vendor_cmd_cb(const hci_data_t *)
{
    hci_vendor_cmd_count++;
    if (hci_vendor_cmd_count < hci_vendor_cmd_total && sendVendor(hci_vendor_cmd_count, controller_deinit_vendor_cmd_cb))
        return;
    bt_main_reset();
}

} // namespace

// Returns the live structure, not a snapshot: fields are zero until their step has completed, and
// controller_init clears them again.
extern "C" const hci_controller_info_t *hci_get_controller_info(void) { return &gInfo; }

// Counts from 1, so the first step reports 1 and a finished list reports 24, the position of the
// end entry.
extern "C" unsigned hci_init_current_step(void) { return gCur + 1; }

extern "C" void controller_init(void)
{
    BT_LOG("Controller Init\n");
    // Clears what an earlier enable learned, so that a step failing this time does not leave old
    // features or an old name in use.
    memset(&gInfo, 0, sizeof(gInfo));
    gCur = 0;
    runFromCurrent();
}

// Sends the HAL's power-off commands one at a time and then calls bt_main_reset. With no hook, an
// empty list or a first command that cannot be sent, the reset follows directly.
extern "C" void hci_deinit_vendor_cmd(void)
{
    bt_stack_hal_interface_t *hal = bt_stack_hal_get_interface();
    gVendorList = nullptr;
    int total = hal->supply_vendor_cmd_for_power_Off != nullptr ? hal->supply_vendor_cmd_for_power_Off(&gVendorList) : 0;
    if (total > 0 && gVendorList != nullptr) {
        hci_vendor_cmd_total = UINT8(total);
        hci_vendor_cmd_count = 0;
        // Once the first command is out, controller_deinit_vendor_cmd_cb makes the reset call, so
        // returning here keeps it from running twice.
        if (sendVendor(0, controller_deinit_vendor_cmd_cb))
            return;
    }
    bt_main_reset();
}
