// harness.cpp - temporary drives, running the real binary, files on disk.
#include "harness.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Runs the program under test inside throwaway directory trees and gathers what it prints and how
// it ends. A TempTree supplies the directories that stand for drives C and D, and exec_child,
// called in a freshly forked process, passes them on through environment variables before it
// executes the binary. run_untwine carries one run from start to end over pipes, while PipeSession
// and PtySession keep the process alive between calls, so a test can send text, wait for output
// and then collect the status with wait_exit. Their time-outs are stretched by scaled_ms and
// measured with now_ms. ScopedDrives maps the same directories for code called in the test process
// itself.
const char *const BANNER = " UNTWINE version 1.2 - duplicate file manager\n\n";
// Spacing is content here: the two blanks before the first newline and the tabs after -l belong to
// the text, so tidying them changes it.
const char *const USAGE_TEXT = " usage: UNTWINE cmd [ [drive:][path] ] [ -<sw1>.. -<swn> ]  \n"
                               "\n"
                               " commands:\n"
                               " r - untwine disk ( prompt user for actions on duplicate files )\n"
                               " p - purge files matching template ( default is *.BAK )\n"
                               " ? - more instructions on how to use UNTWINE\n"
                               "\n"
                               " switches:\n"
                               " -p              : Suppress prompt on delete with 'Are you sure?'\n"
                               " -l    \t\t : Log actions in logfile ( delete, rename, move )\n"
                               " -i[template]    : Include files matching template\n";

// Opens up the directories below p so that their entries can be deleted. A directory gets its new
// mode before the iterator moves on and descends into it, so even one that was closed to its owner
// can be entered. p itself is not visited.
static void make_writable(const fs::path &p) {
    std::error_code ec;
    for (auto it =
             fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Symbolic links are left out because chmod follows them and would change a directory
        // outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
}

// An empty TMPDIR counts as unset. Throws when the directory cannot be made, so a constructed tree
// has its root and both drive directories.
TempTree::TempTree() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/untwine-t-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    root = buf.data();
    c = root + "/C";
    d = root + "/D";
    make_dirs(c);
    make_dirs(d);
}

TempTree::~TempTree() {
    std::error_code ec;
    // The root comes first: make_writable changes what lies below its argument, and could not even
    // list a root without read permission.
    chmod(root.c_str(), 0755);
    make_writable(root);
    // File system errors end up in ec and are dropped; an exception leaving a destructor would end
    // the whole test process.
    fs::remove_all(root, ec);
}

// A directory that exists already is no error, so callers may repeat a path or share parents.
void make_dirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw std::runtime_error("mkdir " + path + ": " + ec.message());
}

// Creates missing parent directories and replaces any earlier content. Throws on failure to open
// or write, so a test does not go on with half a fixture.
void write_file(const std::string &path, const std::string &content, unsigned mode) {
    fs::path p(path);
    if (p.has_parent_path()) make_dirs(p.parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("create " + path + ": " + strerror(errno));
    size_t off = 0;
    // write may take less than it was given; off counts what is stored and the next round
    // continues from there.
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("write " + path);
        }
        off += (size_t)n;
    }
    close(fd);
    // Set last and by chmod: the umask does not cut the mode down, and a read-only mode such as
    // 0444 arrives after the content is in place.
    chmod(path.c_str(), mode);
}

// A file that cannot be opened gives the same empty string as an empty file; exists tells the two
// apart. Reading to the end instead of asking for the size also suits /proc files, which report a
// size of 0.
std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::string();
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// lstat looks at the entry itself, so a symbolic link counts even when its target is gone.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void set_mtime(const std::string &path, time_t t) {
    // Access time first, then modification time, both in whole seconds.
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), tv);
}

time_t get_mtime(const std::string &path) {
    struct stat st;
    // -1 marks an entry that could not be examined.
    if (lstat(path.c_str(), &st) != 0) return (time_t)-1;
    return st.st_mtime;
}

// Gives paths relative to dir, with a '/' after directories: a directory A holding X.TXT yields
// "A/" and "A/X.TXT".
std::vector<std::string> list_tree(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string rel = fs::relative(it->path(), dir, ec).string();
        if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
        out.push_back(rel);
    }
    // Directory order is up to the file system; sorting lets a test compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// One level only, bare names without a mark for directories. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// What the suite is run with reaches every run of the program: the
