/* The checkout a test program was built from, for the project's scripts and
 * tools that a test runs. */
#ifndef SIM_SOURCE_DIR_H
#define SIM_SOURCE_DIR_H

#ifdef __cplusplus
extern "C" {
#endif

/* $FW_SOURCE_DIR where the test run sets it, else the checkout the program
 * was built from. Only this function's own source names that folder: a
 * compile command holding the checkout's path would be hashed apart in every
 * clone, and the compiler cache would miss every test's source. */
const char *simSourceDir(void);

#ifdef __cplusplus
}
#endif

#endif
