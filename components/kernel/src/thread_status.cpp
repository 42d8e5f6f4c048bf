// Thread status reports and the thread dump written by the blue screen.

#include "osi_thread.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "osi_mem.h"
#include "osi_panic.h"
#include "osi_trace.h"
#include "task.h"

namespace {

// The dump runs on the blue screen, where the heap may be damaged: its task
// report lives in static memory.
constexpr UBaseType_t kDumpTaskMax = 128;
constexpr size_t kDumpLineSize = 100;

TaskStatus_t gDumpReport[kDumpTaskMax];
// Only the pointers are kept, so the tables handed to the setters below must stay valid until they
// are replaced.
const osiDumpFileOps_t *gDumpFileOps = nullptr;
const osiDumpSettings_t *gDumpSettings = nullptr;

// The kernel counts stack in StackType_t units: with 4-byte units, a mark of 50 becomes 200 bytes.
uint32_t stackBytes(uint32_t words) { return words * sizeof(StackType_t); }

void fillThreadStatus(osiThreadStatus_t *out, const TaskStatus_t &in)
{
    out->handler = reinterpret_cast<osiThread_t *>(in.xHandle);
    // The name is copied as a pointer into the kernel's own task record, not as text, so it must
    // not be used once that task has been deleted.
    out->name = in.pcTaskName;
    out->thread_number = in.xTaskNumber;
    out->state = static_cast<osiThreadState_t>(in.eCurrentState);
    out->curr_priority = in.uxCurrentPriority;
    out->base_priority = in.uxBasePriority;
    out->stack_base = in.pxStackBase;
    out->stack_alloc_size = osiMemAllocSize(in.pxStackBase);
    // The smallest amount of stack that has ever been free since the task started, not what is
    // free now.
    out->stack_min_remained = stackBytes(in.usStackHighWaterMark);
}

// Takes the kernel's report into a heap array; tasks created meanwhile make
// the kernel refuse a short array, so it is retried with room to spare.
UBaseType_t takeTaskReport(TaskStatus_t **report)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        // With 10 tasks the array has room for 14. If five more appear before the report is taken,
        // the kernel returns 0 and the next attempt counts afresh.
        const UBaseType_t room = uxTaskGetNumberOfTasks() + 4;
        auto *array = static_cast<TaskStatus_t *>(osiMalloc(room * sizeof(TaskStatus_t)));
        if (array == nullptr)
            return 0;
        const UBaseType_t count = uxTaskGetSystemState(array, room, nullptr);
        if (count > 0) {
            *report = array;
            // On success the array passes to the caller, who must release it with osiFree. On
            // failure *report is left untouched.
            return count;
        }
        osiFree(array);
    }
    return 0;
}

// ---- the dump file ----

bool dumpFileWanted()
{
    const osiDumpSettings_t *s = gDumpSettings;
    // The settings hold pointers, so each dump reads their current values. A max_count of 0 means
    // no limit. With a limit of 3, a count of 2 still allows a dump, which raises it to 3, and the
    // next one is refused.
    return s != nullptr && *s->save && (*s->max_count == 0 || *s->count < *s->max_count);
}

void *openDumpFile()
{
    void *file = nullptr;
    // gDumpSettings is used without a check, so this may only be called after dumpFileWanted has
    // returned true.
    if (gDumpFileOps != nullptr && gDumpFileOps->open != nullptr)
        file = gDumpFileOps->open(*gDumpSettings->path);
    if (file == nullptr)
        OSI_LOGE("dump file open failed");
    return file;
}

void writeDumpFile(void *file, const void *data, uint32_t size)
{
    // A non-null file can only have come from gDumpFileOps->open, which is why the table itself is
    // not tested again here or in closeDumpFile.
    if (file != nullptr && gDumpFileOps->write != nullptr)
        gDumpFileOps->write(file, data, size);
}

void closeDumpFile(void *file)
{
    if (file != nullptr && gDumpFileOps->close != nullptr)
        gDumpFileOps->close(file);
}

// The file starts with the dump count (2 bytes, little-endian) and the
// blue-screen line.
void writeDumpHeader(void *file)
{
    // A reference into the settings owner's own counter: the increment is what makes the limit in
    // dumpFileWanted take effect. It happens only once the file is open, so a failed open uses up
    // no dump.
    uint16_t &dumps = *gDumpSettings->count;
    dumps++;
    // A count of 0x0102 is written as the bytes 02 01, whatever the byte order of the processor.
    const uint8_t count[2] = {static_cast<uint8_t>(dumps & 0xff), static_cast<uint8_t>(dumps >> 8)};
    writeDumpFile(file, count, sizeof(count));

    char line[kDumpLineSize];
    const int len = snprintf(line, sizeof(line), "blue screen, panic at 0x%08lx\r\n",
                             static_cast<unsigned long>(osiPanicCaller()));
    // snprintf returns the length the full text would have had, so a cut line is limited to the 99
    // characters really in the buffer, without the closing zero.
    if (len > 0)
        writeDumpFile(file, line, static_cast<uint32_t>(len < static_cast<int>(sizeof(line)) ? len : sizeof(line) - 1));
}

