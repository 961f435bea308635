// test_console.cpp - console output, keys and typed answers.
#include "case_name.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/console/console.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- output ------------------------------------------------------------

std::string file_text(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        s.append(buf, (size_t)n);
        off += n;
    }
    return s;
}

// Runs body with standard output and the error stream going to files.
struct Captured {
    std::string out, err;
};
template <class F> Captured capture(F body) {
    fflush(stdout);
    fflush(stderr);
    FILE *o = tmpfile(), *e = tmpfile();
    int s1 = dup(1), s2 = dup(2);
    dup2(fileno(o), 1);
    dup2(fileno(e), 2);
    body(fileno(o));
    dup2(s1, 1);
    dup2(s2, 2);
    close(s1);
    close(s2);
    Captured c{file_text(fileno(o)), file_text(fileno(e))};
    fclose(o);
    fclose(e);
    return c;
}

TEST(ConsoleOutput, GoesOutAtOnceToEachStream) {
    Captured c = capture([](int out_fd) {
        con_putc('A');
        EXPECT_EQ(file_text(out_fd), "A");  // written, not held in a buffer
        con_puts(" b\n");
        con_printf("%d-%s|%5.1f", 42, "x", 2.5);
        con_eprintf("err %s\n", "e");
        con_puts("");
        con_putc('\xe9');
        con_clear_screen();  // no terminal: nothing
        con_cursor(0);
        con_cursor(1);
    });
    EXPECT_EQ(c.out, "A b\n42-x|  2.5\xe9");
    EXPECT_EQ(c.err, "err e\n");
}

TEST(ConsoleOutput, LongFormattedTextsAreNotCut) {
    std::string big(100000, 'q');
    Captured c = capture([&](int) {
        con_printf("<%s>", big.c_str());
        con_eprintf("%s!", big.c_str());
    });
    EXPECT_EQ(c.out, "<" + big + ">");
    EXPECT_EQ(c.err, big + "!");
}

// The plain formatter, with the text snprintf makes of the same call, or
// "<refused>" where it leaves the format to snprintf.
__attribute__((format(printf, 2, 3))) std::pair<std::string, std::string>
plain_and_libc(size_t size, const char *fmt, ...) {
    std::vector<char> a(size + 1), b(4096);
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = con_plain_format(a.data(), size, fmt, ap);
    vsnprintf(b.data(), b.size(), fmt, again);
    va_end(again);
    va_end(ap);
    return {n < 0 ? "<refused>" : std::string(a.data(), (size_t)n), b.data()};
}

// A format and its arguments, given to both formatters when the test runs.
struct FormatCase {
    const char *name;
    std::pair<std::string, std::string> (*run)();
    bool plain;
};
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

const FormatCase FORMAT_CASES[] = {
    {"AListedCopy", [] { return plain_and_libc(64, " [%d] %s\n", 7, "C:\\A\\B.TXT"); }, true},
    {"ASize",
     [] {
         return plain_and_libc(64, "      %" PRId64 " bytes.  Last modified %s",
                               (int64_t)1234567890123, "x");
     },
     true},
    {"IntegersAtTheirLimits",
     [] { return plain_and_libc(64, "%d %d %u %ld %lu", INT_MIN, 0, UINT_MAX, LONG_MAX, 0ul); },
     true},
    {"LongLongsACharAndAPercent",
     [] {
         const int64_t big = INT64_MIN;
         return plain_and_libc(64, "%lld|%llu|%c|%%|%s", (long long)big, ULLONG_MAX, 'q', "");
     },
     true},
    {"NoConversion", [] { return plain_and_libc(64, "no conversion at all"); }, true},
    {"AWidth", [] { return plain_and_libc(64, "%5d", 3); }, false},
    {"AFlag", [] { return plain_and_libc(64, "%-s.", "a"); }, false},
    {"APrecision", [] { return plain_and_libc(64, "%.2s", "abc"); }, false},
    {"Hexadecimal", [] { return plain_and_libc(64, "%x", 255); }, false},
    {"AWideChar", [] { return plain_and_libc(64, "%lc", (wint_t)'a'); }, false},
};

struct PlainFormat : ::testing::TestWithParam<FormatCase> {};

