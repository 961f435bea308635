// test_time.cpp - the time text and the current time.
#include "case_name.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the text dos_time_text makes of a time_t, and dos_now against the host clock. The text
// tests share this fixture, which sets TZ to UTC before and after each one, because the zone is
// process-wide and a test may change it. Two tables feed text() with times inside and outside the
// years 0 to 9999; those outside must give a placeholder.
struct TimeText : ::testing::Test {
    void SetUp() override { use_tz("UTC"); }
    void TearDown() override { use_tz("UTC"); }
    static void use_tz(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    static std::string text(time_t t) {
        char out[DOS_TIME_TEXT];
        // Non-zero filler, so the terminator checked below must have been written by the call.
        memset(out, 'X', sizeof out);
        dos_time_text(t, out);
        EXPECT_EQ(out[DOS_TIME_TEXT - 1], '\0');
        return std::string(out);
    }
};

namespace {

struct TextCase {
    const char *name;
    time_t t;
    const char *want;
};
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

// Day padded with a zero, year with spaces: year 0 still makes 25 characters.
std::vector<TextCase> text_cases() {
    return {
        {"ADayBelowTen", 778773789, "Mon Sep 05 14:03:09 1994\n"},  // leading zero
        {"TheEpoch", 0, "Thu Jan 01 00:00:00 1970\n"},
        {"BeforeTheEpoch", -1, "Wed Dec 31 23:59:59 1969\n"},
        {"ALeapDay", 951782400, "Tue Feb 29 00:00:00 2000\n"},
        {"ARecentTime", 1700000000, "Tue Nov 14 22:13:20 2023\n"},
        {"TheLastShowable", 253402300799, "Fri Dec 31 23:59:59 9999\n"},
        {"YearZero", -62167219200, "Sat Jan 01 00:00:00    0\n"},
    };
}

}  // namespace

struct TimeTexts : TimeText, ::testing::WithParamInterface<TextCase> {};

TEST_P(TimeTexts, FormatLocalTimeWithEnglishNames) {
    const TextCase &c = GetParam();
    std::string got = text(c.t);
    EXPECT_EQ(got, c.want) << "t=" << (long long)c.t;
    EXPECT_EQ(got.size(), 25u);
}

INSTANTIATE_TEST_SUITE_P(TimeText, TimeTexts, ::testing::ValuesIn(text_cases()), CaseName());

TEST_F(TimeText, HonoursTheTimeZone) {
    // A POSIX TZ offset is added to local time to get UTC, so minus means east: 14:03 becomes
    // 16:03.
    use_tz("XYZ-2");  // two hours east of UTC, no zone files needed
    EXPECT_EQ(text(778773789), "Mon Sep 05 16:03:09 1994\n");
    use_tz("XYZ+15");  // back across midnight into the day before
    EXPECT_EQ(text(778773789), "Sun Sep 04 23:03:09 1994\n");
}

struct UnshowableCase {
    const char *name;
    time_t t;
};
void PrintTo(const UnshowableCase &c, std::ostream *os) { *os << c.name; }

// The first two lie one second beyond either end of the showable range; the extremes have years
// that overflow the int in struct tm.
const UnshowableCase UNSHOWABLE_CASES[] = {
    {"Year10000", 253402300800},
    {"YearMinusOne", -62167219201},
    {"NoLocalTimeAtAll", (time_t)INT64_MAX},
    {"TheSmallest", (time_t)INT64_MIN},
};

struct UnshowableTimes : TimeText, ::testing::WithParamInterface<UnshowableCase> {};

TEST_P(UnshowableTimes, GiveAPlaceholderOfTheSameShape) {
    const time_t t = GetParam().t;
    std::string got = text(t);
    EXPECT_EQ(got, "??? ??? ?? ??:??:?? ????\n") << "t=" << (long long)t;
}

INSTANTIATE_TEST_SUITE_P(TimeText, UnshowableTimes, ::testing::ValuesIn(UNSHOWABLE_CASES),
                         CaseName());

// Bracketed by two clock reads, since the second may turn over between calls.
TEST(Now, IsTheCalendarTime) {
    time_t before = time(nullptr);
    time_t now = dos_now();
    time_t after = time(nullptr);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
