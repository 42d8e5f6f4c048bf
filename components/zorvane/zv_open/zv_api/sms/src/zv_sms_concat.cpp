// Reassembly of concatenated messages given by direct indication: one entry
// per reference with a one-shot timer on the AT engine's thread, its parts
// kept in sequence order. The network decides what arrives, so what is kept
// is bounded: at most ZORV_CONCAT_SMS_REFS_MAX references (a new one drops
// the one waiting longest), at most `total` parts each and
// ZORV_CONCAT_SMS_PARTS_MAX in all (the references that waited longest make
// room), texts cut to their limits; a part whose sequence number is 0 or above its total, or whose
// total differs from its reference's, is dropped.
// The list is used from the indication handlers and the timers, both on the
// AT engine's threads; a mutex keeps it whole against a timer of another
// thread all the same.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'M', 'S')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_sms.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_event.h"
#include "zv_open_internal.h"
#include "zv_sms.h"

extern "C" {
concat_sms_ctx g_ConcatSmsCtx = {0, 1800000};
}

namespace {

struct Part {
    Part *next;
    zorv_concat_sms_t sms;
};

struct Item {
    Item *next;
    uint16_t uid;
    uint8_t total;
    uint32_t timeout;
    osiTimer_t *timer;
    Part *parts;
    unsigned count;
    int64_t created;
};

Item *g_ConcatSmsItem = nullptr;
osiMutex_t *gLock = nullptr;

struct Guard {
    Guard()
    {
        if (gLock == nullptr) {
            uint32_t critical = osiEnterCritical();
            if (gLock == nullptr)
                gLock = osiMutexCreate();
            osiExitCritical(critical);
        }
        osiMutexLock(gLock);
    }
    ~Guard() { osiMutexUnlock(gLock); }
};

size_t textBytes(const char *s) { return s != nullptr ? strlen(s) + 1 : 0; }

void freePart(Part *p)
{
    free(p->sms.head);
    free(p->sms.data);
    free(p);
}

void freeTexts(zorv_concat_sms_t *part)
{
    free(part->head);
    free(part->data);
    part->head = part->data = nullptr;
}

// Unlinks and frees the entry, its parts and its timer (lock held).
void destroy(Item *item)
{
    Item **at = &g_ConcatSmsItem;
    while (*at != nullptr && *at != item)
        at = &(*at)->next;
    if (*at == nullptr) {
        ZV_LOG("no item:%d", item->uid);
        return;
    }
    *at = item->next;
    ZV_LOG("destroy node:%p", item);
    for (Part *p = item->parts; p != nullptr;) {
        Part *next = p->next;
        freePart(p);
        p = next;
    }
    if (item->timer != nullptr)
        osiTimerDelete(item->timer);
    free(item);
}

// The message as it stands: the first part's header, S3 and S4, then every
// part's text in order, for the unsolicited output (lock held).
void output(const Item *item)
{
    const size_t room = size_t(item->total) * 160 + 100;
    size_t need = 3;
    for (const Part *p = item->parts; p != nullptr; p = p->next)
        need += (p->sms.data != nullptr ? strlen(p->sms.data) : 0);
    if (item->parts != nullptr && item->parts->sms.head != nullptr)
        need += strlen(item->parts->sms.head);
    char *out = static_cast<char *>(calloc(need > room ? need : room, 1));
    if (out == nullptr) {
        ZV_LOG("mem fail");
        return;
    }
    size_t at = 0;
    if (item->parts != nullptr && item->parts->sms.head != nullptr)
        at += size_t(sprintf(out, "%s", item->parts->sms.head));
    out[at++] = char(gAtSetting.chsetting.s3);
    out[at++] = char(gAtSetting.chsetting.s4);
    for (const Part *p = item->parts; p != nullptr; p = p->next) {
        if (p->sms.data != nullptr)
            at += size_t(sprintf(out + at, "%s", p->sms.data));
    }
    if (zorvane_read_urc_ind_flag() != 0)
        atCmdRespSimUrcNText(0, out, unsigned(at));
    free(out);
}

void onTimeout(void *ctx)
{
    Guard guard;
    Item *item = g_ConcatSmsItem;
    while (item != nullptr && item != ctx)
        item = item->next;
    if (item == nullptr) {
        ZV_LOG("no item:%d", -1);
        return;
    }
    ZV_LOG("concat sms timeout");
    if (g_ConcatSmsCtx.mode == 1)
        output(item);
    destroy(item);
}

// The entry of `uid`, or a new one at the front (lock held); NULL without
// memory or timer.
Item *entryOf(const zorv_concat_sms_t &part)
{
    unsigned count = 0;
    Item *oldest = nullptr;
    for (Item *i = g_ConcatSmsItem; i != nullptr; i = i->next) {
        if (i->uid == part.uid) {
            ZV_LOG("uid:%d exist, timer restart:%d", i->uid, (int)i->timeout);
            osiTimerStart(i->timer, i->timeout);
            return i;
        }
        count++;
        oldest = i; // new entries go to the front: the last one waited longest
    }
    if (count >= ZORV_CONCAT_SMS_REFS_MAX && oldest != nullptr) {
        ZV_LOG("uid:%d dropped, %u references wait", oldest->uid, count);
        destroy(oldest);
    }
    auto *item = static_cast<Item *>(calloc(1, sizeof(Item)));
    if (item == nullptr) {
        ZV_LOG("mem fail");
        return nullptr;
    }
    item->timer = osiTimerCreate(atEngineGetThreadId(), onTimeout, item);
    if (item->timer == nullptr) {
        ZV_LOG("timer fail");
        free(item);
        return nullptr;
    }
    item->uid = part.uid;
    item->total = part.msg_total;
    item->timeout = g_ConcatSmsCtx.timeout;
    item->next = g_ConcatSmsItem;
    g_ConcatSmsItem = item;
    osiTimerStart(item->timer, item->timeout);
    return item;
}

unsigned partsHeld()
{
    unsigned n = 0;
    for (const Item *i = g_ConcatSmsItem; i != nullptr; i = i->next)
        n += i->count;
    return n;
}

// Makes room for one more part by dropping the references that waited
// longest, never `keep`; false when `keep` alone holds the most allowed
// (lock held).
bool roomForPart(Item *keep)
{
    while (partsHeld() >= ZORV_CONCAT_SMS_PARTS_MAX) {
        Item *oldest = nullptr;
        for (Item *i = g_ConcatSmsItem; i != nullptr; i = i->next) {
            if (i != keep)
                oldest = i;
        }
        if (oldest == nullptr)
            return false;
        ZV_LOG("uid:%d dropped: %d parts wait", oldest->uid, ZORV_CONCAT_SMS_PARTS_MAX);
        destroy(oldest);
    }
    return true;
}

} // namespace

