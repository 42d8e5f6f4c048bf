/* Defaults of the sanitizer build. The leak checker stops the process's
 * threads with ptrace at exit, which the user-mode emulator that runs the
 * 32-bit programs on some machines does not support (the process hangs); the
 * firmware heap is checked by its own corruption scan instead. */
#if defined(SIM_SANITIZE)
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif
