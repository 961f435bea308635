// test_terminal.cpp - the program at a real terminal: keys taken one by
// one without the terminal's echo or line editing, the screen and cursor
// sequences, and every way out (normal end, the long help, a usage error,
// Ctrl-C, SIGTERM and SIGHUP at the questions and in the middle of the
// scan, the sort and a copy, a terminal or a reader of standard output
// that goes away).  After each the terminal has exactly the settings it
// had before, no work file and no half copy is left, and the log holds
// every line written before the break.
#include "case_name.h"
#include "harness.h"
#include "terminal_session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const char PROMPT[] = " [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit (Default: [i]) ? ";
const char CLEAR[] = "\033[H\033[2J";
// On the terminal every line end arrives as CR LF.
const std::string CLOSING = "\r\n Thank you for using UNTWINE!\r\n";
const std::string BREAK_TAIL =
    std::string(CLEAR) + " Well, that was an abrupt landing ...\r\n" + CLOSING + CURSOR_ON;

// A terminal as a user may have set it, unlike the system's fresh one in
// several places (no ^C echo, no flow control, ^H to erase, odd VMIN and
// VTIME), so that only putting back the saved settings restores it.
struct termios user_settings() {
    struct termios t = fresh_pty_settings();
    t.c_lflag &= ~(tcflag_t)ECHOCTL;
    t.c_iflag &= ~(tcflag_t)(IXON | IXANY);
    t.c_cc[VERASE] = 8;
    t.c_cc[VMIN] = 3;   // only the key reads use VMIN and VTIME,
    t.c_cc[VTIME] = 2;  // and they set their own
    return t;
}

// What the kernel makes of those settings: read back from a terminal
// that was given them, so the comparison sees only the program's doing.
struct termios applied(const struct termios &want) {
    struct termios t;
    memset(&t, 0, sizeof t);
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, &want, nullptr) == 0) {
        tcgetattr(s, &t);
        close(m);
        close(s);
    }
    return t;
}

// Every field, then the whole record (both were zeroed before reading).
void expect_same_settings(const struct termios &want, const PtySession &s,
                          const std::string &what) {
    struct termios now;
    ASSERT_TRUE(s.settings(&now)) << what;
    EXPECT_EQ(want.c_iflag, now.c_iflag) << what;
    EXPECT_EQ(want.c_oflag, now.c_oflag) << what;
    EXPECT_EQ(want.c_cflag, now.c_cflag) << what;
    EXPECT_EQ(want.c_lflag, now.c_lflag) << what;
    EXPECT_EQ(want.c_line, now.c_line) << what;
    EXPECT_EQ(0, memcmp(want.c_cc, now.c_cc, sizeof want.c_cc)) << what;
    EXPECT_EQ(cfgetispeed(&want), cfgetispeed(&now)) << what;
    EXPECT_EQ(cfgetospeed(&want), cfgetospeed(&now)) << what;
    EXPECT_EQ(0, memcmp(&want, &now, sizeof want)) << what;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Names in the tree that only the program makes: its work files and the
// temporary file of a copy.
std::vector<std::string> leftovers(const TempTree &tree) {
    std::vector<std::string> left;
    for (const std::string &p : list_tree(tree.root)) {
        std::string name = p.substr(p.find_last_of('/', p.size() - 2) + 1);
        if (name.rfind("UNTWINE$.", 0) == 0 || name.rfind(".untwine-copy-", 0) == 0)
            left.push_back(p);
    }
    return left;
}

// The log's lines with their time texts replaced by "<time>".
const std::regex LOG_TIME("\\w{3} \\w{3} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
std::string log_without_times(const std::string &text) {
    return std::regex_replace(text, LOG_TIME, "<time>\n");
}

// Files the program holds open, with their open flags, from /proc.
struct OpenFile {
    std::string path;
    int flags;
};
std::vector<OpenFile> open_files(int pid) {
    std::vector<OpenFile> files;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return files;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        size_t at = info.find("flags:");
        int flags = at == std::string::npos ? 0 : (int)strtol(info.c_str() + at + 6, nullptr, 8);
        files.push_back({target, flags});
    }
    closedir(d);
    return files;
}

bool holds_open(const std::vector<OpenFile> &files, const std::string &name, int accmode) {
    for (const OpenFile &f : files) {
        size_t slash = f.path.find_last_of('/');
        std::string base = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
        if (base.rfind(name, 0) == 0 && (accmode < 0 || (f.flags & O_ACCMODE) == accmode))
            return true;
    }
    return false;
}

// Waits until the signal is pending for the (stopped) program.  A key
// typed at the terminal raises its signal a moment later, from the
// terminal's own input processing, not within the write.
bool wait_pending(int pid, int sig) {
    const unsigned long long bit = 1ULL << (sig - 1);
    for (int i = 0; i < scaled_ms(2000); i++) {
        std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
        for (const char *field : {"\nShdPnd:", "\nSigPnd:"}) {
            size_t at = status.find(field);
            if (at != std::string::npos &&
                (strtoull(status.c_str() + at + strlen(field), nullptr, 16) & bit))
                return true;
        }
        usleep(1000);
    }
    return false;
}

// Where a stopped program stands, as its open files show it.
enum class Stage { before, inside, after };

// Lets the program run in short steps until `where` finds it inside the
// stage of interest, and leaves it stopped there (true).  False when a
// step carried it past that stage, or it ended.
bool stop_inside(PtySession &s, Stage (*where)(int pid)) {
    for (int step = 0; step < scaled_ms(20000); step++) {
        if (!s.stop()) return false;
        Stage at = where(s.pid);
        if (at == Stage::inside) return true;
        if (at == Stage::after) return false;
        s.resume();
        usleep(100);
    }
    return false;
}

// What the program has written to the terminal so far, read without
// waiting, so that it never blocks on a full terminal while it is held.
void drain(PtySession &s) {
    struct pollfd p = {s.master, POLLIN, 0};
    char buf[4096];
    ssize_t n;
    while (poll(&p, 1, 0) > 0 && (n = read(s.master, buf, sizeof buf)) > 0)
        s.output.append(buf, (size_t)n);
}

// As stop_inside, but the program is followed from one system call to
// the next (ptrace) and held at the first call `where` finds inside the
// stage, in a stop that only release() ends.  A phase of a millisecond
// is caught however busy the machine is, where steps timed by the clock
// can carry the program through it whole.  Signals sent while it is held
// wait, as they do for a stopped program.  False when the program was
// seen past the stage (it is let go) or it ended (left for wait_exit).
bool trace_inside(PtySession &s, Stage (*where)(int pid)) {
    // where tracing is not allowed, the steps timed by the clock
    if (ptrace(PTRACE_SEIZE, s.pid, nullptr, (void *)PTRACE_O_TRACESYSGOOD) != 0)
        return stop_inside(s, where);
    ptrace(PTRACE_INTERRUPT, s.pid, nullptr, nullptr);
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)s.pid, &info, WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (info.si_code != CLD_TRAPPED) return false;  // ended: its status stays
        int st = 0;
        if (waitpid(s.pid, &st, __WALL) != s.pid) return false;
        drain(s);
        int sig = WSTOPSIG(st);
        bool at_call = sig == (SIGTRAP | 0x80) || (st >> 16) == PTRACE_EVENT_STOP;
        if (at_call) {
            Stage at = where(s.pid);
            if (at == Stage::inside) return true;
            if (at == Stage::after) {
                ptrace(PTRACE_DETACH, s.pid, nullptr, nullptr);
                return false;
            }
        }
        // a signal on its way to the program is passed on to it
        ptrace(PTRACE_SYSCALL, s.pid, nullptr, (void *)(long)(at_call ? 0 : sig));
    }
}