void writeDumpTaskLine(void *file, const TaskStatus_t &task)
{
    char line[kDumpLineSize];
    int len = snprintf(line, sizeof(line), "TASK %ld (%s) state/%d prio/%ld/%ld stack/0x%lx/%d/%d",
                       static_cast<long>(task.xTaskNumber), task.pcTaskName != nullptr ? task.pcTaskName : "",
                       static_cast<int>(task.eCurrentState), static_cast<long>(task.uxCurrentPriority),
                       static_cast<long>(task.uxBasePriority),
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(task.pxStackBase)),
                       osiMemAllocSize(task.pxStackBase), static_cast<int>(stackBytes(task.usStackHighWaterMark)));
    if (len < 0)
        return;
    // CR LF always ends the line, even when the text was cut to the buffer.
    if (len > static_cast<int>(sizeof(line)) - 3)
        len = sizeof(line) - 3;
    // After the limit above, len is at most 97, so CR and LF land at 97 and 98 at the latest,
    // inside the 100 bytes. They overwrite the closing zero, so the line goes out by length and
    // not as a string.
    line[len++] = '\r';
    line[len++] = '\n';
    writeDumpFile(file, line, static_cast<uint32_t>(len));
}

// ---- the trace part of the dump ----

void traceTaskState(const TaskStatus_t *task)
{
    OSI_LOGI("TASK %ld (%s) state/%d prio/%ld/%ld stack/0x%lx/%d/%d", static_cast<long>(task->xTaskNumber),
             task->pcTaskName != nullptr ? task->pcTaskName : "", static_cast<int>(task->eCurrentState),
             static_cast<long>(task->uxCurrentPriority), static_cast<long>(task->uxBasePriority),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(task->pxStackBase)),
             osiMemAllocSize(task->pxStackBase), static_cast<int>(stackBytes(task->usStackHighWaterMark)));
}

} // namespace

extern "C" {

// Returns the number of entries filled, or -1 for a null array. With 12 tasks and a count of 8,
// the first 8 of the kernel's report are copied and the rest are left out without notice.
int osiThreadGetAllStatus(osiThreadStatus_t *status, int count)
{
    if (status == nullptr)
        return -1;
    if (count <= 0)
        return 0;

    TaskStatus_t *report = nullptr;
    // If no report could be taken, total is 0 and report stays null, so the loop below does not
    // run and the result is 0.
    const UBaseType_t total = takeTaskReport(&report);
    const int filled = total < static_cast<UBaseType_t>(count) ? static_cast<int>(total) : count;
    for (int n = 0; n < filled; n++)
        fillThreadStatus(&status[n], report[n]);
    osiFree(report);
    return filled;
}

void osiSetDumpFileOps(const osiDumpFileOps_t *ops) { gDumpFileOps = ops; }

void osiSetDumpSettings(const osiDumpSettings_t *settings) { gDumpSettings = settings; }

void osiShowThreadState(void)
{
    // There is no current task until the first one has been created, and then there is nothing to
    // list.
    if (xTaskGetCurrentTaskHandle() == nullptr)
        return;

    void *file = nullptr;
    if (dumpFileWanted()) {
        file = openDumpFile();
        // The header must come first, because it holds the count at the very start of the file.
        if (file != nullptr)
            writeDumpHeader(file);
    }

    if (file != nullptr) {
        // The kernel returns 0 when there are more tasks than the array holds, so beyond 128 tasks
        // the file keeps its header but gets no task lines.
        const UBaseType_t count = uxTaskGetSystemState(gDumpReport, kDumpTaskMax, nullptr);
        for (UBaseType_t n = 0; n < count; n++)
            writeDumpTaskLine(file, gDumpReport[n]);
        closeDumpFile(file);
    }

    // The trace listing works through a callback per task and needs no report array. It runs
    // whether or not a file was wanted or could be opened.
    const UBaseType_t visited = uxTaskCheckSystemState(traceTaskState);
    OSI_LOGI("%lu tasks", static_cast<unsigned long>(visited));
}

} // extern "C"