TEST_P(PlainFormat, AsTheLibraryDoes) {
    const FormatCase &c = GetParam();
    std::pair<std::string, std::string> got = c.run();
    if (c.plain)
        EXPECT_EQ(got.first, got.second);
    else
        EXPECT_EQ(got.first, "<refused>") << got.second;
}

INSTANTIATE_TEST_SUITE_P(ConsoleOutput, PlainFormat, ::testing::ValuesIn(FORMAT_CASES), CaseName());

// A text that does not fit with its terminator is left to snprintf.
TEST(ConsoleOutput, PlainFormatRefusesWhatDoesNotFit) {
    EXPECT_EQ(plain_and_libc(6, "%s", "123456").first, "<refused>");
    EXPECT_EQ(plain_and_libc(6, "%d", 123456).first, "<refused>");
    EXPECT_EQ(plain_and_libc(7, "%s", "123456").first, "123456");
}

TEST(ConsoleOutput, KeepsTheCallersErrno) {
    // dos_perror's text is built from errno around its output calls
    Captured c = capture([](int) {
        errno = ENOENT;
        con_printf("%s", std::string(2000, 'x').c_str());
        con_eprintf("a");
        con_clear_screen();
        EXPECT_EQ(errno, ENOENT);
    });
    EXPECT_EQ(c.out.size(), 2000u);
}

// ---- keys and answers from a text ------------------------------------------

// Runs steps on the input: "k:<code>" a key, "w:<word>" a word (a buffer of
// 16 bytes; "w:!" a refused word), "n:<value>" a number.
void run_script(const char *input, const std::vector<std::string> &steps) {
    con_test_input(input);
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string &s = steps[i];
        std::string got;
        if (s[0] == 'k') {
            got = std::to_string(con_getkey());
        } else if (s[0] == 'n') {
            got = std::to_string(con_read_number());
        } else {
            char buf[16];
            memset(buf, 'Z', sizeof buf);
            errno = 0;
            int n = con_read_word(buf, sizeof buf);
            if (n < 0) {
                EXPECT_EQ(errno, ENAMETOOLONG);
                EXPECT_STREQ(buf, "");
                got = "!";
            } else {
                EXPECT_EQ((size_t)n, strlen(buf));
                got = buf;
            }
        }
        EXPECT_EQ(got, s.substr(2)) << "input \"" << input << "\", step " << i;
    }
    con_test_input(nullptr);
}

std::string k(int code) { return "k:" + std::to_string(code); }
const std::string KEOF = k(CON_EOF);

