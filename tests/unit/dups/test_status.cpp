// test_status.cpp - what the status line shows of a path on a screen of a
// given width: the path in full off a terminal and while it fits, else its
// end after "...".
#include "case_name.h"
#include "dups/dups.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StatusCase {
    const char *name;
    std::string path;
    int width;
    std::string want;
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

std::vector<StatusCase> status_cases() {
    const std::string p65 = "\\" + std::string(64, 'A');
    const std::string p66 = "\\" + std::string(56, 'A') + "\\ABCDEFGH";  // 66
    const std::string p1000 = "\\" + std::string(990, 'B') + "\\DEEP\\DIR";
    return {
        {"Root", "\\", 0, "\\"},
        {"InFullWithoutATerminal", p1000, 0, p1000},
        {"Fits", "\\T\\DEEP\\DIR", 80, "\\T\\DEEP\\DIR"},
        {"JustFits", p65, 80, p65},  // 15 + 65
        {"FromTheBackslashInTheRoom", p66, 80, "...\\ABCDEFGH"},
        {"AThousandCharacters", p1000, 80, "...\\DEEP\\DIR"},
        // room 15, tail "FGH\DEEP\DIR"
        {"ANarrowScreen", "\\ABCDEFGH\\DEEP\\DIR", 30, "...\\DEEP\\DIR"},
        {"NoBackslashInTheRoom", "\\A\\ABCDEFGH.TXT", 25, "...FGH.TXT"},
        {"RoomForOne", "\\ABCDEFGH", 19, "...H"},  // room 4: "..." and one
        {"NarrowerThanTheTextBefore", "\\ABCDEFGH", 10, "...H"},
    };
}

}  // namespace

struct StatusShown : ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusShown, FitsTheScreenKeepingTheEnd) {
    const StatusCase &c = GetParam();
    SCOPED_TRACE(c.path.substr(0, 20) + " at " + std::to_string(c.width));
    std::string out = "left from before";
    status_shown(c.path.c_str(), c.width, &out);
    EXPECT_EQ(out, c.want);
}

INSTANTIATE_TEST_SUITE_P(Status, StatusShown, ::testing::ValuesIn(status_cases()), CaseName());
