// test_memory.cpp - allocation and the controls that make it fail.
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Checks dos_alloc under the two controls that make it fail: a number of successes still allowed,
// set by dos_alloc_fail_after, and a largest size, set by dos_alloc_max. The calls take no handle,
// so a setting holds for the whole process and would leak into the next test. TearDown therefore
// puts back -1 and 0, the values that switch the controls off.
struct Memory : ::testing::Test {
    void TearDown() override {
        dos_alloc_fail_after(-1);
        dos_alloc_max(0);
    }
};

TEST_F(Memory, BlocksAreUsableWithoutControls) {
    void *a = dos_alloc(51200);
    void *b = dos_alloc(0);  // still a block of its own
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    memset(a, 0x5a, 51200);
    EXPECT_EQ(static_cast<unsigned char *>(a)[51199], 0x5a);
    dos_free(a);
    dos_free(b);
    dos_free(nullptr);
}

TEST_F(Memory, CountOfSuccessesThenFailuresUntilReset) {
    dos_alloc_fail_after(2);
    void *a = dos_alloc(10);
    void *b = dos_alloc(10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    errno = 0;
    EXPECT_EQ(dos_alloc(10), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(dos_alloc(1), nullptr);  // stays failing, freeing does not help
    dos_free(a);
    EXPECT_EQ(dos_alloc(1), nullptr);
    dos_alloc_fail_after(-1);
    void *c = dos_alloc(10);
    EXPECT_NE(c, nullptr);
    dos_free(b);
    dos_free(c);

    // A count of 0 refuses the very first request, unlike -1, which lifts the control.
    dos_alloc_fail_after(0);
    EXPECT_EQ(dos_alloc(1), nullptr);
}

TEST_F(Memory, SizeLimitFailsOnlyLargerRequests) {
    dos_alloc_max(100);
    void *a = dos_alloc(100);
    EXPECT_NE(a, nullptr);
    errno = 0;
    EXPECT_EQ(dos_alloc(101), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    dos_free(a);
    dos_alloc_max(0);
    a = dos_alloc(51200);
    EXPECT_NE(a, nullptr);
    dos_free(a);
}

TEST_F(Memory, RefusedRequestDoesNotUseUpASuccess) {
    // The sort's fall-back ladder asks for a big block, then smaller ones.
    dos_alloc_max(1000);
    // 51200 is over the limit and fails without touching the count; the 1000-byte request then
    // spends the single success, so 10 bytes fail although they fit.
    dos_alloc_fail_after(1);
    EXPECT_EQ(dos_alloc(51200), nullptr);
    void *a = dos_alloc(1000);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(dos_alloc(10), nullptr);
    dos_free(a);
}

}  // namespace
