// Command lookup: the built-in table through its generated perfect hash,
// then the replaceable search hook, then the table of the application image.
#include <string.h>

// Resolves a typed AT command name to its descriptor row. zorv_at_search_desc asks three sources
// in turn and stops at the first that knows the name, so a built-in command wins over an
// application command of the same name. The hook and the application table are process-wide
// pointers set by their registration functions, and a later registration replaces the earlier one.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'T', 'B')
#include "osi_api.h"
#include "zorv_at.h"

#define ZV_AT_LOG(fmt, ...) OSI_LOGD("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The generated table references the shared handlers by name.
#include "at_cmd_v250.h"
#include "ats_audio.h"
#include "ats_bt.h"
#include "ats_cc.h"
#include "ats_cfun.h"
#include "ats_clock.h"
#include "ats_dbgcfg.h"
#include "ats_gprs.h"
#include "ats_id.h"
#include "ats_nv.h"
#include "ats_nw.h"
#include "ats_prod.h"
#include "ats_rftest.h"
#include "ats_sd.h"
#include "ats_sim.h"
#include "ats_ss.h"
#include "ats_wifi.h"

#include "zorv_at_hw.h"
#include "zorv_at_network.h"
#include "zorv_usbnet.h"
#include "zorv_zcfg.h"
#include "zv_at_cmd_table.inc"

namespace {

// Borrowed, not copied: the registered rows must stay valid for as long as lookups can run.
const zv_at_desc_t *gAppTable = nullptr;
unsigned gAppTableLength = 0;
zv_atcmd_search_hook_t gSearchHook = nullptr;

bool prefixEqualNoCase(const char *row, const char *typed, size_t length) {
    for (size_t i = 0; i < length; i++) {
        char a = row[i], b = typed[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b + 32);
        // The zero test keeps the loop inside row when its name is shorter than length.
        if (a != b || a == 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

const zv_at_desc_t *zorv_at_builtin_search_desc(const char *name, size_t length) {
    if (name == nullptr || length == 0)
        return nullptr;
    return zv_at_cmd_in_word_set(name, length);
}

// Counts only rows that have a name, so index is not the array position. With rows A, empty, B,
// index 1 gives B; an index past the last named row gives null, which ends an enumeration.
const zv_at_desc_t *zorv_at_builtin_row(unsigned index) {
    unsigned seen = 0;
    for (const auto &row : zv_gAtCmdTable) {
        if (row.name == nullptr || row.name[0] == 0)
            continue;
        if (seen++ == index)
            return &row;
    }
    return nullptr;
}

void zv_atcmd_set_search_hook(zv_atcmd_search_hook_t hook) { gSearchHook = hook; }

const zv_at_desc_t *zv_atcmd_search_desc(const char *name, size_t length) {
    if (gSearchHook != nullptr)
        return gSearchHook(name, length);
    ZV_AT_LOG("no extra at search for len %d", (int)length);
    return nullptr;
}

void zorv_app_at_add(const zv_at_desc_t *desc, unsigned list_length) {
    ZV_AT_LOG("add desc:%#x l:%d", (unsigned)(uintptr_t)desc, (int)list_length);
    gAppTable = desc;
    // A null table forces the length to 0, so the search loop never touches the null pointer.
    gAppTableLength = desc != nullptr ? list_length : 0;
}

const zv_at_desc_t *zorv_app_atcmd_search_desc(const char *name, size_t length) {
    if (name == nullptr || length == 0)
        return nullptr;
    for (unsigned i = 0; i < gAppTableLength; i++) {
        const zv_at_desc_t *row = &gAppTable[i];
        // The whole typed name must match: a typed prefix of a longer
        // application name is a different command.
        if (row->name != nullptr && strlen(row->name) == length && prefixEqualNoCase(row->name, name, length))
            return row;
    }
    return nullptr;
}

const zv_at_desc_t *zorv_at_search_desc(const char *name, size_t length) {
    if (name == nullptr || length == 0)
        return nullptr;
    const zv_at_desc_t *row = zorv_at_builtin_search_desc(name, length);
    if (row != nullptr)
        return row;
    // A hook that returns null does not end the search; the application table is still tried.
    row = zv_atcmd_search_desc(name, length);
    if (row == nullptr)
        row = zorv_app_atcmd_search_desc(name, length);
    ZV_AT_LOG("desc null");
    return row;
}

} // extern "C"
