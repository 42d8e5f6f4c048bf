/* main() of the unit tests: the host's output is set up before any firmware
 * thread can print, so that stdio's buffers never come from the firmware heap. */
#include <stdio.h>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    static char outBuffer[8192];
    setvbuf(stdout, outBuffer, _IOLBF, sizeof(outBuffer));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
