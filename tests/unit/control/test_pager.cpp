// test_pager.cpp - a long text on a screen of a given size: the key pause
// after each screenful (every line but the last, which the pause takes),
// lines that wrap and tabs counted by the columns they fill, and no pause
// at all where the height is not known or the text fits.
#include "case_name.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::string P = " Press any key to continue...\r" + std::string(34, ' ') + "\n";

struct PagerCase {
    const char *name;
    int rows, cols;
    std::vector<std::string> texts;  // typed one after the other
    std::string want;
};
void PrintTo(const PagerCase &c, std::ostream *os) { *os << c.name; }

std::vector<PagerCase> pager_cases() {
    std::string thirty;
    for (int i = 0; i < 30; i++) thirty += "line " + std::to_string(i) + "\n";
    const std::string x25(25, 'x'), x10(10, 'x');
    return {
        {"HeightUntold", 0, 80, {thirty}, thirty},
        {"FitsAboveThePauseLine", 4, 80, {"a\nb\nc\n"}, "a\nb\nc\n"},
        {"OneLineTooMany", 4, 80, {"a\nb\nc\nd\n"}, "a\nb\nc\n" + P + "d\n"},
        {"EveryScreenfulAlike", 3, 80, {"a\nb\nc\nd\ne\n"}, "a\nb\n" + P + "c\nd\n" + P + "e\n"},
        {"TextsCountOn", 4, 80, {"a\nb\n", "c\nd\n"}, "a\nb\nc\n" + P + "d\n"},
        {"AWrappingLineTakesItsRows", 4, 10, {x25 + "\ny\n"}, x25 + "\n" + P + "y\n"},
        {"ALineAsWideAsTheScreenDoesNotWrap", 3, 10, {x10 + "\ny\n"}, x10 + "\ny\n"},
        {"ATabFillsToItsStop", 3, 10, {"\tabc\ny\n"}, "\tabc\n" + P + "y\n"},
        {"ALineTallerThanTheScreenStillShows", 2, 10, {x25 + "\ny\n"}, x25 + "\n" + P + "y\n"},
        {"AnEndWithoutALineEnd", 3, 80, {"a\nb\nc"}, "a\nb\n" + P + "c"},
    };
}

}  // namespace

struct TypePaged : ::testing::TestWithParam<PagerCase> {
    void TearDown() override { con_test_input(nullptr); }
};

TEST_P(TypePaged, PausesAfterEachScreenful) {
    const PagerCase &c = GetParam();
    con_test_input("");  // each pause returns at the end of input
    CaptureStdout();
    struct text_pager p = {c.rows, c.cols, 0};
    for (const std::string &t : c.texts) type_paged(&p, t.c_str(), 0);
    EXPECT_EQ(GetCapturedStdout(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Dialogue, TypePaged, ::testing::ValuesIn(pager_cases()), CaseName());

// A pause of the caller's own starts a screenful, and each pause takes one
// key: the keys after them are left for the next question.
TEST(Pager, ThePausesTakeOneKeyEach) {
    con_test_input("12z");
    CaptureStdout();
    struct text_pager p = {3, 80, 0};
    type_paged(&p, "a\nb\nc\n", 0);
    pager_pause(&p);
    type_paged(&p, "d\ne\n", 0);
    EXPECT_EQ(GetCapturedStdout(), "a\nb\n" + P + "c\n" + P + "d\ne\n");
    EXPECT_EQ(con_getkey(), 'z');
    con_test_input(nullptr);
}
