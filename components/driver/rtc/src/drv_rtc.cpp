/* RTC alarm service: the pending and expired lists, the alarm work on "rtc",
 * the alarm file and the start-up reconciliation of RTC and saved time. */
#include "drv_rtc.h"

#include <pb_decode.h>
#include <pb_encode.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "osi_api.h"
#include "rtc_alarm.pb.h"
#include "vfs.h"

/* The open API's configuration reader; without it the file is read here. */
extern "C" uint32_t zv_rtc_get_cfg(zv_rtc_cfg_t *cfg) __attribute__((weak));

namespace {

// Keeps pending alarms sorted by expiry and delivers the due ones from a single work item. Callers
// change the lists under the mutex, mark the file as stale and queue alarmWork, which takes due
// alarms off the list, calls their owners, re-inserts repeating ones, programs the RTC and timer
// for the next expiry and saves the file if configured. Due alarms whose owner has not registered
// wait in a second list until drvRtcAlarmOwnerSetCB moves them back. drvRtcInit must run first: it
// loads the file, settles the RTC against the saved time and creates the mutex.
constexpr int64_t kEpoch2000 = 946684800;
constexpr int64_t kEpoch2100 = kEpoch2000 + 3155760000LL;
constexpr int64_t kOneYear = 31536000;
constexpr int64_t kDay = 86400;
constexpr uint32_t kMaxTimerMs = 0x40000000u; /* longer waits are re-armed on expiry */

struct drvRtcAlarmOwner_t {
    uint32_t owner;
    drvRtcAlarmCB_t cb;
    void *ctx;
    drvRtcAlarmOwner_t *next;
};

struct drvRtcAlarmItem_t {
    drvRtcAlarm_t alarm;
    // Null until the owner registers a callback; owner records are not freed, so a set pointer
    // stays good.
    drvRtcAlarmOwner_t *powner;
    drvRtcAlarmItem_t *next;
};

struct drvRtcContext_t {
    int64_t last_time;
    drvRtcAlarmItem_t *alarms;         /* ascending expiry, equal times in insertion order */
    drvRtcAlarmItem_t *expired_alarms; /* expired, owner not registered */
    drvRtcAlarmOwner_t *owners;
    osiMutex_t *lock;
    // Set under the lock by the calls that change alarms; alarmWork clears it and saves, so the
    // file is written on the work queue and not in the caller.
    bool storenv_needed;
    int64_t last_alarm;
    osiWorkQueue_t *work_queue;
    osiWork_t *work;
    osiTimer_t *timer;
};

drvRtcContext_t gDrvRtcCtx;

/* ---- configuration ---- */

zv_rtc_cfg_t readConfig()
{
    // These defaults stand if the file is absent or of another size: no alarm file, and an RTC
    // ahead of the saved time is believed.
    zv_rtc_cfg_t cfg = {0, 1, 1, 0};
    if (zv_rtc_get_cfg != nullptr) {
        zv_rtc_get_cfg(&cfg);
    } else {
        zv_rtc_cfg_t file;
        if (vfs_sfile_read(DRV_RTC_CFG_FILE, &file, sizeof(file)) == ssize_t(sizeof(file)))
            cfg = file;
    }
    return cfg;
}

/* ---- lists ---- */

void insertSorted(drvRtcAlarmItem_t **head, drvRtcAlarmItem_t *item)
{
    drvRtcAlarmItem_t **p = head;
    while (*p != nullptr && (*p)->alarm.expire_sec <= item->alarm.expire_sec)
        p = &(*p)->next;
    // drvRtcGetWakeupTime reads the list head without the mutex, in a critical section only, so
    // the links of the pending list change inside one too.
    uint32_t critical = osiEnterCritical();
    item->next = *p;
    *p = item;
    osiExitCritical(critical);
}

void append(drvRtcAlarmItem_t **head, drvRtcAlarmItem_t *item)
{
    drvRtcAlarmItem_t **p = head;
    while (*p != nullptr)
        p = &(*p)->next;
    item->next = nullptr;
    *p = item;
}

drvRtcAlarmItem_t *unlink(drvRtcAlarmItem_t **head, drvRtcAlarmItem_t *item)
{
    for (drvRtcAlarmItem_t **p = head; *p != nullptr; p = &(*p)->next) {
        if (*p == item) {
            uint32_t critical = osiEnterCritical();
            *p = item->next;
            osiExitCritical(critical);
            item->next = nullptr;
            return item;
        }
    }
    return nullptr;
}

drvRtcAlarmItem_t *findItem(drvRtcAlarmItem_t *head, uint32_t owner, uint32_t name)
{
    for (drvRtcAlarmItem_t *it = head; it != nullptr; it = it->next) {
        if (it->alarm.owner == owner && it->alarm.name == name)
            return it;
    }
    return nullptr;
}

drvRtcAlarmOwner_t *findOwner(uint32_t owner)
{
    for (drvRtcAlarmOwner_t *o = gDrvRtcCtx.owners; o != nullptr; o = o->next) {
        if (o->owner == owner)
            return o;
    }
    return nullptr;
}

void freeList(drvRtcAlarmItem_t *head)
{
    while (head != nullptr) {
        drvRtcAlarmItem_t *next = head->next;
        free(head);
        head = next;
    }
}

void queueWork()
{
    if (gDrvRtcCtx.work != nullptr)
        osiWorkEnqueue(gDrvRtcCtx.work, gDrvRtcCtx.work_queue);
}

/* ---- the alarm file ---- */

bool encodeAlarmList(pb_ostream_t *stream, const pb_field_t *field, const drvRtcAlarmItem_t *head)
{
    for (const drvRtcAlarmItem_t *it = head; it != nullptr; it = it->next) {
        pbDrvRtcAlarm pb = pbDrvRtcAlarm_init_zero;
        const drvRtcAlarm_t &a = it->alarm;
        pb.owner = a.owner;
        pb.name = a.name;
        pb.type = a.type;
        pb.expire_sec = uint64_t(a.expire_sec);
        memcpy(pb.info, a.info, sizeof(pb.info));
        if (a.type == DRV_RTC_ALARM_WDAY_REPEATED) {
            pb.has_repeated_wday_mask = pb.has_repeated_sec_in_day = pb.has_repeated_timezone = true;
            pb.repeated_wday_mask = a.wday_repeated.wday_mask;
            pb.repeated_sec_in_day = a.wday_repeated.sec_in_day;
            pb.repeated_timezone = a.wday_repeated.timezone;
        }
        // nanopb calls the encoder once for the whole repeated field, so each alarm needs its own
        // tag before its length-prefixed submessage.
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, pbDrvRtcAlarm_fields, &pb))
            return false;
    }
    return true;
}

