/* The module's store as the booted module has it, for tests whose Bluetooth
 * stack keeps bonds: the file systems mounted (the factory one writable, as
 * after production) and the NV folder made. Called inside the firmware run,
 * after the flash was programmed fresh. */
#ifndef BT_TEST_BT_STORE_H
#define BT_TEST_BT_STORE_H

#include <gtest/gtest.h>

#include "fs_mount.h"
#include "nvm.h"
#include "vfs.h"

namespace bttest {

inline void mountStore()
{
    ASSERT_TRUE(fsMountAll());
    ASSERT_EQ(fsRemountFactory(0), 0);
    vfs_mkdir(NVM_RUNNING_DIR, 0);
}

} // namespace bttest

#endif
