// test_status_fill.cpp - the spaces after the status line's path: off a
// terminal the bytes DOS wrote (the fill never takes the 64-character
// field further); on a terminal all of the path before is covered, however
// wide the screen, and the line never passes its edge.
#include "case_name.h"
#include "dups/dups.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct FillCase {
    const char *name;
    size_t len, before;
    int width;
    size_t fill;
};
void PrintTo(const FillCase &c, std::ostream *os) { *os << c.name; }

const size_t NONE = SIZE_MAX;

const FillCase FILL_CASES[] = {
    // off a terminal
    {"FirstFillsTheField", 5, NONE, 0, 59},
    {"FirstOfTheFieldsLength", 64, NONE, 0, 0},
    {"FirstLongerThanTheField", 70, NONE, 0, 0},
    {"LongerThanTheOneBefore", 20, 10, 0, 0},
    {"ShorterWithinTheField", 10, 40, 0, 30},
    {"ShorterAfterOnePastTheField", 10, 100, 0, 54},
    {"PastTheFieldAfterALongerOne", 70, 100, 0, 30},
    // on a terminal
    {"TerminalFirstFillsTheField", 5, NONE, 80, 59},
    {"Columns100CoversAllBefore", 10, 80, 100, 70},
    {"Columns100UpToTheEdge", 80, 85, 100, 5},
    {"Columns200CoversAllBefore", 7, 150, 200, 143},
    {"Columns80AsBeforeWithinTheField", 10, 40, 80, 30},
    {"NarrowedSinceTheLongerOne", 10, 100, 40, 15},
    {"NoRoomLeft", 30, 100, 40, 0},
};

}  // namespace

struct StatusFill : ::testing::TestWithParam<FillCase> {};

TEST_P(StatusFill, CoversWhatTheLineBeforeShowed) {
    const FillCase &c = GetParam();
    EXPECT_EQ(status_fill(c.len, c.before, c.width), c.fill);
}

INSTANTIATE_TEST_SUITE_P(Status, StatusFill, ::testing::ValuesIn(FILL_CASES), CaseName());