bool encodeAlarms(pb_ostream_t *stream, const pb_field_t *field, void *const *)
{
    /* Expired-but-undelivered first: they are older. */
    return encodeAlarmList(stream, field, gDrvRtcCtx.expired_alarms) &&
           encodeAlarmList(stream, field, gDrvRtcCtx.alarms);
}

// nanopb calls this once per stored alarm; returning false fails the whole decode. powner stays
// null from calloc. Alarms saved as expired land in the same sorted list, and alarmWork sets them
// aside again if they are still unclaimed.
bool decodeAlarm(pb_istream_t *stream, const pb_field_t *, void **arg)
{
    pbDrvRtcAlarm pb = pbDrvRtcAlarm_init_zero;
    if (!pb_decode(stream, pbDrvRtcAlarm_fields, &pb))
        return false;
    auto *item = static_cast<drvRtcAlarmItem_t *>(calloc(1, sizeof(drvRtcAlarmItem_t)));
    if (item == nullptr)
        return false;
    drvRtcAlarm_t &a = item->alarm;
    a.owner = pb.owner;
    a.name = pb.name;
    a.type = pb.type == DRV_RTC_ALARM_WDAY_REPEATED ? DRV_RTC_ALARM_WDAY_REPEATED : DRV_RTC_ALARM_ONE_TIME;
    a.expire_sec = int64_t(pb.expire_sec);
    memcpy(a.info, pb.info, sizeof(a.info));
    if (a.type == DRV_RTC_ALARM_WDAY_REPEATED) {
        a.wday_repeated.wday_mask = uint8_t(pb.repeated_wday_mask);
        a.wday_repeated.sec_in_day = pb.repeated_sec_in_day;
        a.wday_repeated.timezone = pb.repeated_timezone;
    }
    insertSorted(static_cast<drvRtcAlarmItem_t **>(*arg), item);
    return true;
}