// Lets a program held by trace_inside go on, traced or stopped.
void release(PtySession &s) {
    ptrace(PTRACE_DETACH, s.pid, nullptr, nullptr);
    s.resume();
}

// The sort's two phases, told by its open files.  Making runs: the spool
// file is open for reading.  Merging: the sorted file is open for
// writing.  After the sort the group reader holds the sorted file open for
// reading.
Stage run_phase(int pid) {
    std::vector<OpenFile> f = open_files(pid);
    if (holds_open(f, "UNTWINE$.$$$", O_RDONLY)) return Stage::inside;
    if (holds_open(f, "UNTWINE$.SRT", -1) || holds_open(f, "UNTWINE$.TMP", O_RDONLY))
        return Stage::after;
    return Stage::before;
}

Stage merge_phase(int pid) {
    std::vector<OpenFile> f = open_files(pid);
    if (holds_open(f, "UNTWINE$.SRT", O_WRONLY)) return Stage::inside;
    if (holds_open(f, "UNTWINE$.SRT", O_RDONLY)) return Stage::after;
    return Stage::before;
}

// The copy runs while its temporary file is open.
// The temporary copy is open while it is written: unnamed ("#<inode>
// (deleted)" in /proc) where the file system allows it, else by its
// hidden name.
Stage copy_stage(int pid) {
    std::vector<OpenFile> f = open_files(pid);
    return holds_open(f, ".untwine-copy-", -1) || holds_open(f, "#", O_WRONLY) ? Stage::inside
                                                                               : Stage::before;
}

// Quick fixtures of many entries (the harness's helpers create parents
// one by one, far too slowly for thousands).
void add_dirs(const std::string &parent, int count) {
    for (int i = 0; i < count; i++) {
        char name[32];
        snprintf(name, sizeof name, "/D%04d", i);
        ASSERT_EQ(mkdir((parent + name).c_str(), 0755), 0) << strerror(errno);
    }
}

void add_files(const std::string &dir, int first, int count) {
    for (int i = first; i < first + count; i++) {
        char name[32];
        snprintf(name, sizeof name, "/F%06d.TXT", i);
        int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
}

// Each run of the sort holds 3412 records; a tree with more files than
// that makes runs and a merge.
enum { RUN_RECORDS = 3412 };

// The ways a break comes: typed at the terminal, or a signal.
struct Way {
    const char *name;
    const char *keys;  // typed, or nullptr
    int sig;           // sent, or 0
};
const Way WAYS[] = {
    {"Ctrl-C", "\x03", 0},
    {"SIGTERM", nullptr, SIGTERM},
    {"SIGHUP", nullptr, SIGHUP},
    {"SIGQUIT", nullptr, SIGQUIT},
};

void PrintTo(const Way &w, std::ostream *os) { *os << w.name; }

void send_break(PtySession &s, const Way &w) {
    if (w.keys)
        s.send(w.keys);
    else
        s.signal(w.sig);
}

// What the screen gets after a break.  A Ctrl-C typed while the terminal
// is in its normal mode (a typed answer, the scan, the sort) is first
// echoed by the terminal itself, as this user's settings show it: raw.
std::string break_output(const Way &w, bool normal_mode) {
    return (w.keys && normal_mode ? std::string(w.keys) : std::string()) + BREAK_TAIL;
}

struct Terminal : ::testing::Test {
    TempTree tree;
    const struct termios user = user_settings();
    const struct termios before = applied(user);

    void SetUp() override { make_dirs(tree.at("C/WORK")); }

    RunOptions in_work() {
        RunOptions o;
        o.cwd = "C/WORK";
        return o;
    }
    bool start(PtySession &s, const std::vector<std::string> &args) {
        return s.start_with(tree, args, in_work(), &user);
    }
    // After the program has ended: the terminal as before, nothing of the
    // program's own left in the tree.
    void expect_clean(const PtySession &s, const std::string &what) {
        expect_same_settings(before, s, what);
        EXPECT_EQ(leftovers(tree), std::vector<std::string>{}) << what;
    }
    void two_copies() {
        write_file(tree.at("C/WORK/A/SAME.TXT"), "a\n");
        write_file(tree.at("C/WORK/B/SAME.TXT"), "b\n");
    }
};

}  // namespace

// A key is taken as it is typed, without Enter and without the terminal's
// echo: the program shows it at the cursor (the key, then a backspace),
// the next key overwrites it, Backspace and Delete change nothing, and
// Enter confirms a key of the set only.
TEST_F(Terminal, KeysAreTakenOneByOneAndEnterConfirms) {
    two_copies();
    PtySession s;
    ASSERT_TRUE(start(s, {"r"}));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_TRUE(wait_key_mode(s));

    size_t at = s.output.size();
    s.send("x");
    ASSERT_TRUE(s.wait_for("x\b"));
    EXPECT_EQ(since(s, at), "x\b");  // no echo of the terminal's own

    // Enter after a key outside the set, Backspace and Delete: nothing at
    // all, so the next key's echo follows at once.
    ASSERT_TRUE(wait_key_mode(s));
    at = s.output.size();
    s.send("\r\b\x7f"
           "a");
    ASSERT_TRUE(s.wait_for("a\b"));
    EXPECT_EQ(since(s, at), "a\b");

    // Enter takes a: the group is listed again.
    ASSERT_TRUE(wait_key_mode(s));
    at = s.output.size();
    s.send("\r");
    ASSERT_TRUE(wait_after(s, at, PROMPT)) << since(s, at);
    const std::string again = "\r\n" + std::string(CLEAR) + " Duplicate file < SAME.TXT >";
    EXPECT_EQ(since(s, at).substr(0, again.size()), again);

    // Enter alone takes the default, i: no group is left, the run ends.
    ASSERT_TRUE(wait_key_mode(s));
    at = s.output.size();
    s.send("\r");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(since(s, at), "\r\n" + CLOSING + CURSOR_ON);
    expect_clean(s, "keys");
}