namespace {

struct KeyCase {
    const char *name;
    const char *input;
    std::vector<std::string> steps;
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

std::vector<KeyCase> key_cases() {
    return {
        {"ALetterAndALineEnd", "d\n", {k('d'), k(13), KEOF, KEOF}},
        {"CrLfIsOneEnter", "\r\n", {k(13), KEOF}},
        {"CrAlone", "\r", {k(13), KEOF}},
        {"CrsAndLineFeeds", "\r\r\n\n", {k(13), k(13), k(13), KEOF}},
        {"LineFeedThenCr", "\n\r", {k(13), k(13), KEOF}},
        {"BackspaceAndDel", "a\bb\x7f", {k('a'), k(8), k('b'), k(8), KEOF}},
        {"LettersABlankAndATab", "Yq \t", {k('Y'), k('q'), k(' '), k('\t'), KEOF}},
        {"NoSequencesOffATerminal", "\x1b[A", {k(27), k('['), k('A'), KEOF}},
        {"AByteAbove127", "\xe9", {k(0xe9), KEOF}},
        {"NoInput", "", {KEOF, KEOF}},
    };
}

}  // namespace

struct ConsoleKeys : ::testing::TestWithParam<KeyCase> {};

TEST_P(ConsoleKeys, EachByteIsAKeyAndALineEndIsEnter) {
    const KeyCase &c = GetParam();
    run_script(c.input, c.steps);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleKeys, ::testing::ValuesIn(key_cases()), CaseName());

namespace {

struct AnswerCase {
    const char *name;
    const char *input;
    std::vector<std::string> steps;
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

std::vector<AnswerCase> answer_cases() {
    return {
        {"WhiteSpaceAndLineEnds", "  \n\t\r\n hello  world\n", {"w:hello", "w:world", "w:", "w:"}},
        {"AListThenANumber", "1, 3\n", {"w:1,", "n:3", k(13), KEOF}},
        {"NoNumberLeavesTheWord",
         "abc 5",
         {"n:0", "n:0", "w:abc", "n:5"}},  // no number: the word stays
        {"Signs", "-5 +7 -0", {"n:-5", "n:7", "n:0", "w:"}},
        {"PastSixteenBits", "40000 2", {"n:40000", "n:2"}},            // any copy's number
        {"TooLargeForThirtyTwoBits", "4294967296 2", {"n:0", "n:2"}},  // 0, digits taken
        {"TheThirtyTwoBitLimits",
         "-2147483648 2147483647 2147483648 -2147483649",
         {"n:-2147483648", "n:2147483647", "n:0", "n:0", "n:0"}},
        {"FarTooLarge", "99999999999999999999 6", {"n:0", "n:6"}},
        {"ALoneSign", "- 4", {"n:0", "w:-", "n:4"}},  // a lone sign is not taken
        {"APlusAlone", "+", {"n:0", "w:+"}},
        {"ASignBeforeALetter", "-x", {"n:0", "w:-x"}},
        {"DigitsThenLetters", "12ab", {"n:12", "w:ab"}},
        {"NoInput", "", {"n:0", "w:", "n:0", KEOF}},
        {"BlanksOnly", "   ", {"w:", "n:0"}},
        {"WhatFollowsStays", "7 x", {"n:7", k(' '), k('x')}},  // what follows stays in the input
        {"AListThenKeys", "2,3\nd", {"w:2,3", k(13), k('d')}},
        {"KeysThenANumber", "d\n 5\n", {k('d'), k(13), "n:5", k(13), KEOF}},
        {"CrLfThenANumber", "\r\n9", {k(13), "n:9"}},
        {"CrThenAWord", "\r", {k(13), "w:"}},
        {"FifteenFitInSixteen",
         "abcdefghijklmno p",
         {"w:abcdefghijklmno", "w:p"}},                          // 15 fits in 16
        {"SixteenDoNot", "abcdefghijklmnop q", {"w:!", "w:q"}},  // 16 does not
        {"FarTooLong", "abcdefghijklmnopqrstuvwxyz", {"w:!", "w:", KEOF}},
    };
}

}  // namespace

struct ConsoleAnswers : ::testing::TestWithParam<AnswerCase> {};

TEST_P(ConsoleAnswers, WordsAndNumbers) {
    const AnswerCase &c = GetParam();
    run_script(c.input, c.steps);
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleAnswers, ::testing::ValuesIn(answer_cases()), CaseName());

TEST(ConsoleAnswers, AWordTooLongForABufferOfOneOrNoByteIsTakenWhole) {
    char buf[1] = {'Z'};
    con_test_input("a");
    EXPECT_EQ(con_read_word(buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], '\0');
    con_test_input("");
    buf[0] = 'Z';
    EXPECT_EQ(con_read_word(buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '\0');
    con_test_input("ab c");
    EXPECT_EQ(con_read_word(buf, 0), -1);  // no room at all: still taken
    EXPECT_EQ(con_getkey(), ' ');
    con_test_input(nullptr);
}

TEST(ConsoleAnswers, InputLongerThanTheReadersBuffer) {
    // a sign at the very end of a buffer load, its digits in the next one
    std::string text(4095, ' ');
    text += "-5 ";
    text += std::string(10000, 'w') + " 42 " + std::string(5000, 'v');
    con_test_input(text.c_str());
    char buf[256];
    EXPECT_EQ(con_read_number(), -5);
    EXPECT_EQ(con_read_word(buf, sizeof buf), -1);
    EXPECT_EQ(con_read_number(), 42);
    std::vector<char> whole(6000);
    EXPECT_EQ(con_read_word(whole.data(), whole.size()), 5000);
    EXPECT_EQ(std::string(whole.data()), std::string(5000, 'v'));
    EXPECT_EQ(con_getkey(), CON_EOF);
    con_test_input(nullptr);
}

TEST(ConsoleAnswers, TestTextIsCopied) {
    std::string *s = new std::string("x 12");
    con_test_input(s->c_str());
    delete s;
    EXPECT_EQ(con_getkey(), 'x');
    EXPECT_EQ(con_read_number(), 12);
    con_test_input(nullptr);
}

// ---- keys and answers from the real standard input ---------------------------

struct StdinFrom {
    int saved;
    explicit StdinFrom(int fd) : saved(dup(0)) {
        if (fd >= 0) {
            dup2(fd, 0);
            close(fd);
        } else {
            close(0);
        }
        con_test_input(nullptr);
    }
    ~StdinFrom() {
        dup2(saved, 0);
        close(saved);
        con_test_input(nullptr);
    }
};

TEST(StandardInput, KeysAndAnswersShareOneStream) {
    std::string text = "d\n2,3 7\n" + std::string(5000, 'w') + " -12\nrest";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], text.data(), text.size()), (ssize_t)text.size());
    close(p[1]);
    StdinFrom in(p[0]);
    char buf[64];
    EXPECT_EQ(con_getkey(), 'd');
    EXPECT_EQ(con_getkey(), 13);
    EXPECT_EQ(con_read_word(buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "2,3");
    EXPECT_EQ(con_read_number(), 7);
    EXPECT_EQ(con_getkey(), 13);
    EXPECT_EQ(con_read_word(buf, sizeof buf), -1);
    EXPECT_EQ(con_read_number(), -12);
    EXPECT_EQ(con_read_word(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "rest");
    EXPECT_EQ(con_getkey(), CON_EOF);
    EXPECT_EQ(con_read_word(buf, sizeof buf), 0);
    EXPECT_EQ(con_read_number(), 0);
}

// Off a terminal every byte is a key, for the key pause too: a NUL byte
// of a script is one key there, and the byte after it the next key.
TEST(StandardInput, AWholeKeyOffATerminalIsOneByte) {
    std::string text("\0Qx", 3);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], text.data(), text.size()), (ssize_t)text.size());
    close(p[1]);
    StdinFrom in(p[0]);
    EXPECT_EQ(con_getkey_whole(), 0);
    EXPECT_EQ(con_getkey_whole(), 'Q');
    EXPECT_EQ(con_getkey(), 'x');
    EXPECT_EQ(con_getkey_whole(), CON_EOF);
}