// Encodes twice, first to learn the size and then into a buffer of exactly that size. The lists
// must not change in between: alarmWork calls this with the lock held, drvRtcInit before it queues
// the work.
void saveFile()
{
    pbDrvRtc pb = pbDrvRtc_init_zero;
    pb.last_time = uint64_t(gDrvRtcCtx.last_time);
    pb.alarms.funcs.encode = encodeAlarms;
    size_t size = 0;
    if (!pb_get_encoded_size(&size, pbDrvRtc_fields, &pb)) {
        OSI_LOGE("rtc: alarm file size failed");
        return;
    }
    auto *buf = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    if (buf == nullptr) {
        OSI_LOGE("rtc: no memory for the alarm file (%d)", int(size));
        return;
    }
    pb_ostream_t out = pb_ostream_from_buffer(buf, size);
    bool encoded = pb_encode(&out, pbDrvRtc_fields, &pb);
    ssize_t written = encoded ? vfs_sfile_write(DRV_RTC_ALARM_FILE, buf, out.bytes_written) : -1;
    free(buf);
    if (written != ssize_t(out.bytes_written) || !encoded)
        OSI_LOGE("rtc: alarm file not saved (%d)", int(written));
    else
        OSI_LOGI("rtc: alarm file saved, %d bytes", int(written));
}

/* Decodes the file whole into a list of its own; a damaged file gives
 * nothing at all. */
bool loadFile(int64_t *last_time, drvRtcAlarmItem_t **alarms)
{
    vfs_sfile_init(DRV_RTC_ALARM_FILE);
    ssize_t size = vfs_sfile_size(DRV_RTC_ALARM_FILE);
    if (size <= 0)
        return false;
    auto *buf = static_cast<uint8_t *>(malloc(size_t(size)));
    if (buf == nullptr)
        return false;
    bool ok = vfs_sfile_read(DRV_RTC_ALARM_FILE, buf, size_t(size)) == size;
    drvRtcAlarmItem_t *list = nullptr;
    pbDrvRtc pb = pbDrvRtc_init_zero;
    if (ok) {
        pb.alarms.funcs.decode = decodeAlarm;
        pb.alarms.arg = &list;
        pb_istream_t in = pb_istream_from_buffer(buf, size_t(size));
        ok = pb_decode(&in, pbDrvRtc_fields, &pb);
    }
    free(buf);
    if (!ok) {
        freeList(list);
        OSI_LOGW("rtc: alarm file not decoded");
        return false;
    }
    *last_time = int64_t(pb.last_time);
    *alarms = list;
    return true;
}

/* ---- alarm work ---- */

int64_t ceilSecond(int64_t ms) { return ms >= 0 ? (ms + 999) / 1000 : ms / 1000; }

// last_alarm spares the RTC a rewrite when the earliest expiry has not changed. Expiries before
// 2000 are not written to the RTC; the timer alone covers them.
void programNext(int64_t now_ms)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    if (c.alarms != nullptr) {
        int64_t next = c.alarms->alarm.expire_sec;
        if (next != c.last_alarm) {
            c.last_alarm = next;
            if (next >= kEpoch2000)
                drvRtcHalSetAlarm(next);
        }
        /* Re-armed every time: a wait longer than the timer can hold ends
         * early and comes back here. */
        int64_t wait = next * 1000 - now_ms;
        if (wait < 0)
            wait = 0;
        // A 20-day wait is 1728000000 ms: the timer is set to 1073741824 ms (about 12.4 days),
        // then the work finds this alarm not yet due and arms the remaining 654258176 ms.
        osiTimerStart(c.timer, wait > kMaxTimerMs ? kMaxTimerMs : uint32_t(wait));
    } else if (c.last_alarm != 0) {
        c.last_alarm = 0;
        drvRtcHalUnsetAlarm();
        osiTimerStop(c.timer);
    }
}