// A cursor or function key sends two codes, 0 and its scan code; neither
// is a key of any set.  Folded to lower case the scan codes of Up, PgDn,
// Ins, F7 and F10 would be h, q, r, a and d: with Enter after them they
// must do nothing, at the group prompt and at the purge's question, where
// d and a would delete without a further question (-p).  A real key and
// Enter then work.
TEST_F(Terminal, ACursorKeyThenEnterDoesNothing) {
    const std::string keys = "\033[A\r\033[6~\r\033[2~\r\033[18~\r\033[21~\r\033OA\r";
    two_copies();
    {
        PtySession s;
        ASSERT_TRUE(start(s, {"r"}));
        ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
        ASSERT_TRUE(wait_key_mode(s));
        size_t at = s.output.size();
        s.send(keys + "\r" + "q");
        ASSERT_TRUE(s.wait_for("q\b"));
        EXPECT_EQ(since(s, at), "q\b");
        ASSERT_TRUE(wait_key_mode(s));
        s.send("\r");
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(since(s, at), "q\b\r\n" + CLOSING + CURSOR_ON);
        expect_clean(s, "group prompt");
    }
    write_file(tree.at("C/WORK/OLD.BAK"), "keep me\n");
    {
        PtySession s;
        ASSERT_TRUE(start(s, {"p", "-p"}));
        ASSERT_TRUE(s.wait_for("[y/n/a/d/q] : ")) << s.output;
        ASSERT_TRUE(wait_key_mode(s));
        size_t at = s.output.size();
        s.send(keys + "\r" + "n");
        ASSERT_TRUE(s.wait_for("n\b"));
        EXPECT_EQ(since(s, at), "n\b");
        ASSERT_TRUE(wait_key_mode(s));
        s.send("\r");
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_NE(since(s, at).find(" \\WORK\\OLD.BAK not deleted.\r\n"), std::string::npos)
            << since(s, at);
        EXPECT_EQ(read_file(tree.at("C/WORK/OLD.BAK")), "keep me\n");
        expect_clean(s, "purge question");
    }
}

// The screen is cleared before the banner; the cursor is hidden for the
// scan, from before the first status line to after the last, and shown
// again at the end.  A normal end with nothing to do, byte for byte.
TEST_F(Terminal, TheScreenAndTheCursorAroundTheScan) {
    make_dirs(tree.at("C/WORK/A"));
    write_file(tree.at("C/WORK/A/ONE.TXT"), "1");
    PtySession s;
    ASSERT_TRUE(start(s, {"r"}));
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.output, std::string(CLEAR) +
                            " UNTWINE version 1.2 - duplicate file manager\r\n\r\n"
                            " Now resolving C:\\WORK - Please be patient.\r\n"
                            " Searching for files matching *.*\r\n" +
                            CURSOR_OFF + " Now searching \\WORK" + std::string(59, ' ') +
                            "\r Now searching \\WORK\\A\r" + CURSOR_ON +
                            "\r\n Now analyzing data...\r\n" + CLOSING + CURSOR_ON);
    expect_clean(s, "normal end");
}

// On a terminal every status line fits the screen (80 columns when the
// terminal does not tell): a path too long for it is shown by its end
// after "...", from a backslash, and the spaces after a shorter path never
// pass the edge either, so each line overwrites the last and none wraps.
struct StatusLine : Terminal, ::testing::WithParamInterface<unsigned short> {};

TEST_P(StatusLine, IsKeptToTheScreen) {
    const unsigned short cols = GetParam();
    std::vector<std::string> dirs = {"\\WORK", "\\WORK\\T"};
    std::string host = tree.at("C/WORK/T");
    for (int i = 0; dirs.back().size() < 200; i++) {
        std::string name = "D" + std::to_string(1000000 + i);
        host += "/" + name;
        dirs.push_back(dirs.back() + "\\" + name);
    }
    make_dirs(host);
    make_dirs(tree.at("C/WORK/T/Z"));
    dirs.push_back("\\WORK\\T\\Z");
    const std::string head = " Now searching ";

    SCOPED_TRACE(cols);
    size_t width = cols == 0 ? 80 : cols;
    RunOptions o = in_work();
    o.columns = cols;
    PtySession s;
    ASSERT_TRUE(s.start_with(tree, {"r"}, o, &user));
    EXPECT_EQ(s.wait_exit(), 0);
    size_t from = s.output.find(CURSOR_OFF), to = s.output.find(CURSOR_ON, from);
    ASSERT_NE(to, std::string::npos) << s.output;
    from += strlen(CURSOR_OFF);
    std::vector<std::string> lines;
    for (size_t at = from, end; at < to; at = end + 1) {
        end = s.output.find('\r', at);
        ASSERT_LE(end, to);
        lines.push_back(s.output.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), dirs.size());
    size_t last = 64;  // shown before; the first line fills the field
    for (size_t i = 0; i < dirs.size(); i++) {
        const std::string &line = lines[i], &path = dirs[i];
        SCOPED_TRACE(path);
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_LE(line.size(), width);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        std::string shown = line.substr(head.size());
        shown.erase(shown.find_last_not_of(' ') + 1);
        if (head.size() + path.size() <= width) {
            EXPECT_EQ(shown, path);
        } else {
            ASSERT_EQ(shown.rfind("...\\", 0), 0u) << shown;
            EXPECT_TRUE(path.ends_with(shown.substr(3))) << shown;
            // as much of the end as fits, from a backslash
            EXPECT_GT(shown.size() + 9, width - head.size()) << shown;
        }
        // what is left of the line before is wiped, up to the field
        // or the edge of the screen
        EXPECT_GE(line.size(), std::min(head.size() + std::min<size_t>(last, 64), width));
        last = shown.size();
    }
}

// A page of copies holds what fits the terminal's height below the header,
// with the line of the pause or the prompt: 24 or 25 lines hold the seven
// of a screen that does not tell, 10 lines two, 50 lines fifteen; a copy
// whose path holds an alias takes a line more, for its host path.
struct PageOfCopies {
    const char *name;
    unsigned short rows;
    bool aliased;
    size_t per_page;
};
void PrintTo(const PageOfCopies &c, std::ostream *os) { *os << c.name; }

struct Pages : Terminal, ::testing::WithParamInterface<PageOfCopies> {};

