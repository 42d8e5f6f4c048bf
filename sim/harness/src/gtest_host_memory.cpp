/* GoogleTest's bookkeeping stays in host memory when a firmware thread
 * asserts.
 *
 * Test bodies run on firmware threads, whose malloc is the firmware heap in
 * the chip's RAM. Left alone, a failed expectation there would grow the
 * test's result list (and GoogleTest's per-thread reporter and trace stack)
 * inside firmware RAM, which the next power-on clears: the failure would turn
 * into a pass. And GoogleTest takes its own mutex while it records: a
 * firmware-heap allocation under it reaches a preemption point, where the
 * thread can be switched away or told to leave while it holds that mutex.
 *
 * The link (see CMakeLists.txt) routes the three entry points through which a
 * test records a result or a trace to the wrappers below, which run GoogleTest
 * with host allocations. Host allocations never reach a preemption point, so
 * the recording also completes without a switch. */
#include <string>

#include <gtest/gtest.h>

#include "sim_chip.h"

extern "C" {

void __real__ZNK7testing8internal12AssertHelperaSERKNS_7MessageE(const testing::internal::AssertHelper *self,
                                                                 const testing::Message &message);
void __real__ZN7testing11ScopedTrace9PushTraceEPKciNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    testing::ScopedTrace *self, const char *file, int line, std::string message);
void __real__ZN7testing11ScopedTraceD1Ev(testing::ScopedTrace *self);

/* testing::internal::AssertHelper::operator=(const Message &) const: every
 * EXPECT_, ASSERT_, ADD_FAILURE, FAIL, SUCCEED and GTEST_SKIP ends here. */
void __wrap__ZNK7testing8internal12AssertHelperaSERKNS_7MessageE(const testing::internal::AssertHelper *self,
                                                                 const testing::Message &message)
{
    sim::HostAllocScope host;
    __real__ZNK7testing8internal12AssertHelperaSERKNS_7MessageE(self, message);
}

/* testing::ScopedTrace::PushTrace: the message was built on the caller's heap;
 * the trace keeps a host copy, so a thread that leaves without unwinding (a
 * stop) leaves nothing of the firmware heap in GoogleTest's trace stack. */
void __wrap__ZN7testing11ScopedTrace9PushTraceEPKciNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    testing::ScopedTrace *self, const char *file, int line, std::string message)
{
    sim::HostAllocScope host;
    __real__ZN7testing11ScopedTrace9PushTraceEPKciNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
        self, file, line, std::string(message.data(), message.size()));
}

/* testing::ScopedTrace::~ScopedTrace: pops under GoogleTest's mutex. */
void __wrap__ZN7testing11ScopedTraceD1Ev(testing::ScopedTrace *self)
{
    sim::HostAllocScope host;
    __real__ZN7testing11ScopedTraceD1Ev(self);
}

} // extern "C"