// Works in two passes: due alarms first move to a private list, then the callbacks run. A
// repeating alarm put back during the second pass therefore cannot be met again in the same run.
void alarmWork(void *)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    osiMutexLock(c.lock);
    bool save = c.storenv_needed;
    c.storenv_needed = false;
    int64_t now_ms = osiEpochTime();
    // Rounding up lets a timer that fires slightly early still find its alarm due: at 9999 ms now
    // is 10, and an alarm for second 10 goes off.
    int64_t now = ceilSecond(now_ms);
    drvRtcAlarmItem_t *deliver = nullptr;
    while (c.alarms != nullptr && c.alarms->alarm.expire_sec <= now) {
        drvRtcAlarmItem_t *item = unlink(&c.alarms, c.alarms);
        if (item->powner != nullptr) {
            append(&deliver, item);
            save = true;
        } else {
            append(&c.expired_alarms, item);
        }
    }
    while (deliver != nullptr) {
        drvRtcAlarmItem_t *item = deliver;
        deliver = item->next;
        item->next = nullptr;
        if (item->powner->cb != nullptr)
            item->powner->cb(&item->alarm, item->powner->ctx);
        if (item->alarm.type == DRV_RTC_ALARM_WDAY_REPEATED) {
            // now is rounded up and one more second is added, so the occurrence just delivered
            // cannot be chosen again. Missed occurrences are not made up: only one later than now
            // is set.
            item->alarm.expire_sec = drvRtcRepeatNextExpiry(&item->alarm.wday_repeated, now + 1);
            insertSorted(&c.alarms, item);
        } else {
            free(item);
        }
    }
    programNext(now_ms);
    if (save && readConfig().nv_cfg == 1) {
        c.last_time = now;
        saveFile();
    }
    osiMutexUnlock(c.lock);
}

// Only the pending list is searched, so an undelivered expired alarm of the same name neither
// blocks a new one nor is replaced. A true result means the alarm is listed; the file and the RTC
// follow when the work runs.
bool setAlarm(const drvRtcAlarm_t &alarm, bool replace)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    if (c.lock == nullptr)
        return false;
    osiMutexLock(c.lock);
    drvRtcAlarmItem_t *item = findItem(c.alarms, alarm.owner, alarm.name);
    if (item != nullptr && !replace) {
        osiMutexUnlock(c.lock);
        return false;
    }
    // The item leaves the list before its expiry changes, because the sorted order depends on it.
    // Reusing it also means a replacement needs no new memory and cannot lose the old alarm that
    // way.
    if (item != nullptr)
        unlink(&c.alarms, item);
    else
        item = static_cast<drvRtcAlarmItem_t *>(calloc(1, sizeof(drvRtcAlarmItem_t)));
    if (item == nullptr) {
        osiMutexUnlock(c.lock);
        return false;
    }
    uint32_t critical = osiEnterCritical();
    item->alarm = alarm;
    osiExitCritical(critical);
    item->powner = findOwner(alarm.owner);
    insertSorted(&c.alarms, item);
    c.storenv_needed = true;
    osiMutexUnlock(c.lock);
    queueWork();
    return true;
}

drvRtcAlarm_t newAlarm(uint32_t owner, uint32_t name, const void *info, uint32_t info_size)
{
    drvRtcAlarm_t a;
    memset(&a, 0, sizeof(a));
    a.owner = owner;
    a.name = name;
    if (info != nullptr && info_size > 0)
        memcpy(a.info, info, info_size);
    return a;
}

int weekday(int64_t localSec)
{
    // Rounds down for times before 1970 too: second -1 gives day -1, and (-1 + 4) % 7 is 3, a
    // Wednesday. Plain division would give day 0.
    int64_t days = localSec >= 0 ? localSec / kDay : (localSec - kDay + 1) / kDay;
    return int(((days + 4) % 7 + 7) % 7); /* 1970-01-01 was a Thursday */
}

} // namespace

// Works in local seconds and carries the difference back to UTC. Example: t 0 (a Thursday),
// timezone 3600, sec_in_day 1800, mask 0x02 (Monday). Local time is 3600, past 1800, so the first
// candidate is Friday, 88200; three more days reach Monday, 347400, and the result is 347400 -
// 3600 = 343800. A local time equal to sec_in_day counts as past, so the result is later than t.
extern "C" int64_t drvRtcRepeatNextExpiry(const drvRtcAlarmWdayRepeated_t *rep, int64_t t)
{
    int64_t local = t + rep->timezone;
    int64_t s = ((local % kDay) + kDay) % kDay;
    int64_t midnight = local - s;
    int64_t candidate = midnight + rep->sec_in_day + (s < int64_t(rep->sec_in_day) ? 0 : kDay);
    for (int i = 0; i < 7 && (rep->wday_mask & (1u << weekday(candidate))) == 0; i++)
        candidate += kDay;
    return t + (candidate - local);
}