// Off a terminal no answer is ever refused as more than one word: the
// stream is shared as it always was.
TEST(StandardInput, NoAnswerIsRefusedOffATerminal) {
    con_test_input("1 2\nNew Name.txt\n");
    char buf[16];
    EXPECT_EQ(con_read_number(), 1);
    EXPECT_EQ(con_answer_refused(), 0);
    EXPECT_EQ(con_read_number(), 2);
    EXPECT_EQ(con_read_word(buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "New");
    EXPECT_EQ(con_answer_refused(), 0);
    EXPECT_EQ(con_read_word(buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "Name.txt");
    con_test_input(nullptr);
}

TEST(StandardInput, ClosedInputIsTheEnd) {
    StdinFrom in(-1);
    char buf[8] = "old";
    EXPECT_EQ(con_getkey(), CON_EOF);
    EXPECT_EQ(con_read_word(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(con_read_number(), 0);
}

// ---- a terminal --------------------------------------------------------------

struct Terminal : ::testing::Test {
    int master = -1, slave = -1, saved0 = -1;
    void SetUp() override {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFL, O_NONBLOCK);
        saved0 = dup(0);
        dup2(slave, 0);
        con_test_input(nullptr);
    }
    void TearDown() override {
        dup2(saved0, 0);
        close(saved0);
        close(master);
        close(slave);
        con_test_input(nullptr);
    }
    // Bytes as the terminal sends them for the keys typed.
    void type(const std::string &s) {
        ASSERT_EQ(write(master, s.data(), s.size()), (ssize_t)s.size());
        drain();
    }
    // What the program wrote to the terminal (and its echo) so far.
    std::string drain() {
        std::string s;
        char buf[4096];
        struct pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 20) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, (size_t)n);
        }
        return s;
    }
    // Ordinary bytes, not the line editor's erase or end of line.
    void verbatim() {
        struct termios t;
        tcgetattr(slave, &t);
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        tcsetattr(slave, TCSANOW, &t);
    }
};

struct ScanCase {
    const char *seq;
    int scan;
};
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.seq; }

