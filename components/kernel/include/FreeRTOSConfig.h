/* Kernel configuration of the application processor. */
#ifndef FREERTOS_CONFIG_H
#define FREERTOS_CONFIG_H

#define configMAX_PRIORITIES 56
#define configTICK_RATE_HZ 50
#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configUSE_TICKLESS_IDLE 1
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 4
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 1
#define configCHECK_FOR_STACK_OVERFLOW 2
#define configUSE_DAEMON_TASK_STARTUP_HOOK 1
#define configUSE_IDLE_HOOK 1
#define configMAX_TASK_NAME_LEN 16
#define configSTACK_DEPTH_TYPE uint16_t
#define configMINIMAL_STACK_SIZE 1022
#define configTIMER_TASK_PRIORITY 40
#define configTIMER_TASK_STACK_DEPTH 1022
/* Pattern of unused stack words, checked at every switch. */
#define tskSTACK_FILL_BYTE 0xa5U

#endif