extern "C" void drvRtcInit(void)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    c = drvRtcContext_t();
    zv_rtc_cfg_t cfg = readConfig();
    OSI_LOGI("rtc cfg:%d,%d,%d,%d", cfg.nv_cfg, cfg.rtc_cfg, cfg.nwt_cfg, cfg.tz_cfg);
    if (cfg.nv_cfg == 1) {
        int64_t last = 0;
        drvRtcAlarmItem_t *list = nullptr;
        if (loadFile(&last, &list)) {
            c.last_time = last;
            c.alarms = list;
        }
    }
    // The alarm calls return early while this is null, so they cannot touch the list before the
    // file has been loaded into it.
    c.lock = osiMutexCreate();
    c.work_queue = osiWorkQueueCreate("rtc", 1, 24, 2048);
    c.work = osiWorkCreate(alarmWork, nullptr, nullptr);
    c.timer = osiTimerCreateWork(c.work, c.work_queue);
    drvRtcHalInit();
    if (c.last_time < kEpoch2000 || c.last_time >= kEpoch2100)
        c.last_time = kEpoch2000;
    int64_t rtc = osiEpochSecond();
    // An RTC behind the saved time, or more than a year ahead of it, is doubted. With 1700000000
    // saved, an RTC at 1600000000 is set to the saved time; one at 1740000000 (past the limit of
    // 1731536000) is kept if rtc_cfg is 1 and otherwise set back to 1700000000.
    if (rtc < c.last_time || rtc > c.last_time + kOneYear) {
        OSI_LOGI("update rtc, NV/%u RTC/%u", unsigned(c.last_time), unsigned(rtc));
        if (cfg.rtc_cfg == 1 && rtc >= c.last_time)
            c.last_time = rtc;
        drvRtcHalWriteSecond(c.last_time);
    } else {
        c.last_time = rtc;
        if (cfg.nv_cfg == 1)
            saveFile();
    }
    // In this boot mode the running system time is taken as right and written to the RTC;
    // otherwise the settled time becomes the system time.
    if (osiGetBootMode() == OSI_BOOTMODE_PSM_RESTORE)
        drvRtcUpdateTime();
    else
        osiSetEpochTime(c.last_time * 1000);
    queueWork();
}

extern "C" bool drvRtcSetAlarm(uint32_t owner, uint32_t name, const void *info, uint32_t info_size, int64_t sec,
                               bool replace)
{
    if (info_size > DRV_RTC_ALARM_INFO_SIZE || sec <= osiEpochSecond())
        return false;
    drvRtcAlarm_t a = newAlarm(owner, name, info, info_size);
    a.type = DRV_RTC_ALARM_ONE_TIME;
    a.expire_sec = sec;
    return setAlarm(a, replace);
}

extern "C" bool drvRtcSetRepeatAlarm(uint32_t owner, uint32_t name, const void *info, uint32_t info_size,
                                     uint8_t wday_mask, uint32_t sec_in_day, int32_t timezone, bool replace)
{
    if (info_size > DRV_RTC_ALARM_INFO_SIZE || wday_mask == 0)
        return false;
    drvRtcAlarm_t a = newAlarm(owner, name, info, info_size);
    a.type = DRV_RTC_ALARM_WDAY_REPEATED;
    a.wday_repeated = {wday_mask, sec_in_day, timezone};
    a.expire_sec = drvRtcRepeatNextExpiry(&a.wday_repeated, osiEpochSecond());
    return setAlarm(a, replace);
}

/* Only the alarms of this owner and name go, the undelivered expired ones
 * too: the owner's other alarms, expired or not, are kept. */
extern "C" bool drvRtcRemoveAlarm(uint32_t owner, uint32_t name)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    if (c.lock == nullptr)
        return false;
    bool removed = false;
    osiMutexLock(c.lock);
    for (drvRtcAlarmItem_t **head : {&c.alarms, &c.expired_alarms}) {
        drvRtcAlarmItem_t *item;
        while ((item = findItem(*head, owner, name)) != nullptr) {
            if (head == &c.expired_alarms)
                OSI_LOGI("remove expired_alarm=%4c", int(owner));
            unlink(head, item);
            free(item);
            removed = true;
        }
    }
    if (removed)
        c.storenv_needed = true;
    osiMutexUnlock(c.lock);
    // The removed alarm may have been the earliest, so the RTC and the timer must be programmed
    // again.
    if (removed)
        queueWork();
    return removed;
}