TEST_P(Pages, HoldWhatFitsTheScreen) {
    const PageOfCopies &c = GetParam();
    const int copies = 20;
    const char *name = c.aliased ? "long name.txt" : "same.txt";
    for (int i = 0; i < copies; i++)
        write_file(tree.at("C/WORK/D" + std::to_string(10 + i) + "/" + name), "x");
    RunOptions o = in_work();
    o.rows = c.rows;
    PtySession s;
    ASSERT_TRUE(s.start_with(tree, {"r", "-p"}, o, &user));
    const std::string pause = " Press any key to continue...";
    const std::string prompt = " [h]elp [i]gnore";
    // each pause gets a key, and then the prompt Enter
    std::vector<size_t> pages;
    size_t from = 0;
    for (;;) {
        size_t p = std::string::npos, q = std::string::npos;
        for (int waited = 0; waited < 200; waited++) {
            p = s.output.find(pause, from);
            q = s.output.find(prompt);
            if (p != std::string::npos || q != std::string::npos) break;
            s.wait_for("\x01 never shown", 50);  // reads what came meanwhile
        }
        ASSERT_TRUE(p != std::string::npos || q != std::string::npos) << s.output;
        if (p == std::string::npos) break;
        from = p + pause.size();
        pages.push_back(from);
        s.send("x");
    }
    s.send("\r");
    EXPECT_EQ(s.wait_exit(), 0);
    size_t want = ((size_t)copies + c.per_page - 1) / c.per_page - 1;
    EXPECT_EQ(pages.size(), want) << s.output;
    // the first page: its copies, then the pause
    if (!pages.empty()) {
        std::string first = s.output.substr(0, pages[0]);
        size_t shown = 0;
        for (size_t at = 0; (at = first.find(" [", at)) != std::string::npos; at += 2)
            if (isdigit((unsigned char)first[at + 2])) shown++;
        EXPECT_EQ(shown, c.per_page) << first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, Pages,
    ::testing::Values(PageOfCopies{"Rows24", 24, false, 7}, PageOfCopies{"Rows25", 25, false, 7},
                      PageOfCopies{"Rows10", 10, false, 2}, PageOfCopies{"Rows50", 50, false, 15},
                      PageOfCopies{"HeightUntold", 0, false, 7},
                      PageOfCopies{"Rows24Aliased", 24, true, 5},
                      PageOfCopies{"Rows4", 4, false, 1}),
    [](const ::testing::TestParamInfo<PageOfCopies> &p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Terminal, StatusLine, ::testing::Values<unsigned short>(0, 40, 80, 132),
                         [](const ::testing::TestParamInfo<unsigned short> &p) {
                             return p.param == 0 ? std::string("WidthUntold")
                                                 : "Columns" + std::to_string(p.param);
                         });

// The long help with its key pause leaves the terminal as it was.
TEST_F(Terminal, TheLongHelpLeavesTheTerminalAsItWas) {
    {
        PtySession s;
        ASSERT_TRUE(start(s, {"?"}));
        ASSERT_TRUE(s.wait_for(" Press any key to continue...")) << s.output;
        ASSERT_TRUE(wait_key_mode(s));
        EXPECT_EQ(s.output.find(" examples:"), std::string::npos);
        s.send(" ");
        EXPECT_EQ(s.wait_exit(), 3);
        EXPECT_TRUE(ends_with(s.output, " Suppress prompting 'Are you sure' on delete, log "
                                        "actions.)\r\n" +
                                            std::string(CURSOR_ON)))
            << s.output;
        expect_clean(s, "long help");
    }
}

namespace {

struct PlainCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *tail;
};
void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.name; }

const PlainCase PLAIN_CASES[] = {
    {"UsageError", {"x"}, 2, " -i[template]    : Include files matching template\r\n"},
    {"UpperCaseSwitch", {"r", "-L"}, 2, " -i[template]    : Include files matching template\r\n"},
    {"ErrorStatus",
     {"r", "\\NOSUCH"},
     1,
     " If you suspect that this is a bug, please let me know.\r\n"},
};

}  // namespace

// The other plain ways out: the long help with its key pause, usage
// errors, and an error status.
struct PlainWayOut : Terminal, ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainWayOut, LeavesTheTerminalAsItWas) {
    const PlainCase &c = GetParam();
    PtySession s;
    ASSERT_TRUE(start(s, c.args));
    EXPECT_EQ(s.wait_exit(), c.status) << c.args.back();
    EXPECT_TRUE(ends_with(s.output, c.tail + std::string(CURSOR_ON))) << s.output;
    expect_clean(s, c.args.back());
}

INSTANTIATE_TEST_SUITE_P(Terminal, PlainWayOut, ::testing::ValuesIn(PLAIN_CASES), CaseName());

namespace {

// How far the second round goes: each question follows the one before.
enum Depth { GROUP_PROMPT, TYPED_LIST, ARE_YOU_SURE, KEY_PAUSE };
struct Question {
    const char *name;
    Depth depth;
};
void PrintTo(const Question &q, std::ostream *os) { *os << q.name; }

const Question QUESTIONS[] = {
    {"GroupPrompt", GROUP_PROMPT},
    {"TypedList", TYPED_LIST},
    {"AreYouSure", ARE_YOU_SURE},
    {"KeyPause", KEY_PAUSE},
};

}  // namespace

// A break at each kind of question -- the one-key group prompt, a typed
// list, "Are you sure?", the key pause after an action -- typed as Ctrl-C
// or sent as SIGTERM, SIGHUP or SIGQUIT: the break message, the closing text,
// status 0, the terminal as before, no work file, and the log holds the
// deletion made before the break.
struct BreakAtAQuestion : Terminal, ::testing::WithParamInterface<std::tuple<Question, Way>> {};

TEST_P(BreakAtAQuestion, EndsNormallyKeepingTheLoggedDeletion) {
    const Question &st = std::get<0>(GetParam());
    const Way &w = std::get<1>(GetParam());
    const char sure[] = " Are you sure? [y/n] (default is [n]) ";
    const std::string logged = "\\WORK\\C\\SAME.TXT deleted: <time>\n";
    std::string what = std::string(st.name) + " / " + w.name;
    TempTree t;
    for (const char *d : {"A", "B", "C"})
        write_file(t.at(std::string("C/WORK/") + d + "/SAME.TXT"), d);
    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start_with(t, {"r", "-l"}, o, &user)) << what;

    // First round: delete [1], \WORK\C\SAME.TXT, with the log on.
    ASSERT_TRUE(s.wait_for(PROMPT)) << what << s.output;
    ASSERT_TRUE(wait_key_mode(s));
    s.send("d\r");
    ASSERT_TRUE(s.wait_for(" Which files to delete? ")) << what;
    s.send("1\n");
    ASSERT_TRUE(s.wait_for(sure)) << what;
    ASSERT_TRUE(wait_key_mode(s));
    s.send("y\r");
    ASSERT_TRUE(s.wait_for(" \\WORK\\C\\SAME.TXT deleted.\r\n")) << what;
    ASSERT_TRUE(s.wait_for(" Press any key to continue...")) << what;
    ASSERT_TRUE(wait_key_mode(s));
    s.send(" ");

    // Second round, up to the question of this case.
    ASSERT_TRUE(s.wait_for("[2] \\WORK\\A\\SAME.TXT")) << what << s.output;
    size_t round2 = s.output.rfind("[2] \\WORK\\A\\SAME.TXT");
    ASSERT_TRUE(wait_after(s, round2, PROMPT)) << what;
    if (st.depth >= TYPED_LIST) {
        ASSERT_TRUE(wait_key_mode(s));
        s.send("d\r");
        ASSERT_TRUE(wait_after(s, round2, " Which files to delete? ")) << what;
    }
    if (st.depth >= ARE_YOU_SURE) {
        s.send("1\n");
        ASSERT_TRUE(wait_after(s, round2, sure)) << what;
    }
    if (st.depth >= KEY_PAUSE) {
        ASSERT_TRUE(wait_key_mode(s));
        s.send("n\r");
        ASSERT_TRUE(wait_after(s, round2, " Press any key to continue...")) << what;
    }
    bool typed = st.depth == TYPED_LIST;
    if (!typed) {
        ASSERT_TRUE(wait_key_mode(s)) << what;
    }
    size_t at = s.output.size();
    send_break(s, w);
    EXPECT_EQ(s.wait_exit(), 0) << what;
    EXPECT_EQ(since(s, at), break_output(w, typed)) << what;
    expect_same_settings(before, s, what);
    std::vector<std::string> left = list_tree(t.at("C/WORK"));
    EXPECT_EQ(left, (std::vector<std::string>{"A/", "A/SAME.TXT", "B/", "B/SAME.TXT", "C/",
                                              "UNTWINE0.LOG"}))
        << what;
    EXPECT_EQ(log_without_times(read_file(t.at("C/WORK/UNTWINE0.LOG"))), logged) << what;
}