// sanitizers' options and the thread count (CI runs the suite with several
// threads).  A test that sets or unsets one itself has its way.
static void pass_env(std::vector<std::string> &env, const RunOptions &o) {
    static const char *const passed[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                         "UNTWINE_THREADS"};
    for (const char *name : passed) {
        const char *value = getenv(name);
        std::string key = std::string(name) + "=";
        // rfind with position 0 tests for a prefix, and the '=' in the key keeps a longer variable
        // name from matching. The unset list is checked separately because make_env has already
        // erased those entries, so env alone would not show that the test wants the variable gone.
        bool own = std::any_of(env.begin(), env.end(),
                               [&](const std::string &e) { return e.rfind(key, 0) == 0; }) ||
                   std::find(o.unset.begin(), o.unset.end(), name) != o.unset.end();
        if (value && !own) env.push_back(key + value);
    }
}

// Builds the environment from nothing, so the caller's own variables do not leak into a run. The
// order decides who wins: defaults, then removals from o.unset, then o.env, so a name in both
// lists ends up set.
static std::vector<std::string> make_env(const TempTree &tree, const RunOptions &o) {
    std::vector<std::string> env;
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    env.push_back("LC_ALL=C");
    env.push_back("TERM=xterm");  // a terminal that takes the screen sequences
    env.push_back("UNTWINE_DRIVE_C=" + tree.c);
    if (o.map_d) env.push_back("UNTWINE_DRIVE_D=" + tree.d);
    for (const std::string &name : o.unset) {
        std::string key = name + "=";
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(key, 0) == 0; }),
                  env.end());
    }
    for (auto &kv : o.env) {
        std::string key = kv.first + "=";
        // Drops the default of the same name first; two entries for one name would leave it to the
        // program's lookup which of them counts.
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(key, 0) == 0; }),
                  env.end());
        env.push_back(key + kv.second);
    }
    // Last, since it must see what the test has set in order not to override it.
    pass_env(env, o);
    return env;
}

// UNTWINE_WRAPPER="valgrind --error-exitcode=99 -q" runs every started
// binary under that command (words split at white space; the first one is
// looked up in this process's PATH, since the child's own is minimal).
std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char *w = getenv("UNTWINE_WRAPPER");
    std::string cur;
    for (const char *p = w ? w : ""; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    // execve does no PATH search, so a bare command name has to be turned into a path here. One
    // that already holds a '/' is used as it stands.
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char *path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        // With "/usr/bin:/bin" the pieces start at 0 and 9; the last has no ':' after it, so end
        // becomes 13, start becomes 14 and the loop stops.
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string cand = dirs.substr(start, end - start) + "/" + words[0];
            if (access(cand.c_str(), X_OK) == 0) {
                words[0] = cand;
                break;
            }
            start = end + 1;
        }
    }
    return words;
}

// UNTWINE_TIMEOUT_SCALE=N stretches every time-out of the harness N times,
// for a binary slowed down by a wrapper.
int scaled_ms(int ms) {
    const char *s = getenv("UNTWINE_TIMEOUT_SCALE");
    // Text that is no number gives 0, which the lower bound turns into 1, so a bad setting leaves
    // time-outs unchanged.
    long k = s ? strtol(s, nullptr, 10) : 1;
    if (k < 1) k = 1;
    if (k > 1000) k = 1000;
    // Multiplied in 64 bits and capped at a day, 86400000 ms, which fits an int: 5000 ms at scale
    // 20 gives 100000, while 200000 ms at scale 1000 is cut to the cap.
    return (int)std::min<long long>((long long)ms * k, 24LL * 3600 * 1000);
}

