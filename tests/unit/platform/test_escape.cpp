// test_escape.cpp - host names as the screen and the log show them: valid
// UTF-8 as it is, every control byte and every byte of no valid sequence
// as \xNN, a backslash doubled so that no name's own text reads as an
// escape.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
    const char *name;
    std::string host, shown;
};
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

const EscapeCase ESCAPE_CASES[] = {
    {"Plain", "Annual Report.docx", "Annual Report.docx"},
    {"Utf8",
     "Gr\xc3\xb6\xc3\x9f"
     "e \xe2\x82\xac \xf0\x9f\x98\x80",
     "Gr\xc3\xb6\xc3\x9f"
     "e \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"Escape", "\x1b]0;title\a\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
    {"LineEndsAndTab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
    {"Delete", "x\x7fy", "x\\x7fy"},
    {"InvalidBytes", "bad\xff\xfe", "bad\\xff\\xfe"},
    {"CutSequence", "a\xc3", "a\\xc3"},
    {"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"ContinuationAlone", "\x80z", "\\x80z"},
    {"Backslash", "a\\x41", "a\\\\x41"},
    {"Empty", "", ""},
};

struct Escape : ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, ShowsNoRawByteButValidText) {
    std::string out = "old";
    dos_escape_host(GetParam().host.c_str(), &out);
    EXPECT_EQ(out, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Names, Escape, ::testing::ValuesIn(ESCAPE_CASES),
                         [](const ::testing::TestParamInfo<EscapeCase> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