INSTANTIATE_TEST_SUITE_P(Terminal, BreakAtAQuestion,
                         ::testing::Combine(::testing::ValuesIn(QUESTIONS),
                                            ::testing::ValuesIn(WAYS)),
                         [](const ::testing::TestParamInfo<std::tuple<Question, Way>> &p) {
                             return std::get<0>(p.param).name +
                                    ("_" + test_name_of(std::get<1>(p.param).name));
                         });

// Ctrl-C in the middle of the scan of a large tree: the status lines of
// thousands of directories cannot all reach a terminal that is not read,
// so the program is still walking when the break comes.
TEST_F(Terminal, CtrlCDuringTheScanOfALargeTree) {
    make_dirs(tree.at("C/WORK/T"));
    add_dirs(tree.at("C/WORK/T"), 3000);
    PtySession s;
    ASSERT_TRUE(start(s, {"r", "-l", "T"}));
    ASSERT_TRUE(s.wait_for(" Now searching \\WORK\\T\\D")) << s.output;
    EXPECT_TRUE(exists(tree.at("C/WORK/UNTWINE$.$$$")));
    size_t at = s.output.size();
    s.send("\x03");
    EXPECT_EQ(s.wait_exit(), 0);
    std::string after = since(s, at);
    EXPECT_TRUE(ends_with(after, BREAK_TAIL))
        << after.substr(after.size() > 300 ? after.size() - 300 : 0);
    EXPECT_EQ(s.output.find(" Now analyzing data..."), std::string::npos);
    EXPECT_NE(s.output.find(std::string(CURSOR_OFF) + " Now searching \\WORK\\T"),
              std::string::npos);
    expect_clean(s, "scan");
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "");  // nothing was logged
}

namespace {

struct SortPhase {
    const char *name;
    Stage (*where)(int pid);
};
void PrintTo(const SortPhase &ph, std::ostream *os) { *os << ph.name; }

const SortPhase SORT_PHASES[] = {{"MakingRuns", run_phase}, {"Merging", merge_phase}};

}  // namespace

// Ctrl-C in the middle of the external sort.  More files than one run
// holds give runs and a merge; the program is followed call by call and
// the break typed once its open files show it sorting.  One name comes
// twice, so a sort that had finished would show its group.
struct CtrlCDuringTheSort : Terminal, ::testing::WithParamInterface<SortPhase> {};

TEST_P(CtrlCDuringTheSort, InEachPhase) {
    const SortPhase &ph = GetParam();
    make_dirs(tree.at("C/WORK/T"));
    add_dirs(tree.at("C/WORK/T"), 8);
    for (int d = 0; d < 8; d++) {
        char dir[32];
        snprintf(dir, sizeof dir, "C/WORK/T/D%04d", d);
        add_files(tree.at(dir), d * 1300, 1300);
    }
    ASSERT_GT(8 * 1300, 3 * RUN_RECORDS);
    write_file(tree.at("C/WORK/T/D0000/SAME.TXT"), "1");
    write_file(tree.at("C/WORK/T/D0007/SAME.TXT"), "2");

    bool hit = false;
    for (int attempt = 0; attempt < 20 && !hit; attempt++) {
        PtySession s;
        ASSERT_TRUE(start(s, {"r", "T"}));
        // Followed from its start: on a busy machine the time it takes to
        // see the scan end here is enough for the whole sort.
        if (!trace_inside(s, ph.where)) {
            // Carried past the phase (by a step timed by the clock, where
            // it cannot be traced): the run goes on to its group, and the
            // test tries again.
            release(s);
            ASSERT_TRUE(s.wait_for(PROMPT)) << ph.name;
            ASSERT_TRUE(wait_key_mode(s));
            s.send("q\r");
            EXPECT_EQ(s.wait_exit(), 0) << ph.name;
            continue;
        }
        // the whole line, its line end included, so that nothing the
        // program wrote before the break arrives after `at` below
        ASSERT_TRUE(s.wait_for(" Now analyzing data...\r\n")) << s.output;
        hit = true;
        size_t at = s.output.size();
        s.send("\x03");  // received while it is held, acted on after
        ASSERT_TRUE(wait_pending(s.pid, SIGINT)) << ph.name;
        release(s);
        EXPECT_EQ(s.wait_exit(), 0) << ph.name;
        EXPECT_EQ(since(s, at), break_output(WAYS[0], true)) << ph.name;
        EXPECT_EQ(s.output.find("Duplicate file"), std::string::npos) << ph.name;
        expect_clean(s, ph.name);
    }
    EXPECT_TRUE(hit) << "the sort was never caught " << ph.name;
}

INSTANTIATE_TEST_SUITE_P(Terminal, CtrlCDuringTheSort, ::testing::ValuesIn(SORT_PHASES),
                         CaseName());

// Ctrl-C or SIGQUIT while an update copies a large file: the copy is
// given up, its temporary file removed, the destination keeps its old
// contents, the update reports what became of it (the break waits for
// that), and the log keeps the deletion made before.
struct BreakDuringACopy : Terminal, ::testing::WithParamInterface<Way> {};

