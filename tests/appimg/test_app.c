/* A small application image for the loader's tests: built on its own for the
 * image's windows (code in flash after the header, data in the RAM window)
 * and packed by tools/appimg/appimg_pack.py. It calls back into the firmware
 * only through its import stubs, which the loader binds by tag, and reports
 * what it saw through its parameter calls. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "appimg_import.h"

IMPORT(osiUpTime)
IMPORT(malloc)
IMPORT(free)
IMPORT(osiThreadCurrent)
IMPORT(osiEnterCritical)
IMPORT(osiExitCritical)

/* Parameter ids of the tests. */
enum {
    PARAM_ENTER_COUNT = 1,  /* times entered (zeroed section) */
    PARAM_MAGIC = 2,        /* a value of the copied data section */
    PARAM_GREETING = 3,     /* 16 bytes the image built in a heap block */
    PARAM_THREAD = 4,       /* the thread that entered */
    PARAM_STORED = 5,       /* what the last set_param stored */
};

static uint32_t enter_count;
static uint32_t stored;
static char *greeting;
static void *enter_thread;
/* The build of the update tests gives the second version its own value. */
#ifndef APP_MAGIC
#define APP_MAGIC 0x5eed1e55
#endif
static uint32_t magic = APP_MAGIC;

static void copy(void *dst, const void *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((volatile char *)dst)[i] = ((const char *)src)[i];
}

void app_enter(void *param)
{
    (void)param;
    uint32_t critical = CALL(osiEnterCritical, uint32_t (*)(void))();
    enter_count++;
    CALL(osiExitCritical, void (*)(uint32_t))(critical);
    enter_thread = CALL(osiThreadCurrent, void *(*)(void))();
    if (greeting == NULL) {
        greeting = CALL(malloc, void *(*)(size_t))(16);
        if (greeting != NULL)
            copy(greeting, "hello, firmware", 16);
    }
    (void)CALL(osiUpTime, int64_t (*)(void))();
}

void app_exit(void)
{
    CALL(free, void (*)(void *))(greeting);
    greeting = NULL;
}

bool app_get_param(uint32_t id, void *value)
{
    switch (id) {
    case PARAM_ENTER_COUNT:
        copy(value, &enter_count, 4);
        return true;
    case PARAM_MAGIC:
        copy(value, &magic, 4);
        return true;
    case PARAM_GREETING:
        if (greeting == NULL)
            return false;
        copy(value, greeting, 16);
        return true;
    case PARAM_THREAD:
        copy(value, &enter_thread, 4);
        return true;
    case PARAM_STORED:
        copy(value, &stored, 4);
        return true;
    default:
        return false;
    }
}

bool app_set_param(uint32_t id, const void *value)
{
    if (id != PARAM_STORED)
        return false;
    copy(&stored, value, 4);
    return true;
}