// Runs in the forked child and leaves it by execve or _exit, so the copied test process does not
// flush its buffers or run its exit handlers a second time. Failures show up as exit statuses: 126
// for the directory or the copy, 77 for before_exec, 127 for execve.
[[noreturn]] static void exec_child(const TempTree &tree, const std::vector<std::string> &args,
                                    const RunOptions &o) {
    std::string dir = tree.at(o.cwd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<std::string> env = make_env(tree, o);
    std::string bin = o.binary.empty() ? std::string(UNTWINE_BIN) : o.binary;
    // a run that becomes another user first may not reach the build tree
    // (a checkout below a private directory): it runs a copy in the tree
    if (o.before_exec && o.binary.empty()) {
        // The process number keeps the copies of runs that overlap in one tree apart.
        std::string copy = tree.root + "/untwine." + std::to_string(getpid());
        std::error_code ec;
        if (!std::filesystem::copy_file(bin, copy,
                                        std::filesystem::copy_options::overwrite_existing, ec) ||
            chmod(copy.c_str(), 0755) != 0)
            _exit(126);
        bin = copy;
    }
    std::vector<std::string> wrap = wrapper_words();
    // v holds pointers into wrap, bin, args and env, so these four must stay alive and unchanged
    // up to execve.
    ExecVectors v = exec_vectors(wrap, bin, args, env);
    // An ignored signal stays ignored across execve, and spawn_piped ignores SIGPIPE in the test
    // process; without this reset the program would inherit that.
    signal(SIGPIPE, SIG_DFL);
    // Comes after the copy and the environment are ready, since the process may have fewer rights
    // once the hook has run.
    if (o.before_exec && o.before_exec() != 0) _exit(77);
    execve(v.argv[0], v.argv.data(), v.envp.data());
    _exit(127);
}

// Folds both ways of ending into one number, as shells do: exit 3 gives 3, death by SIGKILL (9)
// gives 137.
static int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

static long long now_ms() {
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set, so a deadline built on it
    // holds.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Starts the program with its standard streams on pipes: *in_w (-1 when
// standard input is closed), *out_r and *err_r are the test's ends.
static pid_t spawn_piped(const TempTree &tree, const std::vector<std::string> &args,
                         const RunOptions &o, int *in_w, int *out_r, int *err_r) {
    // in keeps its -1 when no pipe is made for it, which is how *in_w tells the caller that there
    // is no input.
    int in[2] = {-1, -1}, out[2], err[2];
    if ((!o.no_stdin && pipe(in) != 0) || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (o.no_stdin) {
            close(0);
        } else {
            dup2(in[0], 0);
            close(in[0]);
            // If the child kept this copy of the write end, it would hold its own standard input
            // open and not see the end of input after the test closes its side.
            close(in[1]);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        // The file takes the place of the pipe on descriptor 1, so the test's end of the output
        // pipe reports its end without data.
        if (!o.stdout_path.empty()) {
            int fd = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
            close(fd);
        }
        exec_child(tree, args, o);
    }
    // Makes a write to a program that has gone fail with EPIPE instead of killing the test
    // process. It is set after the fork and stays in force for the whole test process.
    signal(SIGPIPE, SIG_IGN);
    if (!o.no_stdin) close(in[0]);
    // The parent must give up its write ends, or reading out_r and err_r would not reach an end
    // when the program exits.
    close(out[1]);
    close(err[1]);
    *in_w = in[1];
    *out_r = out[0];
    *err_r = err[0];
    return pid;
}

// Serves input, output and errors in one poll loop. Writing all input first could lock up both
// sides: the program blocked on a full output pipe, the test on a full input pipe. The loop ends
// when both output streams have ended, at the deadline, or on a poll error.
RunResult run_untwine(const TempTree &tree, const std::vector<std::string> &args,
                      const RunOptions &o) {
    RunResult r;
    int in_w, out_r, err_r;
    pid_t pid = spawn_piped(tree, args, o, &in_w, &out_r, &err_r);
    // poll reports room for some bytes, not for all; a blocking write of a long input would then
    // wait inside write, past the deadline and with output unread.
    if (in_w >= 0) fcntl(in_w, F_SETFL, O_NONBLOCK);
    size_t in_off = 0;
    int in_fd = in_w;
    // With nothing to send, closing at once lets the program see the end of its input.
    if (in_fd >= 0 && o.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    long long deadline = now_ms() + scaled_ms(o.timeout_ms);
    while (out_open || err_open) {
        struct pollfd p[3];
        int n = 0;
        // Places of the three descriptors in p, which is packed anew each round; -1 means not
        // polled this time.
        int io = -1, oo = -1, eo = -1;
        if (in_fd >= 0) {
            p[n] = {in_fd, POLLOUT, 0};
            io = n++;
        }
        if (out_open) {
            p[n] = {out_r, POLLIN, 0};
            oo = n++;
        }
        if (err_open) {
            p[n] = {err_r, POLLIN, 0};
            eo = n++;
        }
        long long left = deadline - now_ms();
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        int rc = poll(p, (nfds_t)n, (int)std::min<long long>(left, 1000));
        if (rc < 0 && errno != EINTR) break;
        // Nothing ready or interrupted: go round again, where the deadline is checked.
        if (rc <= 0) continue;
        if (io >= 0 && (p[io].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_fd, o.input.data() + in_off, o.input.size() - in_off);
            if (w > 0) in_off += (size_t)w;
            // Any error but a full pipe counts as everything sent, so the input is closed below
            // and the output is still collected. A program may well end without reading all its
            // input.
            if (w < 0 && errno != EAGAIN) in_off = o.input.size();
            if (in_off >= o.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        char buf[65536];
        // A closed pipe can report POLLHUP without POLLIN; the read then returns 0 and marks the
        // stream as ended.
        if (oo >= 0 && (p[oo].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(out_r, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, (size_t)k);
            else
                out_open = false;
        }
        if (eo >= 0 && (p[eo].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(err_r, buf, sizeof buf);
            if (k > 0)
                r.err.append(buf, (size_t)k);
            else
                err_open = false;
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_r);
    close(err_r);
    int st = 0;
    if (r.timed_out) {
        kill(pid, SIGKILL);
    }
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    // A time-out gives -1, not the 137 that the SIGKILL above would decode to. Output collected
    // before it stays in the result.
    r.status = r.timed_out ? -1 : decode_status(st);
    return r;
}

RunResult run_untwine(const TempTree &tree, const std::vector<std::string> &args,
                      const std::string &input, const std::string &cwd) {
    RunOptions o;
    o.input = input;
    o.cwd = cwd;
    return run_untwine(tree, args, o);
}

// ---- piped sessions -----------------------------------------------------

PipeSession::~PipeSession() {
    // wait_exit sets pid to -1 once the process is reaped. The test for a positive number matters,
    // as kill with -1 signals every process the user may reach.
    if (pid > 0) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
    for (int fd : {in, out, err})
        if (fd >= 0) close(fd);
}

void PipeSession::start(const TempTree &tree, const std::vector<std::string> &args,
                        const RunOptions &o) {
    pid = spawn_piped(tree, args, o, &in, &out, &err);
}

// Stops early when the program has gone, and sends nothing once close_input has been called.
void PipeSession::send(const std::string &text) {
    size_t off = 0;
    while (in >= 0 && off < text.size()) {
        ssize_t n = write(in, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program has gone: its reader with it
        off += (size_t)n;
    }
}

void PipeSession::close_input() {
    // The program sees the end of its input. The descriptor is then forgotten, so a second call
    // does nothing.
    if (in >= 0) close(in);
    in = -1;
}

// One poll of both streams: what arrived is appended, a stream at its end
// is closed.
bool PipeSession::read_some(int timeout_ms) {
    struct pollfd p[2];
    nfds_t n = 0;
    for (int fd : {out, err})
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    // False means that both streams have ended; a time-out still gives true, so callers need a
    // deadline of their own.
    if (n == 0) return false;
    if (poll(p, n, timeout_ms) <= 0) return true;
    for (nfds_t i = 0; i < n; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t k = read(p[i].fd, buf, sizeof buf);
        // A reference to the member, so that closing below also resets it and the next poll leaves
        // the stream out.
        int &fd = p[i].fd == out ? out : err;
        std::string &to = p[i].fd == out ? output : errors;
        if (k > 0) {
            to.append(buf, (size_t)k);
        } else if (k == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }
    return true;
}

// Looks from mark, the end of the previous match, so each successful wait uses up its text. With
// output "Y/N? Y/N? " a first wait for "Y/N?" moves mark to 4, a second finds the text at 5 and
// moves it to 9. Errors are read along the way but not searched.
bool PipeSession::wait_for(const std::string &text, int timeout_ms) {
    long long deadline = now_ms() + scaled_ms(timeout_ms);
    size_t at;
    while ((at = output.find(text, mark)) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0 || !read_some((int)std::min<long long>(left, 100))) return false;
    }
    mark = at + text.size();
    return true;
}

// Closes the input first, since a program that reads to the end of it would otherwise not finish.
// Gives the decoded status, or -1 when the program had to be killed.
int PipeSession::wait_exit(int timeout_ms) {
    close_input();
    long long deadline = now_ms() + scaled_ms(timeout_ms);
    // Reads on until both streams end, so that the program cannot hang on a full pipe while the
    // test waits for it.
    while (read_some(100))
        if (now_ms() > deadline) break;
    int st = 0;
    // The end of the streams comes before the end of the process, so its exit is polled for
    // separately within the same deadline.
    pid_t w;
    while ((w = waitpid(pid, &st, WNOHANG)) == 0 && now_ms() <= deadline) usleep(1000);
    if (w != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
    }
    pid = -1;
    return decode_status(st);
}

// ---- pseudo-terminal sessions ----------------------------------------

PtySession::~PtySession() {
    // With start_job, pid is the shell and job the program, which is no child of the test and so
    // is killed but not waited for. Once pid is cleared the job's number may have passed to
    // another process, hence the double condition.
    if (job > 0 && pid > 0) kill(job, SIGKILL);
    if (pid > 0) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

bool PtySession::start(const TempTree &tree, const std::vector<std::string> &args,
                       const RunOptions &o) {
    return start_with(tree, args, o, nullptr, -1);
}

// A null settings pointer leaves the terminal at its defaults. With out_fd of 0 or more only
// standard output goes there; input and errors stay on the terminal.
bool PtySession::start_with(const TempTree &tree, const std::vector<std::string> &args,
                            const RunOptions &o, const struct termios *settings, int out_fd) {
    struct winsize ws = {o.rows, o.columns, 0, 0};
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, settings, &ws) != 0) return false;
    pid_t p = fork();
    if (p < 0) {
        close(m);
        close(s);
        return false;
    }
    if (p == 0) {
        close(m);
        // Only a session leader can take a controlling terminal, so setsid must precede the ioctl.
        // With it, control characters typed at the master can raise signals in the program.
        setsid();
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(out_fd >= 0 ? out_fd : s, 1);
        dup2(s, 2);
        if (s > 2) close(s);
        if (out_fd > 2) close(out_fd);
        exec_child(tree, args, o);
    }
    master = m;
    // The slave end stays open in the test, so settings can read the terminal's state even after
    // the program has ended.
    slave = s;
    pid = p;
    return true;
}

bool PtySession::start_job(const TempTree &tree, const std::vector<std::string> &args,
                           const RunOptions &o, const struct termios *settings) {
    struct winsize ws = {24, 80, 0, 0};
    int m = -1, s = -1, ids[2];
    if (openpty(&m, &s, nullptr, settings, &ws) != 0) return false;
    if (pipe2(ids, O_CLOEXEC) != 0) {
        close(m);
        close(s);
        return false;
    }
    pid_t p = fork();
    if (p < 0) {
        close(m);
        close(s);
        close(ids[0]);
        close(ids[1]);
        return false;
    }
    if (p == 0) {
        // the shell: leads the session, owns the terminal, waits for its job
        close(m);
        close(ids[0]);
        setsid();
        ioctl(s, TIOCSCTTY, 0);
        pid_t g = fork();
        if (g == 0) {
            close(ids[1]);
            setpgid(0, 0);
            // into the foreground, as a shell puts its job there
            sigset_t ttou, old;
            sigemptyset(&ttou);
            sigaddset(&ttou, SIGTTOU);
            // tcsetpgrp from a background process group raises SIGTTOU, which would stop the job
            // before it starts; with the signal blocked the call goes through.
            sigprocmask(SIG_BLOCK, &ttou, &old);
            tcsetpgrp(s, getpid());
            // The signal mask survives execve, so the old one is put back before the program
            // starts.
            sigprocmask(SIG_SETMASK, &old, nullptr);
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            if (s > 2) close(s);
            exec_child(tree, args, o);
        }
        if (g < 0) _exit(125);
        setpgid(g, g);  // whichever of the two comes first
        close(s);
        if (write(ids[1], &g, sizeof g) != (ssize_t)sizeof g) _exit(125);
        close(ids[1]);
        int st = 0;
        // Without WUNTRACED a stopped job does not end this wait, so the shell stays until the
        // program has really ended.
        while (waitpid(g, &st, 0) < 0) {
            if (errno != EINTR) _exit(125);
        }
        // Passes the program's end on in the same form as decode_status, so wait_exit on the shell
        // yields the program's status.
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    // With this copy closed, the read below returns 0 if the shell ends without having sent a
    // number, instead of waiting for good.
    close(ids[1]);
    pid_t g = -1;
    ssize_t n;
    while ((n = read(ids[0], &g, sizeof g)) < 0 && errno == EINTR) {}
    close(ids[0]);
    master = m;
    slave = s;
    pid = p;
    // pid and the terminal are stored by now, so the destructor cleans up after this failure too.
    if (n != (ssize_t)sizeof g) return false;
    job = g;
    return true;
}

// waitpid cannot watch a grandchild, so the state letter is read from /proc. In "812 (untwine) T
// 811" it stands two places after the ')'.
bool PtySession::wait_job_stopped(int timeout_ms) {
    if (job <= 0) return false;
    long long deadline = now_ms() + scaled_ms(timeout_ms);
    while (now_ms() < deadline) {
        std::string st = read_file("/proc/" + std::to_string(job) + "/stat");
        // Searched from the end, as the program name in the parentheses may itself contain a ')'.
        size_t close_paren = st.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < st.size() &&
            st[close_paren + 2] == 'T')
            return true;
        // keep draining so the job never blocks on a full terminal
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
            char buf[4096];
            ssize_t k = read(master, buf, sizeof buf);
            if (k > 0) output.append(buf, (size_t)k);
        }
    }
    return false;
}

bool PtySession::settings(struct termios *t) const {
    memset(t, 0, sizeof *t);  // the padding too, so whole records compare
    return slave >= 0 && tcgetattr(slave, t) == 0;
}

// Watched without reaping (WNOWAIT): a program that ended instead is
// left for wait_exit, with its status.
bool PtySession::stop() {
    if (pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WEXITED is asked for as well, so a program that ends before it can be stopped wakes this
    // wait; si_code then tells the two cases apart.
    while (waitid(P_PID, (id_t)pid, &info, WSTOPPED | WEXITED | WNOWAIT) != 0)
        if (errno != EINTR) return false;
    return info.si_code == CLD_STOPPED;
}

void PtySession::resume() {
    // With a job, pid is only the shell, so the signal goes to the job.
    if (pid > 0) kill(job > 0 ? job : pid, SIGCONT);
}

// The bytes pass through the terminal as typed keys: depending on its settings, "\x03" raises an
// interrupt and not a character to read.
void PtySession::send(const std::string &keys) {
    size_t off = 0;
    while (off < keys.size()) {
        ssize_t n = write(master, keys.data() + off, keys.size() - off);
        if (n <= 0) break;
        off += (size_t)n;
    }
}

// Searches the whole output from its beginning, unlike PipeSession, so text that appeared before
// the call satisfies it at once.
bool PtySession::wait_for(const std::string &text, int timeout_ms) {
    long long deadline = now_ms() + scaled_ms(timeout_ms);
    while (output.find(text) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        struct pollfd p = {master, POLLIN, 0};
        int rc = poll(&p, 1, (int)left);
        if (rc <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        // The master has nothing more to give, so what has been collected decides.
        if (n <= 0) return output.find(text) != std::string::npos;
        output.append(buf, (size_t)n);
    }
    return true;
}

void PtySession::signal(int sig) {
    if (pid > 0) kill(job > 0 ? job : pid, sig);
}

int PtySession::wait_exit(int timeout_ms) {
    long long deadline = now_ms() + scaled_ms(timeout_ms);
    int st = 0;
    while (true) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            pid = -1;
            break;
        }
        // keep draining so the child never blocks on a full terminal
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) output.append(buf, (size_t)n);
        }
        // Past the deadline the process is killed and reaped, and the result is -1.
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            pid = -1;
            return -1;
        }
    }
    // what is still in the terminal's buffer
    struct pollfd p = {master, POLLIN, 0};
    // The test's own open slave keeps the terminal from reporting an end, so 50 ms without data
    // counts as empty.
    while (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, (size_t)n);
    }
    return decode_status(st);
}

// ---- unit-test drives --------------------------------------------------

ScopedDrives::ScopedDrives(const TempTree &tree, const std::string &cwd) {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) old_cwd = buf;
    // Clears the mappings of all 26 letters first, so that settings from the caller's environment
    // cannot add drives besides C and D.
    for (char l = 'A'; l <= 'Z'; ++l) {
        std::string k1 = std::string("UNTWINE_DRIVE_") + l;
        std::string k2 = std::string("UNTWINE_CWD_") + l;
        unsetenv(k1.c_str());
        unsetenv(k2.c_str());
    }
    setenv("UNTWINE_DRIVE_C", tree.c.c_str(), 1);
    setenv("UNTWINE_DRIVE_D", tree.d.c_str(), 1);
    setenv("TZ", "UTC", 1);
    // Makes the time functions of this process take up the new TZ.
    tzset();
    if (chdir(tree.at(cwd).c_str()) != 0) throw std::runtime_error("chdir " + cwd);
    // Called last, when the variables and the working directory are in place. Its result is kept
    // for the test instead of being checked here.
    init_status = dos_init();
}

ScopedDrives::~ScopedDrives() {
    // Leaves the tree, so that the process does not sit in a directory about to be removed;
    // declared after its TempTree, this object is destroyed before it. A failure to go back is
    // ignored.
    if (!old_cwd.empty() && chdir(old_cwd.c_str()) != 0) {}
    unsetenv("UNTWINE_DRIVE_C");
    unsetenv("UNTWINE_DRIVE_D");
}

// ---- shared pieces of the tests ----------------------------------------

struct termios fresh_pty_settings() {
    struct termios t;
    // Zeroed first, padding included, as in PtySession::settings, and still all zero when no
    // terminal can be opened.
    memset(&t, 0, sizeof t);
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(s, &t);
        close(m);
        close(s);
    }
    return t;
}

// Lays out wrapper, binary and arguments in that order, so argv[0] is what gets executed: wrapper
// words "/usr/bin/time" and "-p" with argument "r" give time, -p, the binary, r and the closing
// null. The strings are not copied and must outlive the result.
ExecVectors exec_vectors(const std::vector<std::string> &wrap, const std::string &bin,
                         const std::vector<std::string> &args,
                         const std::vector<std::string> &env) {
    ExecVectors v;
    for (auto &w : wrap) v.argv.push_back(const_cast<char *>(w.c_str()));
    v.argv.push_back(const_cast<char *>(bin.c_str()));
    for (auto &a : args) v.argv.push_back(const_cast<char *>(a.c_str()));
    v.argv.push_back(nullptr);
    for (auto &e : env) v.envp.push_back(const_cast<char *>(e.c_str()));
    v.envp.push_back(nullptr);
    return v;
}

// Runs setup in a forked child, so changes it makes to the process do not touch the test itself. A
// result other than 0 from setup skips the run and becomes the status; the errors stream is not
// handed back.
RunResult run_untwine_after(const TempTree &tree, const std::vector<std::string> &args,
                            const std::string &input, int (*setup)(const TempTree &)) {
    // the child cannot share memory: status and output come back in a file
    std::string out_file = tree.root + "/.run-result";
    pid_t pid = fork();
    if (pid == 0) {
        int s = setup(tree);
        RunResult r;
        if (s == 0) r = run_untwine(tree, args, input);
        FILE *f = fopen(out_file.c_str(), "w");
        if (!f) _exit(3);
        // Status 1 with output "ok\n" is stored as "1\nok\n"; the reader splits at the first
        // newline, so later ones stay part of the output.
        fprintf(f, "%d\n%s", s ? s : r.status, r.out.c_str());
        fclose(f);
        _exit(0);
    }
    RunResult r;
    int st = 0;
    // Any failure on the way returns the untouched default result.
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return r;
    std::string text = read_file(out_file);
    unlink(out_file.c_str());
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return r;
    r.status = atoi(text.substr(0, nl).c_str());
    r.out = text.substr(nl + 1);
    return r;
}

// Only the separators change: "A\\B.TXT" in source form becomes "A/B.TXT", with letter case kept.
std::string host_of(const std::string &dos) {
    std::string h = dos;
    for (char &c : h)
        if (c == '\\') c = '/';
    return h;
}

// pid must be a child of the calling process. It is asked for every 5 ms, and the limit counts
// these pauses, not a clock. Gives the exit status, 128 plus the signal number, or -1 after
// killing it.
int reap_child(int pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}