const ScanCase SCAN_CASES[] = {
    {"[A", 72},   {"OA", 72},   {"[B", 80},   {"OB", 80},   {"[D", 75},   {"OD", 75},
    {"[C", 77},   {"OC", 77},   {"[H", 71},   {"OH", 71},   {"[1~", 71},  {"[7~", 71},
    {"[F", 79},   {"OF", 79},   {"[4~", 79},  {"[8~", 79},  {"[5~", 73},  {"[6~", 81},
    {"[2~", 82},  {"[3~", 83},  {"OP", 59},   {"OQ", 60},   {"OR", 61},   {"OS", 62},
    {"[11~", 59}, {"[12~", 60}, {"[13~", 61}, {"[14~", 62}, {"[15~", 63}, {"[17~", 64},
    {"[18~", 65}, {"[19~", 66}, {"[20~", 67}, {"[21~", 68}, {"[[A", 59},  {"[[E", 63},
};

// A key's test name: its name, then its sequence spelt out ("Up_CsiA").
std::string scan_case_name(const ScanCase &c) {
    static const struct {
        int scan;
        const char *name;
    } keys[] = {{72, "Up"},  {80, "Down"}, {75, "Left"}, {77, "Right"}, {71, "Home"},
                {79, "End"}, {73, "PgUp"}, {81, "PgDn"}, {82, "Ins"},   {83, "Del"}};
    std::string n;
    for (const auto &k : keys)
        if (k.scan == c.scan) n = k.name;
    if (n.empty()) n = "F" + std::to_string(c.scan - 58);
    n += "_";
    for (const char *q = c.seq; *q; q++) {
        if (*q == '[')
            n += "Csi";
        else if (*q == 'O' && q == c.seq)
            n += "Ss3";
        else if (*q == '~')
            n += "Tilde";
        else
            n += *q;
    }
    return n;
}

struct TerminalKey : Terminal, ::testing::WithParamInterface<ScanCase> {};

TEST_P(TerminalKey, CursorAndFunctionKeysGiveZeroAndTheScanCode) {
    const ScanCase &c = GetParam();
    type(std::string("\x1b") + c.seq);
    EXPECT_EQ(con_getkey(), 0) << c.seq;
    EXPECT_EQ(con_getkey(), c.scan) << c.seq;
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalKey, ::testing::ValuesIn(SCAN_CASES),
                         [](const ::testing::TestParamInfo<ScanCase> &p) {
                             return scan_case_name(p.param);
                         });

TEST_F(Terminal, EscapeAloneAndUnknownSequences) {
    type("\x1b");
    EXPECT_EQ(con_getkey(), 27);
    type("\x1bx");
    EXPECT_EQ(con_getkey(), 27);  // the x is a key of its own
    EXPECT_EQ(con_getkey(), 'x');
    type("\x1b[1;5A\x1b[99~\x1b[200000000~\x1bOZq");  // swallowed whole, read on
    EXPECT_EQ(con_getkey(), 'q');
    type("\x1b[A");
    EXPECT_EQ(con_getkey(), 0);
    type("k");  // the scan code comes first, from the key before
    EXPECT_EQ(con_getkey(), 72);
    EXPECT_EQ(con_getkey(), 'k');
}

TEST_F(Terminal, EnterBackspaceAndOrdinaryKeys) {
    verbatim();
    type("\r\n\x7f\by\xe9");
    const int want[] = {13, 13, 8, 8, 'y', 0xe9};
    for (int w : want) EXPECT_EQ(con_getkey(), w);
}

