/* AT commands from the application image through virtual AT port 1: the
 * port's notification reads each chunk of output into a heap block and
 * queues it; the command run collects the chunks until a final result. */
#include "vessik_atsend.h"

#include <stdlib.h>
#include <string.h>

#include "vessik_os.h"
#include "zv_virt_at.h"

namespace {

constexpr uint32_t kChunk = 1024;
constexpr uint32_t kCollect = 2048;
constexpr int32_t kMaxTimeout = 600;
constexpr zv_virt_at_port_number_e kPort = ZV_VIRT_AT_PORT_1;

Vessik_MsgQ_t zorv_at_cmd_queue = 0;
Vessik_Mutex_t at_cmd_mutex_ref = 0;
bool virt_port_open_flag = false;

void virt_at1_notify_cb(uint32_t event, uint32_t size)
{
    if (event != ZV_VIRT_AT_EVENT_DATA_TO_READ)
        return;
    char *chunk = static_cast<char *>(calloc(1, kChunk + 1));
    if (chunk == nullptr)
        return;
    zv_virt_at_read(kPort, reinterpret_cast<uint8_t *>(chunk), size < kChunk ? size : kChunk);
    if (Vessik_MsgQ_Put(zorv_at_cmd_queue, &chunk, sizeof chunk, 0) != 0)
        free(chunk);
}

bool afterCrLf(const char *chunk, const char *word)
{
    const size_t n = strlen(word);
    for (const char *p = strstr(chunk, "\r\n"); p != nullptr; p = strstr(p + 1, "\r\n")) {
        if (strncmp(p + 2, word, n) == 0)
            return true;
    }
    return false;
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

void append(char *collect, size_t &used, const char *text)
{
    for (const char *p = text; *p != 0 && used < kCollect - 1; p++)
        collect[used++] = *p;
    collect[used] = 0;
}

void copyOut(const char *collected, char *resp, int32_t resp_len)
{
    while (*collected == '\r' || *collected == '\n')
        collected++;
    size_t n = strlen(collected);
    while (n > 0 && (collected[n - 1] == '\r' || collected[n - 1] == '\n'))
        n--;
    const size_t room = size_t(resp_len) - 2; // the LF and the NUL
    if (n > room)
        n = room;
    memcpy(resp, collected, n);
    resp[n] = '\n';
    resp[n + 1] = 0;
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
    if (Vessik_Mutex_Lock(at_cmd_mutex_ref, uint32_t(time_out)) != 0)
        return VESSIK_AT_RESP_TIME_OUT;
    char *collect = static_cast<char *>(calloc(1, kCollect));
    if (collect == nullptr) {
        Vessik_Mutex_Unlock(at_cmd_mutex_ref);
        return VESSIK_AT_RESP_SYS_ERROR;
    }
    char *stale = nullptr;
    while (Vessik_MsgQ_Get(zorv_at_cmd_queue, &stale, sizeof stale, 1) == 0)
        free(stale);

    const size_t cmd_len = strlen(cmd);
    zv_virt_at_write(kPort, reinterpret_cast<uint8_t *>(const_cast<char *>(cmd)), uint32_t(cmd_len));
    size_t used = 0;
    int result = VESSIK_AT_RESP_ERROR;
    for (;;) {
        char *chunk = nullptr;
        if (Vessik_MsgQ_Get(zorv_at_cmd_queue, &chunk, sizeof chunk, uint32_t(time_out) * 1000) != 0) {
            result = VESSIK_AT_RESP_ERROR;
            break;
        }
        if (chunk == nullptr) {
            result = VESSIK_AT_RESP_SYS_ERROR;
            break;
        }
        if (cmd_len > 1 && strncmp(chunk, cmd, cmd_len - 1) == 0) {
            free(chunk); // the echo
            continue;
        }
        if (afterCrLf(chunk, "OK")) {
            free(chunk);
            result = VESSIK_AT_RESP_OK;
            break;
        }
        if (include_str == nullptr || strstr(chunk, include_str) != nullptr) {
            append(collect, used, chunk);
            append(collect, used, "\n");
        }
        int final = -1;
        if (strchr(chunk, '>') != nullptr)
            final = VESSIK_AT_RESP_OK;
        else if (afterCrLf(chunk, "+CME ERROR"))
            final = VESSIK_AT_RESP_CME_ERROR;
        else if (afterCrLf(chunk, "+CMS ERROR"))
            final = VESSIK_AT_RESP_CMS_ERROR;
        else if (afterCrLf(chunk, "ERROR"))
            final = VESSIK_AT_RESP_ERROR;
        free(chunk);
        if (final >= 0) {
            result = final;
            break;
        }
    }
    Vessik_Mutex_Unlock(at_cmd_mutex_ref);
    if (resp != nullptr && resp_len > 2 && used > 0)
        copyOut(collect, resp, resp_len);
    free(collect);
    return result;
}

} // extern "C"