extern "C" bool drvRtcAlarmOwnerSetCB(uint32_t owner, drvRtcAlarmCB_t cb, void *ctx)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    if (c.lock == nullptr)
        return false;
    osiMutexLock(c.lock);
    drvRtcAlarmOwner_t *o = findOwner(owner);
    if (o != nullptr) {
        o->cb = cb;
        o->ctx = ctx;
    } else {
        o = static_cast<drvRtcAlarmOwner_t *>(calloc(1, sizeof(drvRtcAlarmOwner_t)));
        if (o == nullptr) {
            osiMutexUnlock(c.lock);
            return false;
        }
        o->owner = owner;
        o->cb = cb;
        o->ctx = ctx;
        drvRtcAlarmOwner_t **p = &c.owners;
        while (*p != nullptr)
            p = &(*p)->next;
        *p = o;
        for (drvRtcAlarmItem_t *it = c.alarms; it != nullptr; it = it->next) {
            if (it->alarm.owner == owner)
                it->powner = o;
        }
        // Expired alarms go back to the pending list, where their past expiry makes the queued
        // work deliver them. p2 stays put after a removal, as it already refers to the next item;
        // the link is rewritten before insertSorted overwrites it->next.
        for (drvRtcAlarmItem_t **p2 = &c.expired_alarms; *p2 != nullptr;) {
            drvRtcAlarmItem_t *it = *p2;
            if (it->alarm.owner != owner) {
                p2 = &it->next;
                continue;
            }
            *p2 = it->next;
            it->powner = o;
            insertSorted(&c.alarms, it);
        }
    }
    osiMutexUnlock(c.lock);
    queueWork();
    return true;
}

extern "C" uint32_t drvRtcGetAlarmCount(uint32_t owner)
{
    // With a null array drvRtcGetAlarms only counts. Expired alarms still waiting for an owner are
    // not included.
    return drvRtcGetAlarms(owner, nullptr, UINT32_MAX);
}

extern "C" uint32_t drvRtcGetAlarms(uint32_t owner, drvRtcAlarm_t *alarms, uint32_t max_count)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    if (c.lock == nullptr)
        return 0;
    uint32_t n = 0;
    osiMutexLock(c.lock);
    for (drvRtcAlarmItem_t *it = c.alarms; it != nullptr && n < max_count; it = it->next) {
        if (it->alarm.owner != owner)
            continue;
        if (alarms != nullptr)
            alarms[n] = it->alarm;
        n++;
    }
    osiMutexUnlock(c.lock);
    return n;
}

// Carries the system time into the RTC and fits the alarms to it. Repeating alarms not yet due are
// recomputed, as a clock set back can bring an earlier occurrence; those already due are left for
// alarmWork to deliver. One-time alarms keep their UTC expiry.
extern "C" void drvRtcUpdateTime(void)
{
    drvRtcContext_t &c = gDrvRtcCtx;
    if (c.lock == nullptr)
        return;
    osiMutexLock(c.lock);
    // Makes programNext write the RTC alarm again even if the earliest expiry is the same, since
    // the alarm is unset just below.
    c.last_alarm = 0;
    c.storenv_needed = true;
    drvRtcHalUnsetAlarm();
    int64_t now = osiEpochSecond();
    drvRtcHalWriteSecond(now);
    drvRtcAlarmItem_t *repeating = nullptr;
    for (drvRtcAlarmItem_t *it = c.alarms, *next; it != nullptr; it = next) {
        // unlink clears next, so it is saved first. Recomputed alarms wait in a separate list so
        // that the walk does not meet them twice.
        next = it->next;
        if (it->alarm.type == DRV_RTC_ALARM_WDAY_REPEATED && it->alarm.expire_sec > now) {
            unlink(&c.alarms, it);
            it->alarm.expire_sec = drvRtcRepeatNextExpiry(&it->alarm.wday_repeated, now);
            append(&repeating, it);
        }
    }
    while (repeating != nullptr) {
        drvRtcAlarmItem_t *it = repeating;
        repeating = it->next;
        insertSorted(&c.alarms, it);
    }
    osiMutexUnlock(c.lock);
    queueWork();
}

extern "C" void drvRtcHandleAlarm(void) { queueWork(); }

extern "C" int64_t drvRtcGetWakeupTime(void)
{
    // Takes no mutex, so it does not wait behind alarm callbacks or a file write; the critical
    // section keeps the head from being unlinked and freed while it is read.
    uint32_t critical = osiEnterCritical();
    int64_t wake = gDrvRtcCtx.alarms != nullptr ? gDrvRtcCtx.alarms->alarm.expire_sec * 1000 : INT64_MAX;
    osiExitCritical(critical);
    return wake;
}
