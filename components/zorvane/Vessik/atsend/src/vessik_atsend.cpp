/* AT commands from the application image through virtual AT port 1: the
 * port's notification reads each chunk of output into a heap block and
 * queues it; the command run reads the chunks as one stream of lines, so an
 * answer is judged the same however the port cut it into chunks. */
#include "vessik_atsend.h"

#include <stdlib.h>
#include <string.h>

#include "vessik_os.h"
#include "zorv_at.h"
#include "zv_virt_at.h"

namespace {

constexpr uint32_t kChunk = 1024;
constexpr uint32_t kLineMax = 2048; // the longest answer line kept whole
constexpr int32_t kMaxTimeout = 600;
constexpr uint32_t kMsPerSecond = 1000;
constexpr zv_virt_at_port_number_e kPort = ZV_VIRT_AT_PORT_1;

Vessik_MsgQ_t zorv_at_cmd_queue = 0;
Vessik_Mutex_t at_cmd_mutex_ref = 0;
bool virt_port_open_flag = false;

// Output the notification could not keep (the queue was full, or no memory
// for a chunk), counted so that a run that lost part of its answer does not
// report the rest as the whole answer. The notification runs on the AT
// engine's output path and must not wait there for the reader.
uint32_t gLostChunks = 0;

void countLoss()
{
    const uint32_t cs = Vessik_Critical_Enter();
    gLostChunks++;
    Vessik_Critical_Exit(cs);
}

uint32_t lossCount()
{
    const uint32_t cs = Vessik_Critical_Enter();
    const uint32_t n = gLostChunks;
    Vessik_Critical_Exit(cs);
    return n;
}

// A run that timed out left its command running in the engine, which answers
// commands in order: everything up to that command's final result still
// belongs to it. Kept under the command lock; `gOwedSince` is the loss count
// when that command was sent (its final result may be among later losses).
bool gFinalOwed = false;
uint32_t gOwedSince = 0;

// Everything waiting is read, a chunk at a time, so that no part of an
// answer stays behind in the port until its next output.
void virt_at1_notify_cb(uint32_t event, uint32_t size)
{
    if (event != ZV_VIRT_AT_EVENT_DATA_TO_READ)
        return;
    while (size > 0) {
        char *chunk = static_cast<char *>(calloc(1, kChunk + 1));
        if (chunk == nullptr) {
            countLoss();
            return;
        }
        const int n = zv_virt_at_read(kPort, reinterpret_cast<uint8_t *>(chunk), size < kChunk ? size : kChunk);
        if (n <= 0) {
            free(chunk);
            return;
        }
        size = uint32_t(n) < size ? size - uint32_t(n) : 0;
        if (Vessik_MsgQ_Put(zorv_at_cmd_queue, &chunk, sizeof chunk, 0) != 0) {
            free(chunk);
            countLoss();
        }
    }
}

bool setUp()
{
    if (zorv_at_cmd_queue == 0)
        zorv_at_cmd_queue = Vessik_MsgQ_Create(20, sizeof(char *));
    if (zorv_at_cmd_queue == 0)
        return false;
    if (at_cmd_mutex_ref == 0) {
        at_cmd_mutex_ref = Vessik_Mutex_Create();
        if (at_cmd_mutex_ref == 0) {
            Vessik_MsgQ_Delete(zorv_at_cmd_queue);
            zorv_at_cmd_queue = 0;
            return false;
        }
    }
    if (!virt_port_open_flag)
        virt_port_open_flag = zv_virt_at_open(kPort, virt_at1_notify_cb) == 0;
    return virt_port_open_flag;
}

bool startsWith(const char *text, const char *word) { return strncmp(text, word, strlen(word)) == 0; }

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// The run's result for a whole answer line that ends the command, -1 for a
// line that does not. The basic final results come from the engine's own
// table, so a command that ends in CONNECT, NO CARRIER, BUSY, NO ANSWER or
// NO DIALTONE (a dial) is over as surely as one that ends in OK.
int finalResultOf(const char *line)
{
    if (startsWith(line, "+CME ERROR"))
        return VESSIK_AT_RESP_CME_ERROR;
    if (startsWith(line, "+CMS ERROR"))
        return VESSIK_AT_RESP_CMS_ERROR;
    if (startsWith(line, "ERROR"))
        return VESSIK_AT_RESP_ERROR;
    const int code = zorv_at_final_result_of(line);
    if (code < 0)
        return -1;
    // CONNECT: the command did what it was asked (the line stays in the
    // answer, so the caller can tell it from OK).
    return code == ZORV_AT_RES_OK || code == ZORV_AT_RES_CONNECT ? VESSIK_AT_RESP_OK : VESSIK_AT_RESP_ERROR;
}

// The answer to one command, fed with the port's output as it comes: the
// echo of the command is skipped, the rest is split into lines, and the
// lines the caller asked for are written into its buffer ("\r\n" between
// them, one '\n' after the last). A line is judged only once it is whole,
// so a final result or a '>' is recognised wherever the chunks were cut.
class Answer {
public:
    Answer(const char *cmd, const char *include, char *resp, int32_t resp_len, bool promptEnds = true)
        : echo_(cmd), echoEnd_(cmd + strlen(cmd)), include_(include), resp_(resp),
          room_(resp != nullptr && resp_len > 2 ? size_t(resp_len) - 2 : 0), wanted_(resp != nullptr && resp_len > 0),
          promptEnds_(promptEnds)
    {
        // The caller's line end (and an SMS text's terminator) is not echoed
        // as part of the command.
        while (echoEnd_ > echo_ && (isLineEnd(echoEnd_[-1]) || echoEnd_[-1] == 0x1A || echoEnd_[-1] == 0x1B))
            echoEnd_--;
        line_ = static_cast<char *>(malloc(kLineMax + 1));
    }
    ~Answer() { free(line_); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;

    bool ready() const { return line_ != nullptr; }

    // The run's result once a final result or the data prompt came; -1
    // while the answer goes on.
    int feed(const char *text)
    {
        for (const char *p = text; *p != 0 && result_ < 0; p++)
            take(*p);
        // The data prompt is a line of its own that waits for the text to
        // send: it has no line end, and nothing follows it.
        if (promptEnds_ && result_ < 0 && !echoing_ && (lineEquals("> ") || lineEquals(">")))
            result_ = VESSIK_AT_RESP_OK;
        return result_;
    }

    // Lines that did not fit the caller's buffer (the buffer keeps what fit).
    bool cut() const { return cut_; }

    // Ends the text with its '\n' (the buffer was zero-filled).
    void finish()
    {
        if (used_ > 0)
            resp_[used_] = '\n';
    }

private:
    void take(char c)
    {
        if (echoing_) {
            if (echo_ + echoed_ < echoEnd_ && c == echo_[echoed_]) {
                echoed_++;
                if (echo_ + echoed_ == echoEnd_)
                    echoing_ = false;
                return;
            }
            // Not the echo after all: what matched so far is answer text.
            echoing_ = false;
            for (size_t i = 0; i < echoed_; i++)
                take(echo_[i]);
        }
        if (isLineEnd(c))
            return endLine();
        if (length_ < kLineMax)
            line_[length_++] = c;
        else
            overlong_ = true;
    }

    bool lineEquals(const char *word) const { return length_ == strlen(word) && memcmp(line_, word, length_) == 0; }

    void endLine()
    {
        if (length_ == 0)
            return;
        line_[length_] = 0;
        if (overlong_)
            cut_ = true;
        const int final = finalResultOf(line_);
        if (final >= 0)
            result_ = final;
        // Every line but the final OK is answer text.
        if (strcmp(line_, "OK") != 0 && (include_ == nullptr || strstr(line_, include_) != nullptr))
            keep();
        length_ = 0;
        overlong_ = false;
    }

    // Appends the line; what does not fit is cut and remembered.
    void keep()
    {
        if (!wanted_)
            return;
        const char *parts[2] = {used_ > 0 ? "\r\n" : "", line_};
        for (const char *part : parts) {
            const size_t n = strlen(part);
            const size_t fits = n < room_ - used_ ? n : room_ - used_;
            memcpy(resp_ + used_, part, fits);
            used_ += fits;
            if (fits < n)
                cut_ = true;
        }
    }

    const char *echo_;
    const char *echoEnd_;
    size_t echoed_ = 0;
    bool echoing_ = true;
    const char *include_;
    char *resp_;
    size_t room_; // for the text, less its '\n' and the NUL
    bool wanted_;
    bool promptEnds_;
    size_t used_ = 0;
    char *line_ = nullptr;
    size_t length_ = 0;
    bool overlong_ = false;
    bool cut_ = false;
    int result_ = -1;
};

// Reads, and throws away, the output of a command an earlier run gave up on,
// up to its final result. True once it came; false after `wait_ms` without
// it. A data prompt does not end it: the command still waits for its text.
// Silence after a loss since that command was sent gives it up as well, as
// its final result may have been lost: this call still ends in a time-out,
// the next one sends its command.
bool skipOwedAnswer(uint32_t wait_ms)
{
    Answer rest("", nullptr, nullptr, 0, false);
    if (!rest.ready())
        return false;
    for (;;) {
        char *chunk = nullptr;
        if (Vessik_MsgQ_Get(zorv_at_cmd_queue, &chunk, sizeof chunk, wait_ms) != 0) {
            if (lossCount() != gOwedSince)
                gFinalOwed = false;
            return false;
        }
        if (chunk == nullptr)
            return false;
        const int final = rest.feed(chunk);
        free(chunk);
        if (final >= 0) {
            gFinalOwed = false;
            return true;
        }
    }
}

} // namespace

extern "C" {

int Vessik_Atcmd_Send_Sync(uint8_t sim_id, const char *cmd, char *resp, int32_t resp_len, const char *include_str,
                           int32_t time_out)
{
    (void)sim_id;
    if (!setUp())
        return VESSIK_AT_RESP_SYS_ERROR;
    if (cmd == nullptr || cmd[0] == 0)
        return VESSIK_AT_RESP_INVALID_PARAM;
    if (resp != nullptr && resp_len > 0)
        memset(resp, 0, size_t(resp_len));
    if (time_out > kMaxTimeout)
        time_out = kMaxTimeout;
    if (time_out < 0)
        time_out = 0;
    const uint32_t wait_ms = uint32_t(time_out) * kMsPerSecond;
    // The caller's time-out covers the wait for another command to finish,
    // an earlier run's command that timed out included: its late final
    // result must not be taken for this command's.
    if (Vessik_Mutex_Lock(at_cmd_mutex_ref, wait_ms) != 0)
        return VESSIK_AT_RESP_TIME_OUT;
    if (gFinalOwed && !skipOwedAnswer(wait_ms)) {
        Vessik_Mutex_Unlock(at_cmd_mutex_ref);
        return VESSIK_AT_RESP_TIME_OUT;
    }
    Answer answer(cmd, include_str, resp, resp_len);
    if (!answer.ready()) {
        Vessik_Mutex_Unlock(at_cmd_mutex_ref);
        return VESSIK_AT_RESP_SYS_ERROR;
    }
    char *stale = nullptr;
    while (Vessik_MsgQ_Get(zorv_at_cmd_queue, &stale, sizeof stale, 1) == 0)
        free(stale);

    const size_t cmd_len = strlen(cmd);
    const uint32_t lostBefore = lossCount();
    int result = VESSIK_AT_RESP_ERROR;
    if (zv_virt_at_write(kPort, reinterpret_cast<uint8_t *>(const_cast<char *>(cmd)), uint32_t(cmd_len)) !=
        int(cmd_len)) {
        result = VESSIK_AT_RESP_SYS_ERROR; // the port did not take the command
    } else {
        for (;;) {
            char *chunk = nullptr;
            if (Vessik_MsgQ_Get(zorv_at_cmd_queue, &chunk, sizeof chunk, wait_ms) != 0) {
                result = VESSIK_AT_RESP_ERROR;
                gFinalOwed = true;
                gOwedSince = lostBefore;
                break;
            }
            if (chunk == nullptr) {
                result = VESSIK_AT_RESP_SYS_ERROR;
                break;
            }
            const int final = answer.feed(chunk);
            free(chunk);
            if (final >= 0) {
                result = final;
                break;
            }
        }
    }
    // Output lost while the command ran may have been part of its answer.
    const bool lost = lossCount() != lostBefore;
    Vessik_Mutex_Unlock(at_cmd_mutex_ref);
    answer.finish();
    if (lost && result != VESSIK_AT_RESP_SYS_ERROR)
        return VESSIK_AT_RESP_SYS_ERROR;
    // A command that succeeded but whose answer did not fit is not reported
    // as done: the caller would take the part for the whole.
    if (result == VESSIK_AT_RESP_OK && answer.cut())
        result = VESSIK_AT_RESP_INVALID_PARAM;
    return result;
}

} // extern "C"
