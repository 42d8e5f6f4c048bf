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
 * The link (see CMakeLists.txt) routes the entry points through which a test
 * records a result or a trace, or checks for fatal failures, to the wrappers
 * below, which run GoogleTest with host allocations. Host allocations never
 * reach a preemption point, so the recording also completes without a switch. */
#include <string>

#include <gtest/gtest.h>

#include "sim_chip.h"

extern "C" {

void __real__ZNK7testing8internal12AssertHelperaSERKNS_7MessageE(const testing::internal::AssertHelper *self,
                                                                 const testing::Message &message);
void __real__ZN7testing11ScopedTrace9PushTraceEPKciNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    testing::ScopedTrace *self, const char *file, int line, std::string message);
void __real__ZN7testing11ScopedTraceD1Ev(testing::ScopedTrace *self);
void __real__ZN7testing8internal24HasNewFatalFailureHelperC1Ev(testing::internal::HasNewFatalFailureHelper *self);
void __real__ZN7testing8internal24HasNewFatalFailureHelperD1Ev(testing::internal::HasNewFatalFailureHelper *self);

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

/* testing::internal::HasNewFatalFailureHelper, behind ASSERT_NO_FATAL_FAILURE
 * and EXPECT_NO_FATAL_FAILURE: it installs itself as the thread's reporter,
 * and the first time on a thread GoogleTest makes that thread's reporter
 * slot, which it frees when the thread ends. A firmware thread ends off the
 * core, as a host thread: the slot must not be firmware memory. */
void __wrap__ZN7testing8internal24HasNewFatalFailureHelperC1Ev(testing::internal::HasNewFatalFailureHelper *self)
{
    sim::HostAllocScope host;
    __real__ZN7testing8internal24HasNewFatalFailureHelperC1Ev(self);
}

void __wrap__ZN7testing8internal24HasNewFatalFailureHelperD1Ev(testing::internal::HasNewFatalFailureHelper *self)
{
    sim::HostAllocScope host;
    __real__ZN7testing8internal24HasNewFatalFailureHelperD1Ev(self);
}

} // extern "C"
