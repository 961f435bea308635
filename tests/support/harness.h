// harness.h - temporary drives, running the real binary, files on disk.
#ifndef UNTWINE_TEST_HARNESS_H
#define UNTWINE_TEST_HARNESS_H

#include <ctime>
#include <functional>
#include <termios.h>
#include <string>
#include <utility>
#include <vector>

struct termios;

// A fresh temporary directory whose subfolders C and D serve as drives
// C: and D:.  Removed with everything in it when the object goes.
struct TempTree {
    std::string root, c, d;
    TempTree();
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;
    // host path of a path relative to the root ("C/WORK/A.TXT")
    std::string at(const std::string &rel) const { return root + "/" + rel; }
};

void make_dirs(const std::string &path);  // mkdir -p
void write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);  // lstat succeeds
void set_mtime(const std::string &path, time_t t);
time_t get_mtime(const std::string &path);
// Every entry below dir, relative, sorted; directories end in '/'.
std::vector<std::string> list_tree(const std::string &dir);
// Names of the entries of one directory, sorted.
std::vector<std::string> list_dir(const std::string &dir);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    bool timed_out = false;
    std::string out, err;
};

struct RunOptions {
    std::string cwd = "C";  // relative to the tree's root
    std::string input;      // standard input, then end of input
    bool no_stdin = false;  // standard input closed instead of a pipe
    std::vector<std::pair<std::string, std::string>> env;  // extra variables
    std::vector<std::string> unset;  // variables taken out (TERM=xterm is set)
    std::string stdout_path;         // standard output opened on this file, not a pipe
    bool map_d = true;               // map drive D: to the tree's D folder
    int timeout_ms = 30000;
    std::string binary;           // default: the built untwine
    unsigned short columns = 80;  // a PtySession's screen width (0: untold)
    unsigned short rows = 24;     // and its height (0: untold)
    // run in the child just before the program starts (a limit, another
    // user); non-zero makes the run's status 77, "cannot here"
    std::function<int()> before_exec;
};

// Runs untwine with the arguments, C: (and D:) mapped into the tree,
// TZ=UTC, the working directory inside the tree, the given input.
RunResult run_untwine(const TempTree &tree, const std::vector<std::string> &args,
                      const RunOptions &opts = RunOptions());
RunResult run_untwine(const TempTree &tree, const std::vector<std::string> &args,
                      const std::string &input, const std::string &cwd = "C");

// As run_untwine, from a child process that first runs setup (a limit, a
// mount namespace of its own...).  setup's non-zero result comes back as
// the status, with the output empty: 77 by convention for "cannot here".
RunResult run_untwine_after(const TempTree &tree, const std::vector<std::string> &args,
                            const std::string &input, int (*setup)(const TempTree &));

// A session under a pseudo-terminal: type as a person does, read the screen.
struct PtySession {
    int master = -1;
    int slave = -1;  // kept open to read the terminal's settings
    int pid = -1;
    std::string output;  // everything read so far
    PtySession() = default;
    ~PtySession();
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;
    bool start(const TempTree &tree, const std::vector<std::string> &args,
               const RunOptions &opts = RunOptions());
    // As start, with the terminal given these settings (nullptr: the
    // system's) before the program runs, and standard output sent to out_fd
    // (-1: the terminal).  out_fd should be close-on-exec, and so should the
    // other end of its pipe, or the program holds its own reader open.
    bool start_with(const TempTree &tree, const std::vector<std::string> &args,
                    const RunOptions &opts, const struct termios *settings, int out_fd = -1);
    // As start_with, but the program runs as a job of a small shell that
    // leads the session, in a process group of its own in the terminal's
    // foreground: as under a job-control shell, its group is then not
    // orphaned, so Ctrl-Z and SIGTSTP really stop it.  pid is the shell's,
    // which ends with the program's status; job is the program's, which
    // signal() and resume() then reach.
    bool start_job(const TempTree &tree, const std::vector<std::string> &args,
                   const RunOptions &opts, const struct termios *settings);
    int job = -1;
    // Waits until the job is stopped (true), as its status in /proc shows.
    bool wait_job_stopped(int timeout_ms = 10000);
    // The terminal's settings now, read through the slave side.
    bool settings(struct termios *t) const;
    // Stops the program (SIGSTOP) and waits until it is stopped; resume()
    // lets it go on.  Signals sent meanwhile wait for the resume.  (For a
    // session of start_job, stop() is not available.)
    bool stop();
    void resume();
    void send(const std::string &keys);
    // Reads until the output holds text (true) or the time is up (false).
    bool wait_for(const std::string &text, int timeout_ms = 10000);
    void signal(int sig);
    // Waits for the exit; returns the status or -1 on time-out (then kills).
    int wait_exit(int timeout_ms = 10000);
};

// A session over pipes, answered a piece at a time: the test reads the
// output up to a question, does something meanwhile, then answers.
// Standard output and the error stream are kept apart.
struct PipeSession {
    int pid = -1;
    int in = -1, out = -1, err = -1;
    std::string output, errors;  // everything read so far
    size_t mark = 0;             // where the next wait_for starts to look
    PipeSession() = default;
    ~PipeSession();
    PipeSession(const PipeSession &) = delete;
    PipeSession &operator=(const PipeSession &) = delete;
    void start(const TempTree &tree, const std::vector<std::string> &args,
               const RunOptions &opts = RunOptions());
    void send(const std::string &text);
    void close_input();
    // Reads until text appears after the mark (true; the mark moves past
    // it) or the time is up or the output ends (false).
    bool wait_for(const std::string &text, int timeout_ms = 10000);
    // Closes standard input, reads both streams to their end and waits for
    // the exit; returns the status, or -1 on time-out (then kills).
    int wait_exit(int timeout_ms = 30000);

private:
    bool read_some(int timeout_ms);  // false when both streams are at end
};

// For tests that start the binary themselves: the words the harness puts
// before it (UNTWINE_WRAPPER, the first looked up in PATH), and a time-out
// stretched by UNTWINE_TIMEOUT_SCALE as the harness's own are.
std::vector<std::string> wrapper_words();
int scaled_ms(int ms);

// Whether these tests were built with a sanitizer (which needs address
// space and time of its own).
inline bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// The settings a fresh pseudo-terminal starts with.
struct termios fresh_pty_settings();

// argv (wrapper words, the binary, the arguments) and envp as execve takes
// them; the pointers point into the given strings, which must outlive them.
struct ExecVectors {
    std::vector<char *> argv, envp;
};
ExecVectors exec_vectors(const std::vector<std::string> &wrap, const std::string &bin,
                         const std::vector<std::string> &args, const std::vector<std::string> &env);

// Waits at most timeout_ms for the child pid to end: its exit status, 128 +
// the signal that ended it, or -1 when it still ran (then it is killed).
int reap_child(int pid, int timeout_ms);

// The host form of a DOS path below a drive: "\\A\\B" is "/A/B".
std::string host_of(const std::string &dos);

// The expected banner at the start of every run's output.
extern const char *const BANNER;
// The expected usage text, as a usage error and --help print it.
extern const char *const USAGE_TEXT;

// For unit tests: maps C: and D: to the tree, enters cwd (relative to the
// root) and runs dos_init; puts the old working directory back at the end.
struct ScopedDrives {
    explicit ScopedDrives(const TempTree &tree, const std::string &cwd = "C");
    ~ScopedDrives();
    std::string old_cwd;
    int init_status = -1;
};

#endif