extern "C" {

void zorv_get_concat_sms_cfg(concat_sms_ctx *cfg)
{
    if (cfg != nullptr)
        *cfg = g_ConcatSmsCtx;
}

bool zorv_is_concat_sms(const CFW_EMS_INFO *info, zorv_concat_sms_t *part)
{
    if (part == nullptr)
        return false;
    part->uid = 0xFFFF;
    part->msg_seq = 1;
    part->msg_total = 1;
    if (info != nullptr) {
        part->uid = info->nRerNum;
        part->msg_seq = info->nCurrentNum;
        part->msg_total = info->nMaxNum;
    }
    ZV_LOG("uid:%d, seq:%d, total:%d", part->uid, part->msg_seq, part->msg_total);
    return part->uid != 0xFFFF && part->msg_total != 1;
}

void zorv_concat_sms_update(zorv_concat_sms_t *part)
{
    if (part == nullptr)
        return;
    if (part->msg_total < 2 || part->msg_seq == 0 || part->msg_seq > part->msg_total) {
        ZV_LOG("uid:%d part %d of %d dropped", part->uid, part->msg_seq, part->msg_total);
        freeTexts(part);
        return;
    }
    Guard guard;
    Item *item = entryOf(*part);
    if (item == nullptr) {
        freeTexts(part);
        return;
    }
    if (item->total != part->msg_total) {
        ZV_LOG("uid:%d total %d, not %d: part dropped", item->uid, item->total, part->msg_total);
        freeTexts(part);
        return;
    }
    Part **at = &item->parts;
    while (*at != nullptr && (*at)->sms.msg_seq < part->msg_seq)
        at = &(*at)->next;
    const bool replaces = *at != nullptr && (*at)->sms.msg_seq == part->msg_seq;
    if (!replaces && !roomForPart(item)) {
        ZV_LOG("uid:%d part %d dropped: %d parts wait", item->uid, part->msg_seq, ZORV_CONCAT_SMS_PARTS_MAX);
        freeTexts(part);
        return;
    }
    if (replaces) {
        // The same part again: the newer one stands.
        freeTexts(&(*at)->sms);
        (*at)->sms = *part;
    } else {
        auto *p = static_cast<Part *>(calloc(1, sizeof(Part)));
        if (p == nullptr) {
            ZV_LOG("mem fail");
            freeTexts(part);
            return;
        }
        p->sms = *part;
        p->next = *at;
        *at = p;
        item->count++;
    }
    part->head = part->data = nullptr;
    if (item->count == item->total) {
        output(item);
        destroy(item);
    }
}

void zorv_concat_sms_held(uint32_t *entries, uint32_t *parts, uint32_t *bytes)
{
    Guard guard;
    uint32_t e = 0, p = 0, b = 0;
    for (const Item *i = g_ConcatSmsItem; i != nullptr; i = i->next) {
        e++;
        b += sizeof(Item) + OSI_TIMER_SIZE;
        for (const Part *q = i->parts; q != nullptr; q = q->next) {
            p++;
            b += uint32_t(sizeof(Part) + textBytes(q->sms.head) + textBytes(q->sms.data));
        }
    }
    if (entries != nullptr)
        *entries = e;
    if (parts != nullptr)
        *parts = p;
    if (bytes != nullptr)
        *bytes = b;
}

} // extern "C"
