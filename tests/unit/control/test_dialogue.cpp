// test_dialogue.cpp - the console routines: typed texts, one-key choices,
// the key pause and "Are you sure?", fed from scripted input.
#include "case_name.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Drives ask_key, press_any_key, confirm_sure and type_text with scripted keys and compares both
// the result and the exact bytes written to standard output. run_with installs the script,
// captures what the body prints and returns it, while the body hands its result back through a
// captured variable. Tables of cases feed the parameterized suites, and plain tests cover
// sequences of calls. The script stays installed after run_with returns, so the fixture's TearDown
// withdraws it before the next test.
struct Dialogue : ::testing::Test {
    void TearDown() override { con_test_input(nullptr); }
};

// Runs body with the given console input; returns what it wrote.
template <class F> std::string run_with(const char *input, F body) {
    // The script goes in before the body runs and replaces what an earlier call left unread, so
    // calls that are to share one input must sit in the same body.
    con_test_input(input);
    CaptureStdout();
    body();
    return GetCapturedStdout();
}

// The strings are literals, so copies of a case stay valid after the vector that held them is
// gone.
struct KeyCase {
    const char *name;
    const char *allowed;
    const char *input;
    char expect;
    const char *echo;  // what the screen receives
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeyCase; failure messages then show the case name.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

namespace {

std::vector<KeyCase> key_cases() {
    // An echoed key is followed by a backspace, which puts the cursor back on it so that the next
    // key overwrites it. The newline comes only when the question ends: "yn\n" gives y, backspace,
    // n, backspace, newline, and the answer is n. An Enter that is ignored leaves no trace in the
    // echo.
    return {
        {"EnterAlone", "ny", "\n", 'n', "\n"},  // Enter alone: the default
        {"FoldedToLowerCase", "ny", "Y\n", 'y', "y\b\n"},
        {"TheLastKeyCounts", "ny", "yn\n", 'n', "y\bn\b\n"},
        {"EnterAfterAWrongKey", "ny", "x\ny\n", 'y', "x\by\b\n"},  // Enter after x does nothing
        {"BackspaceChangesNothing", "ny", "y\b\n", 'y', "y\b\n"},
        {"BackspaceAfterAWrongKey", "ny", "x\b\nn\n", 'n',
         "x\bn\b\n"},  // ... not even after a wrong key
        {"DelIsBackspace", "ny", "y\x7f\n", 'y', "y\b\n"},
        {"CrIsEnter", "ny", "y\r\n", 'y', "y\b\n"},
        {"PurgeSet", "nyadq", "D\n", 'd', "d\b\n"},
        {"GroupSet", "ihqdrau", "u\n", 'u', "u\b\n"},
        {"TheFirstIsTheDefault", "yn", "\n", 'y', "\n"},
    };
}

}  // namespace

struct AskKey : Dialogue, ::testing::WithParamInterface<KeyCase> {};

TEST_P(AskKey, TakesAKeyOfTheSetOnlyWhenEnterFollows) {
    const KeyCase &c = GetParam();
    char got = 0;
    std::string out = run_with(c.input, [&] { got = ask_key(c.allowed); });
    EXPECT_EQ(got, c.expect) << "input " << testing::PrintToString(c.input);
    EXPECT_EQ(out, c.echo) << "input " << testing::PrintToString(c.input);
}

INSTANTIATE_TEST_SUITE_P(Dialogue, AskKey, ::testing::ValuesIn(key_cases()), CaseName());

namespace {

std::vector<KeyCase> end_key_cases() {
    // No script here ends in an accepted Enter, so the first key of the set is the answer, even
    // for "yn" where that is y. The newline is still written, also when nothing was typed.
    return {
        {"NothingTyped", "ny", "", 'n', "\n"},
        {"YesNeverConfirmed", "ny", "y", 'n', "y\b\n"},     // y was never confirmed
        {"AllNeverConfirmed", "nyadq", "a", 'n', "a\b\n"},  // nor a destructive "all"
        {"NoNeverConfirmed", "yn", "n", 'y', "n\b\n"},
        {"EnterOnAWrongKey", "ny", "x\n", 'n', "x\b\n"},  // Enter on x ignored, then the end
    };
}

}  // namespace

struct AskKeyAtEndOfInput : Dialogue, ::testing::WithParamInterface<KeyCase> {};

TEST_P(AskKeyAtEndOfInput, TakesTheDefaultWhateverWasTyped) {
    const KeyCase &c = GetParam();
    char got = 0;
    std::string out = run_with(c.input, [&] { got = ask_key(c.allowed); });
    EXPECT_EQ(got, c.expect) << "input " << testing::PrintToString(c.input);
    EXPECT_EQ(out, c.echo) << "input " << testing::PrintToString(c.input);
}

INSTANTIATE_TEST_SUITE_P(Dialogue, AskKeyAtEndOfInput, ::testing::ValuesIn(end_key_cases()),
                         CaseName());

TEST_F(Dialogue, AskKeyEchoesNoControlByteButTakesItAsTheChoice) {
    char got = 0;
    // y, then Ctrl-A: the choice is now code 1, outside the set, so the
    // Enters are ignored and the end of input gives the default.
    std::string out = run_with("y\x01\n\n", [&] { got = ask_key("ny"); });
    // Had Ctrl-A been dropped instead of replacing the y, the first Enter would have confirmed y.
    EXPECT_EQ(got, 'n');
    EXPECT_EQ(out, "y\b\n");

    // Escape and Tab are not echoed either, and the y typed after them replaces them as the
    // choice.
    out = run_with("\x1b\ty\n", [&] { got = ask_key("ny"); });
    EXPECT_EQ(got, 'y');
    EXPECT_EQ(out, "y\b\n");
}

TEST_F(Dialogue, AskKeyLeavesTheRestOfTheInputToTheNextQuestion) {
    char first = 0, second = 0, third = 0;
    // All three questions run in one body to read one script: the first takes "y\n", the second
    // the lone Enter and so its default, the third "q\n".
    std::string out = run_with("y\n\nq\n", [&] {
        first = ask_key("ny");
        second = ask_key("ny");
        third = ask_key("nyadq");
    });
    EXPECT_EQ(first, 'y');
    EXPECT_EQ(second, 'n');
    EXPECT_EQ(third, 'q');
    EXPECT_EQ(out, "y\b\n\nq\b\n");
}

// The prompt is 29 characters long; after the carriage return, 34 blanks overwrite it with five to
// spare.
const std::string PRESS = " Press any key to continue...\r" + std::string(34, ' ') + "\n";

TEST_F(Dialogue, PressAnyKeyTakesExactlyOneKeyAndBlanksItsLine) {
    int next = 0;
    std::string out = run_with("ab", [&] {
        press_any_key();
        next = con_getkey();
    });
    EXPECT_EQ(out, PRESS);
    // Reading b next proves that only the a was consumed.
    EXPECT_EQ(next, 'b');

    // Enter is a key like any other: the following Enter is still there.
    out = run_with("\n\n", [&] {
        press_any_key();
        next = con_getkey();
    });
    EXPECT_EQ(out, PRESS);
    // The script's newline arrives from con_getkey as 13, the code of carriage return.
    EXPECT_EQ(next, 13);
}

TEST_F(Dialogue, PressAnyKeyReturnsAtEndOfInput) {
    std::string out = run_with("", [] {
        press_any_key();
        press_any_key();
    });
    // Without a key, each call still writes its prompt and blanks it.
    EXPECT_EQ(out, PRESS + PRESS);
}

namespace {

struct SureCase {
    const char *name;
    const char *input;
    int expect;
    const char *echo;
};
void PrintTo(const SureCase &c, std::ostream *os) { *os << c.name; }

std::vector<SureCase> sure_cases() {
    return {
        {"Yes", "y\n", 1, "y\b\n"},
        {"UpperCaseYes", "Y\n", 1, "y\b\n"},
        {"Enter", "\n", 0, "\n"},
        {"No", "n\n", 0, "n\b\n"},
        {"YesThenNo", "yn\n", 0, "y\bn\b\n"},
        {"YesUnconfirmed", "y", 0, "y\b\n"},
        {"EndOfInput", "", 0, "\n"},
    };
}

}  // namespace

struct ConfirmSure : Dialogue, ::testing::WithParamInterface<SureCase> {};

TEST_P(ConfirmSure, IsYesOnlyForAConfirmedY) {
    const SureCase &c = GetParam();
    const std::string q = " Are you sure? [y/n] (default is [n]) ";
    // Starts at -1, which is neither of the two answers expected, 0 and 1.
    int got = -1;
    std::string out = run_with(c.input, [&] { got = confirm_sure(); });
    EXPECT_EQ(got, c.expect) << "input " << testing::PrintToString(c.input);
    EXPECT_EQ(out, q + c.echo) << "input " << testing::PrintToString(c.input);
}

INSTANTIATE_TEST_SUITE_P(Dialogue, ConfirmSure, ::testing::ValuesIn(sure_cases()), CaseName());

struct TextCase {
    const char *name;
    // A std::string, unlike the other tables' literals, because one text is built at run time and
    // each case must own its copy.
    std::string text;
};
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

std::vector<TextCase> text_cases() {
    return {
        {"Empty", ""},
        {"OneCharacter", "x"},
        {"ThreePauses", "0123456789012345678901234"},  // 25 characters: three pauses
        {"TabBackslashAndBlanks", " a\ttab, a backslash \\ and trailing blanks  \n\n"},
        {"AThousandCharacters", std::string(1000, 'z')},
    };
}

struct TypeText : Dialogue, ::testing::WithParamInterface<TextCase> {};

TEST_P(TypeText, WritesEveryCharacterAsGiven) {
    const std::string &t = GetParam().text;
    // The text passes as a C string, so a case with a NUL inside would be cut short there and fail
    // the comparison.
    std::string out = run_with("", [&] { type_text(t.c_str(), 1); });
    EXPECT_EQ(out, t);
}

INSTANTIATE_TEST_SUITE_P(Dialogue, TypeText, ::testing::ValuesIn(text_cases()), CaseName());

// With 0 as the second argument the output must be the same plain text as with 1 above.
TEST_F(Dialogue, TypeTextWithoutAPause) {
    std::string out = run_with("", [] { type_text("no pause", 0); });
    EXPECT_EQ(out, "no pause");
}

}  // namespace