TEST_P(BreakDuringACopy, GivesTheCopyUp) {
    const Way &w = GetParam();
    TempTree t;
    make_dirs(t.at("C/WORK"));
    // data all through (a hole is copied as a hole, at once)
    write_file(t.at("C/WORK/A/BIG.DAT"), std::string(200u << 20, 'b'));
    write_file(t.at("C/WORK/B/BIG.DAT"), "old contents\n");
    write_file(t.at("C/WORK/C/BIG.DAT"), "third\n");

    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start_with(t, {"r", "-l", "-p"}, o, &user)) << w.name;
    // [1] C, [2] B, [3] A: delete [1]; then update B ([1]) from A ([2]).
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_TRUE(wait_key_mode(s));
    s.send("d\r");
    ASSERT_TRUE(s.wait_for(" Which files to delete? "));
    s.send("1\n");
    ASSERT_TRUE(s.wait_for(" Press any key to continue..."));
    ASSERT_TRUE(wait_key_mode(s));
    s.send(" ");
    ASSERT_TRUE(s.wait_for("[2] \\WORK\\A\\BIG.DAT"));
    ASSERT_TRUE(wait_after(s, s.output.rfind("[2] \\WORK\\A\\BIG.DAT"), PROMPT));
    ASSERT_TRUE(wait_key_mode(s));
    s.send("u\r");
    ASSERT_TRUE(s.wait_for(" Which files to update? "));
    s.send("1\n");
    ASSERT_TRUE(s.wait_for(" According to which file? "));
    s.send("2\n");
    ASSERT_TRUE(s.wait_for(" Updating according to \\WORK\\A\\BIG.DAT.\r\n"));
    ASSERT_TRUE(stop_inside(s, copy_stage)) << "the copy was never caught running";

    size_t at = s.output.size();
    send_break(s, w);
    ASSERT_TRUE(wait_pending(s.pid, w.keys ? SIGINT : w.sig)) << w.name;
    s.resume();
    EXPECT_EQ(s.wait_exit(), 0) << w.name;
    EXPECT_EQ(since(s, at), (w.keys ? std::string(w.keys) : std::string()) +
                                "\\WORK\\B\\BIG.DAT: Interrupted system call\r\n" + BREAK_TAIL)
        << w.name;
    // (compared as a whole: a failure must not print 200 MB)
    EXPECT_TRUE(read_file(t.at("C/WORK/B/BIG.DAT")) == "old contents\n") << w.name;
    EXPECT_EQ(list_dir(t.at("C/WORK/B")), std::vector<std::string>{"BIG.DAT"}) << w.name;
    EXPECT_EQ(log_without_times(read_file(t.at("C/WORK/UNTWINE0.LOG"))),
              "\\WORK\\C\\BIG.DAT deleted: <time>\n")
        << w.name;
    expect_same_settings(before, s, w.name);
    EXPECT_EQ(leftovers(t), std::vector<std::string>{}) << w.name;
}

INSTANTIATE_TEST_SUITE_P(Terminal, BreakDuringACopy, ::testing::Values(WAYS[0], WAYS[3]),
                         [](const ::testing::TestParamInfo<Way> &p) {
                             return test_name_of(p.param.name);
                         });

// The terminal itself goes away (its other side is closed) while the
// program waits for a key: the hang-up ends the run as a break does, with
// status 0 and no work file left.
TEST_F(Terminal, TheTerminalGoesAwayAtAPrompt) {
    two_copies();
    PtySession s;
    ASSERT_TRUE(start(s, {"r"}));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_TRUE(wait_key_mode(s));
    EXPECT_TRUE(exists(tree.at("C/WORK/UNTWINE$.SRT")));
    close(s.master);
    s.master = -1;
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(leftovers(tree), std::vector<std::string>{});
}

namespace {

struct ClosedCase {
    const char *name;
    std::vector<std::string> args;
    bool at_prompt;
};
void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

const ClosedCase CLOSED_CASES[] = {
    {"DuringTheScan", {"r", "T"}, false},
    {"AtAPrompt", {"r", "P"}, true},
};

}  // namespace