TEST_F(Terminal, ModeIsPutBackAfterEveryKey) {
    struct termios before, after;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    type("a");
    EXPECT_EQ(con_getkey(), 'a');
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// At a terminal an answer is the whole typed line: the line is used up
// with its word, so nothing on it answers a later question, and neither
// its line end answers the next key.
TEST_F(Terminal, AnAnswerIsTheWholeLine) {
    char buf[32];
    type("  2,3  \n");
    EXPECT_EQ(con_read_word(buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "2,3");
    EXPECT_EQ(con_answer_refused(), 0);
    type("y");  // the line end above must not answer the next question
    EXPECT_EQ(con_getkey(), 'y');
    type("7x\n");  // the leading integer of the word; the x goes with it
    EXPECT_EQ(con_read_number(), 7);
    type("\n\n last \n");  // empty lines answer nothing
    EXPECT_EQ(con_read_word(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "last");
    type("abc\n");  // one word, no number: 0, and nothing of it stays
    EXPECT_EQ(con_read_number(), 0);
    EXPECT_EQ(con_answer_refused(), 0);
    type("-12\n");
    EXPECT_EQ(con_read_number(), -12);
    type("40000\n");  // any copy's number
    EXPECT_EQ(con_read_number(), 40000);
    type("4294967296\n");  // past 32 bits: 0
    EXPECT_EQ(con_read_number(), 0);
}

// A line of more than one word is refused as a whole, and the next
// question waits for a line of its own.
TEST_F(Terminal, ALineOfMoreThanOneWordIsRefused) {
    char buf[32] = "old";
    type("2,3 9\n");
    errno = 0;
    EXPECT_EQ(con_read_word(buf, sizeof buf), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(con_answer_refused(), 1);
    type("4\n");  // the 9 answers nothing
    EXPECT_EQ(con_read_number(), 4);
    EXPECT_EQ(con_answer_refused(), 0);
    type("1\t2\n");
    EXPECT_EQ(con_read_number(), 0);
    EXPECT_EQ(con_answer_refused(), 1);
    type("New Name.txt\n");
    EXPECT_EQ(con_read_word(buf, sizeof buf), -1);
    EXPECT_EQ(con_answer_refused(), 1);
    type("NAME.TXT\n");
    EXPECT_EQ(con_read_word(buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "NAME.TXT");
    EXPECT_EQ(con_answer_refused(), 0);
    // one word too long for its room: too long, not refused as two
    type(std::string(40, 'w') + "\n");
    errno = 0;
    EXPECT_EQ(con_read_word(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(con_answer_refused(), 0);
}

// ^D on an empty line is the end of input for that answer; a terminal may
// go on after it.
TEST_F(Terminal, EndOfInputAtAnAnswer) {
    char buf[8] = "old";
    type("\x04");
    EXPECT_EQ(con_read_word(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    type("\x04");
    EXPECT_EQ(con_read_number(), 0);
    type("5\n");
    EXPECT_EQ(con_read_number(), 5);
}

// A key half read is no part of an answer: the scan code of a cursor key
// whose 0 alone was taken does not come back after the answer.
TEST_F(Terminal, AnAnswerDropsAHalfReadKey) {
    char buf[8];
    type("\x1b[A");
    EXPECT_EQ(con_getkey(), 0);
    type("ok\n");
    EXPECT_EQ(con_read_word(buf, sizeof buf), 2);
    type("z");
    EXPECT_EQ(con_getkey(), 'z');
}

// Typed into the program's own mode, a line is edited by the program: it
// echoes it on the terminal standard output shows (with the terminal's
// line ends), takes the user's erase, kill and word-erase keys, a cursor
// key edits nothing, and ^D ends the input only on an empty line.
struct EditCase {
    const char *name;
    const char *typed;
    int result;  // of con_read_word
    const char *word;
    const char *echo;
};
void PrintTo(const EditCase &c, std::ostream *os) { *os << c.name; }

const EditCase EDIT_CASES[] = {
    {"Plain", "2,3\n", 3, "2,3", "2,3\r\n"},
    {"EraseTakesTheLastCharacter",
     "12\x7f"
     "3\n",
     2, "13", "12\b \b3\r\n"},
    {"BackspaceToo", "ab\bc\n", 2, "ac", "ab\b \bc\r\n"},
    {"EraseOfAUtf8Character", "x\xc3\xa9\x7f\n", 1, "x", "x\xc3\xa9\b \b\r\n"},
    {"KillTakesTheLine",
     "abc\x15"
     "de\n",
     2, "de", "abc\b \b\b \b\b \bde\r\n"},
    {"WordEraseTakesTheLastWord", "1 23\x17\n", 1, "1", "1 23\b \b\b \b\r\n"},
    {"ACursorKeyEditsNothing", "a\x1b[Db\n", 2, "ab", "ab\r\n"},
    {"ATabIsABlank", "\t7\n", 1, "7", " 7\r\n"},
    {"EndOfInputOnAnEmptyLine", "\x04", 0, "", ""},
    {"NoEndOfInputOnALineBegun", "ab\x04\n", 2, "ab", "ab\r\n"},
};

struct TerminalLine : Terminal, ::testing::WithParamInterface<EditCase> {};

TEST_P(TerminalLine, IsEditedAndEchoedByTheProgram) {
    const EditCase &c = GetParam();
    verbatim();  // no line editor of the terminal's own: the bytes as typed
    type(c.typed);
    int saved1 = dup(1);
    dup2(slave, 1);
    char buf[32] = "old";
    int got = con_read_word(buf, sizeof buf);
    dup2(saved1, 1);
    close(saved1);
    EXPECT_EQ(got, c.result);
    EXPECT_STREQ(buf, c.word);
    EXPECT_EQ(drain(), c.echo);
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalLine, ::testing::ValuesIn(EDIT_CASES), CaseName());

// A line typed ahead in the terminal's own mode was edited and echoed by
// the terminal: taken as it stands, and not echoed a second time.
TEST_F(Terminal, ALineTypedAheadIsNotEchoedTwice) {
    type("ok\n");  // the terminal's echo is drained with it
    int saved1 = dup(1);
    dup2(slave, 1);
    char buf[8];
    int got = con_read_word(buf, sizeof buf);
    dup2(saved1, 1);
    close(saved1);
    EXPECT_EQ(got, 2);
    EXPECT_STREQ(buf, "ok");
    EXPECT_EQ(drain(), "");
}

struct WholeKey {
    const char *name;
    const char *seq;
};
void PrintTo(const WholeKey &k, std::ostream *os) { *os << k.name; }

const WholeKey WHOLE_KEYS[] = {
    {"PgDn", "\x1b[6~"}, {"F7", "\x1b[18~"},  {"Del", "\x1b[3~"},
    {"Ins", "\x1b[2~"},  {"F10", "\x1b[21~"},
};

// The key pause takes a two-code key whole, and an ESC with what came
// with it: nothing is left for the next key read.
struct WholeKeyPause : Terminal, ::testing::WithParamInterface<WholeKey> {};

TEST_P(WholeKeyPause, LeavesNothingBehind) {
    const char *seq = GetParam().seq;
    type(seq);
    EXPECT_EQ(con_getkey_whole(), 0) << seq + 1;
    type("k");
    EXPECT_EQ(con_getkey(), 'k') << seq + 1;
}

INSTANTIATE_TEST_SUITE_P(Terminal, WholeKeyPause, ::testing::ValuesIn(WHOLE_KEYS), CaseName());

TEST_F(Terminal, AWholeKeyOfAltOrAnOrdinaryKeyLeavesNothingBehind) {
    type("\x1bx");  // Alt-x
    EXPECT_EQ(con_getkey_whole(), 27);
    type("k");
    EXPECT_EQ(con_getkey(), 'k');
    type("q");  // an ordinary key is one key as ever
    EXPECT_EQ(con_getkey_whole(), 'q');
}

struct TermCase {
    const char *name;
    const char *term;  // nullptr: not set
    const char *sent;
};
void PrintTo(const TermCase &c, std::ostream *os) { *os << c.name; }

const TermCase TERM_CASES[] = {
    {"Xterm", "xterm", "\033[H\033[2J\033[?25l\033[?25h"},
    {"Dumb", "dumb", ""},
    {"Empty", "", ""},
    {"Unset", nullptr, ""},
};

// ... and only on one whose type is known: nothing for a dumb one.
struct ScreenControl : Terminal, ::testing::WithParamInterface<TermCase> {};

TEST_P(ScreenControl, OnlyOnATerminalOfAKnownType) {
    const TermCase &c = GetParam();
    const char *was = getenv("TERM");
    std::string old = was ? was : "";
    if (c.term)
        setenv("TERM", c.term, 1);
    else
        unsetenv("TERM");
    int saved1 = dup(1);
    dup2(slave, 1);
    con_clear_screen();
    con_cursor(0);
    con_cursor(1);
    dup2(saved1, 1);
    close(saved1);
    EXPECT_EQ(drain(), c.sent) << (c.term ? c.term : "TERM unset");
    if (was)
        setenv("TERM", old.c_str(), 1);
    else
        unsetenv("TERM");
}

INSTANTIATE_TEST_SUITE_P(Terminal, ScreenControl, ::testing::ValuesIn(TERM_CASES), CaseName());

}  // namespace