// Standard output a pipe whose reader takes one line and goes, standard
// input the terminal (`untwine r | head -1` at a prompt): the program
// notices at its next output, in the middle of the scan or when it echoes
// a key, and ends as after a break -- no work file, terminal not raw.
struct ClosedStandardOutput : Terminal, ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStandardOutput, EndsTheRunAsABreakDoes) {
    const ClosedCase &c = GetParam();
    make_dirs(tree.at("C/WORK/T"));
    add_dirs(tree.at("C/WORK/T"), 3000);
    write_file(tree.at("C/WORK/P/A/SAME.TXT"), "a\n");
    write_file(tree.at("C/WORK/P/B/SAME.TXT"), "b\n");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    PtySession s;
    ASSERT_TRUE(s.start_with(tree, c.args, in_work(), &user, p[1])) << c.name;
    close(p[1]);
    std::string first;
    char ch;
    while (read(p[0], &ch, 1) == 1 && ch != '\n') first += ch;
    EXPECT_EQ(first, " UNTWINE version 1.2 - duplicate file manager") << c.name;
    if (c.at_prompt) {
        // The rest up to the prompt fits in the pipe; then a key's echo
        // is the first output after the reader has gone.
        ASSERT_TRUE(wait_key_mode(s)) << c.name;
        close(p[0]);
        EXPECT_TRUE(exists(tree.at("C/WORK/UNTWINE$.SRT")));
        s.send("i");
    } else {
        close(p[0]);
    }
    EXPECT_EQ(s.wait_exit(), 0) << c.name;
    EXPECT_EQ(s.output, "") << c.name;  // the error stream stayed quiet
    expect_same_settings(before, s, c.name);
    EXPECT_EQ(leftovers(tree), std::vector<std::string>{}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Terminal, ClosedStandardOutput, ::testing::ValuesIn(CLOSED_CASES),
                         CaseName());

// Ctrl-\ at a one-key prompt is a key like others, outside every set: it
// raises no SIGQUIT there.  (Ctrl-Z stops the program: see below.)
TEST_F(Terminal, TheQuitKeyAtAPromptIsJustAKey) {
    two_copies();
    PtySession s;
    ASSERT_TRUE(start(s, {"r"}));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_TRUE(wait_key_mode(s));
    s.send("\x1c");
    ASSERT_TRUE(wait_key_mode(s));
    s.send("q");
    ASSERT_TRUE(s.wait_for("q\b"));
    ASSERT_TRUE(wait_key_mode(s));
    s.send("\r");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    EXPECT_NE(s.output.find(CLOSING), std::string::npos);
    expect_clean(s, "quit key");
}

// ---- typed answers are whole lines ---------------------------------------

namespace {

// Nothing more arrives for a while after `from`: the program waits.
bool quiet_after(PtySession &s, size_t from, int ms = 300) {
    s.wait_for("\x01\x02 never", scaled_ms(ms));
    return s.output.size() == from;
}

// Three copies of SAME.TXT in A, B and C below C:\WORK, listed as [1] C,
// [2] B, [3] A.
void three_copies(const TempTree &t) {
    for (const char *d : {"A", "B", "C"})
        write_file(t.at(std::string("C/WORK/") + d + "/SAME.TXT"), std::string(d) + "\n");
}

}  // namespace

// At a terminal the rest of a typed line never answers a later question:
// a list with a blank in it, an update list with a blank, a number with
// another after it and a new name with a blank are each refused as a
// whole with one line, nothing is done, and the next question waits for
// an answer of its own.  With -p no "Are you sure?" would stop a wrong
// deletion.
TEST_F(Terminal, ALineOfMoreThanOneWordActsOnNothing) {
    three_copies(tree);
    const std::string refused = " More than one word: nothing done.\r\n";
    const std::string pause = " Press any key to continue...";
    PtySession s;
    ASSERT_TRUE(start(s, {"r", "-p", "-l"}));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;

    // Each round: a key, then typed lines, then the refusal and the key
    // pause, and the group listed again with its three copies.
    struct Round {
        const char *name;
        const char *key;
        std::vector<std::pair<const char *, const char *>> answers;  // question, line
    };
    const Round rounds[] = {
        {"delete list", "d\r", {{" Which files to delete? ", "1 2\n"}}},
        {"update list", "u\r", {{" Which files to update? ", "1, 3\n"}}},
        {"update source",
         "u\r",
         {{" Which files to update? ", "1\n"}, {" According to which file? ", "3 2\n"}}},
        {"rename number", "r\r", {{" Which file to rename? ", "1 2\n"}}},
        {"new name",
         "r\r",
         {{" Which file to rename? ", "1\n"}, {" New name (including path) ? ", "New Name.txt\n"}}},
    };
    for (const Round &r : rounds) {
        ASSERT_TRUE(wait_key_mode(s)) << r.name;
        size_t at = s.output.size();
        s.send(r.key);
        for (const auto &qa : r.answers) {
            ASSERT_TRUE(wait_after(s, at, qa.first)) << r.name << since(s, at);
            s.send(qa.second);
        }
        ASSERT_TRUE(wait_after(s, at, pause)) << r.name << since(s, at);
        std::string got = since(s, at);
        EXPECT_NE(got.find(refused), std::string::npos) << r.name << got;
        EXPECT_EQ(got.find("Invalid instance number"), std::string::npos) << r.name << got;
        EXPECT_EQ(got.find(" Delete "), std::string::npos) << r.name << got;
        EXPECT_EQ(got.find("Updat"), std::string::npos) << r.name << got;
        EXPECT_EQ(got.find("Renamed"), std::string::npos) << r.name << got;
        // a refused answer is the last question of its round
        if (std::string(r.name) == "update list") {
            EXPECT_EQ(got.find(" According to which file? "), std::string::npos) << got;
        }
        if (std::string(r.name) == "rename number") {
            EXPECT_EQ(got.find(" New name"), std::string::npos) << got;
        }
        ASSERT_TRUE(wait_key_mode(s)) << r.name;
        at = s.output.size();
        s.send(" ");
        ASSERT_TRUE(wait_after(s, at, PROMPT)) << r.name;
        EXPECT_NE(since(s, at).find("[3] \\WORK\\A\\SAME.TXT"), std::string::npos) << r.name;
    }
    for (const char *d : {"A", "B", "C"})
        EXPECT_EQ(read_file(tree.at(std::string("C/WORK/") + d + "/SAME.TXT")),
                  std::string(d) + "\n")
            << d;

    // The next question waits for its own answer: nothing of "1 2" or
    // "Name.txt" answers it.
    ASSERT_TRUE(wait_key_mode(s));
    size_t at = s.output.size();
    s.send("d\r");
    ASSERT_TRUE(wait_after(s, at, " Which files to delete? "));
    size_t asked = s.output.size();
    EXPECT_TRUE(quiet_after(s, asked)) << since(s, asked);
    EXPECT_TRUE(exists(tree.at("C/WORK/B/SAME.TXT")));
    s.send("2\n");
    ASSERT_TRUE(wait_after(s, asked, " \\WORK\\B\\SAME.TXT deleted.\r\n")) << since(s, asked);
    ASSERT_TRUE(wait_after(s, asked, pause));
    EXPECT_EQ(since(s, asked).find("Invalid"), std::string::npos) << since(s, asked);
    ASSERT_TRUE(wait_key_mode(s));
    at = s.output.size();
    s.send(" ");
    ASSERT_TRUE(wait_after(s, at, PROMPT));

    // and a rename typed right renames
    ASSERT_TRUE(wait_key_mode(s));
    at = s.output.size();
    s.send("r\r");
    ASSERT_TRUE(wait_after(s, at, " Which file to rename? "));
    asked = s.output.size();
    EXPECT_TRUE(quiet_after(s, asked)) << since(s, asked);
    s.send("1\n");
    ASSERT_TRUE(wait_after(s, asked, " New name (including path) ? "));
    asked = s.output.size();
    EXPECT_TRUE(quiet_after(s, asked)) << since(s, asked);
    s.send("NEW.TXT\n");
    ASSERT_TRUE(wait_after(s, asked, " Renamed \\WORK\\C\\SAME.TXT to NEW.TXT.\r\n"))
        << since(s, asked);
    ASSERT_TRUE(wait_after(s, asked, pause));
    ASSERT_TRUE(wait_key_mode(s));
    s.send(" ");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    EXPECT_TRUE(ends_with(s.output, CLOSING + CURSOR_ON));
    EXPECT_EQ(read_file(tree.at("C/NEW.TXT")), "C\n");
    EXPECT_FALSE(exists(tree.at("C/NAME.TXT")));
    EXPECT_FALSE(exists(tree.at("C/NEW")));
    EXPECT_TRUE(exists(tree.at("C/WORK/A/SAME.TXT")));
    EXPECT_EQ(log_without_times(read_file(tree.at("C/WORK/UNTWINE0.LOG"))),
              "\\WORK\\B\\SAME.TXT deleted: <time>\n"
              "\\WORK\\C\\SAME.TXT renamed to NEW.TXT: <time>\n");
    expect_clean(s, "whole lines");
}

// A cursor or function key at "Press any key to continue..." is taken
// whole: its scan code (PgDn 81, F7 65, Del 83, Ins 82, F10 68: q, a, s,
// r, d folded) is left for no question, so the next prompt shows nothing
// until a key is typed.
TEST_F(Terminal, ACursorKeyAtTheKeyPauseLeavesNoKey) {
    two_copies();
    PtySession s;
    ASSERT_TRUE(start(s, {"r"}));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    const struct {
        const char *name, *seq;
    } keys[] = {
        {"PgDn", "\033[6~"}, {"F7", "\033[18~"},  {"Del", "\033[3~"},
        {"Ins", "\033[2~"},  {"F10", "\033[21~"}, {"Up", "\033OA"},
    };
    for (const auto &k : keys) {
        ASSERT_TRUE(wait_key_mode(s)) << k.name;
        size_t at = s.output.size();
        s.send("h\r");
        ASSERT_TRUE(wait_after(s, at, " Press any key to continue...")) << k.name;
        ASSERT_TRUE(wait_key_mode(s)) << k.name;
        at = s.output.size();
        s.send(k.seq);
        ASSERT_TRUE(wait_after(s, at, PROMPT)) << k.name;
        size_t prompt_end = s.output.find(PROMPT, at) + strlen(PROMPT);
        ASSERT_TRUE(wait_key_mode(s)) << k.name;
        EXPECT_TRUE(quiet_after(s, s.output.size(), 200)) << k.name;
        s.send("x");
        ASSERT_TRUE(wait_after(s, prompt_end, "x\b")) << k.name;
        EXPECT_EQ(s.output.substr(prompt_end), "x\b") << k.name;
    }
    ASSERT_TRUE(wait_key_mode(s));
    s.send("q\r");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    expect_clean(s, "key pause");
}

// ---- stopped and continued ------------------------------------------------

namespace {

// Valgrind takes every signal itself and does not carry out a stop
// signal's default action, so under a wrapper the program never stops.
bool stops_are_real() { return wrapper_words().empty(); }

// A key typed now is a key: taken at once, without the terminal's echo.
void expect_raw_keys(PtySession &s, const std::string &what) {
    ASSERT_TRUE(wait_key_mode(s)) << what;
    size_t at = s.output.size();
    s.send("q");
    ASSERT_TRUE(wait_after(s, at, "q\b")) << what << since(s, at);
    EXPECT_EQ(since(s, at), "q\b") << what;
    ASSERT_TRUE(wait_key_mode(s)) << what;
    s.send("\r");
}

// Continued, the program asks the question on the screen again: from the
// start of the line, as it stood.
void expect_asked_again(PtySession &s, size_t from, const std::string &what) {
    EXPECT_TRUE(wait_after(s, from, "\r" + std::string(PROMPT))) << what << since(s, from);
}

}  // namespace

namespace {

const Way STOP_WAYS[] = {{"Ctrl-Z", "\x1a", 0}, {"SIGTSTP", nullptr, SIGTSTP}};

}  // namespace

// Stopped at a key prompt -- Ctrl-Z typed, or SIGTSTP from outside, under
// a shell with job control -- the program gives the terminal back with
// the user's settings before it stops; continued, it takes the key mode
// up again, asks the question again, and keys are raw as before.
struct StoppedAndContinued : Terminal, ::testing::WithParamInterface<Way> {};

TEST_P(StoppedAndContinued, AtAKeyPrompt) {
    const Way &w = GetParam();
    if (!stops_are_real()) GTEST_SKIP() << "no stop signal stops a program under the wrapper";
    two_copies();
    PtySession s;
    ASSERT_TRUE(s.start_job(tree, {"r"}, in_work(), &user)) << w.name;
    ASSERT_TRUE(s.wait_for(PROMPT)) << w.name << s.output;
    ASSERT_TRUE(wait_key_mode(s)) << w.name;
    send_break(s, w);
    ASSERT_TRUE(s.wait_job_stopped()) << w.name;
    expect_same_settings(before, s, std::string(w.name) + ", stopped");
    size_t stopped = s.output.size();
    s.resume();
    expect_asked_again(s, stopped, w.name);
    expect_raw_keys(s, w.name);
    EXPECT_EQ(s.wait_exit(), 0) << w.name << s.output;
    EXPECT_TRUE(ends_with(s.output, CLOSING + CURSOR_ON)) << w.name;
    expect_clean(s, w.name);
}

INSTANTIATE_TEST_SUITE_P(Terminal, StoppedAndContinued, ::testing::ValuesIn(STOP_WAYS),
                         [](const ::testing::TestParamInfo<Way> &p) {
                             return test_name_of(p.param.name);
                         });

// Stopped where no handler sees it (SIGSTOP) while the shell puts its own
// settings on the terminal, as a shell does when a job stops: continued,
// the program puts the key mode back and asks the question again.
TEST_F(Terminal, ContinuedAfterTheShellTookTheTerminal) {
    two_copies();
    PtySession s;
    ASSERT_TRUE(start(s, {"r"}));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_TRUE(wait_key_mode(s));
    ASSERT_TRUE(s.stop());
    ASSERT_EQ(tcsetattr(s.slave, TCSANOW, &before), 0);
    size_t stopped = s.output.size();
    s.resume();
    expect_asked_again(s, stopped, "SIGSTOP");
    expect_raw_keys(s, "SIGSTOP");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    expect_clean(s, "SIGSTOP");
}

// Ctrl-Z at a typed answer stops the program in the terminal's own mode;
// continued, the answer is read on and the next key is raw.
TEST_F(Terminal, StoppedAndContinuedAtATypedAnswer) {
    if (!stops_are_real()) GTEST_SKIP() << "no stop signal stops a program under the wrapper";
    two_copies();
    PtySession s;
    ASSERT_TRUE(s.start_job(tree, {"r"}, in_work(), &user));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_TRUE(wait_key_mode(s));
    s.send("r\r");
    ASSERT_TRUE(s.wait_for(" Which file to rename? "));
    s.send("\x1a");
    ASSERT_TRUE(s.wait_job_stopped());
    expect_same_settings(before, s, "stopped at an answer");
    s.resume();
    size_t at = s.output.size();
    s.send("9\n");
    ASSERT_TRUE(wait_after(s, at, " You must enter a file between 1 and 2.\r\n")) << since(s, at);
    ASSERT_TRUE(wait_after(s, at, " Press any key to continue..."));
    ASSERT_TRUE(wait_key_mode(s));
    s.send(" ");
    ASSERT_TRUE(wait_after(s, at, PROMPT));
    expect_raw_keys(s, "after the answer");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    expect_clean(s, "typed answer");
}

// ---- the file-size limit ----------------------------------------------------

// An update written past the file-size limit (ulimit -f) fails as on a
// full disk: the copy's error is reported, its temporary file removed,
// the destination kept, and the run goes on to its normal end.
TEST_F(Terminal, AnUpdatePastTheFileSizeLimitFailsLikeAFullDisk) {
    write_file(tree.at("C/WORK/A/BIG.DAT"), "");
    ASSERT_EQ(truncate(tree.at("C/WORK/A/BIG.DAT").c_str(), 8LL * 1024 * 1024), 0);
    write_file(tree.at("C/WORK/B/BIG.DAT"), "old contents\n");
    PtySession s;
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit low = was;
    low.rlim_cur = 1024 * 1024;
    if (was.rlim_max != RLIM_INFINITY && was.rlim_max < low.rlim_cur) low.rlim_cur = was.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    bool started = start(s, {"r"});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
    ASSERT_TRUE(started);
    // [1] B, [2] A: update B from A.
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_TRUE(wait_key_mode(s));
    s.send("u\r");
    ASSERT_TRUE(s.wait_for(" Which files to update? "));
    s.send("1\n");
    ASSERT_TRUE(s.wait_for(" According to which file? "));
    s.send("2\n");
    ASSERT_TRUE(s.wait_for(" Press any key to continue...")) << s.output;
    EXPECT_NE(s.output.find("\\WORK\\B\\BIG.DAT: File too large\r\n"), std::string::npos)
        << s.output;
    EXPECT_EQ(s.output.find(" Updated "), std::string::npos);
    ASSERT_TRUE(wait_key_mode(s));
    size_t at = s.output.size();
    s.send(" ");
    ASSERT_TRUE(wait_after(s, at, PROMPT));
    ASSERT_TRUE(wait_key_mode(s));
    s.send("q\r");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    EXPECT_TRUE(ends_with(s.output, CLOSING + CURSOR_ON));
    EXPECT_EQ(read_file(tree.at("C/WORK/B/BIG.DAT")), "old contents\n");
    expect_clean(s, "file-size limit");
}
