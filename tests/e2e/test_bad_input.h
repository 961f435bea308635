// test_bad_input.h - what the bad-input tests share: a snapshot of a tree
// to prove that nothing the user did not choose was touched, a session
// over pipes that can change the tree while the program waits at a
// question, and the program's fixed texts.
#ifndef UNTWINE_TEST_BAD_INPUT_H
#define UNTWINE_TEST_BAD_INPUT_H

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bad {

// ---- texts -------------------------------------------------------------

inline const std::string CLOSING = "\n Thank you for using UNTWINE!\n";
inline const std::string ERROR_NOTE =
    "\n NOTE: An error occurred during the execution of UNTWINE!\n"
    " If you suspect that this is a bug, please let me know.\n";
inline const std::string PRESS = " Press any key to continue...\r" + std::string(34, ' ') + "\n";
inline const std::string PROMPT =
    " [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit (Default: [i]) ? ";
inline const std::string ASK = " Delete file? (Yes/No/All/Dir/Quit) [y/n/a/d/q] : ";
inline const std::string SURE = " Are you sure? [y/n] (default is [n]) ";
// The questions of the actions, as they are asked.
inline const std::string WHICH_DELETE = " Which files to delete? ";
inline const std::string WHICH_UPDATE = " Which files to update? ";
inline const std::string WHICH_SOURCE = " According to which file? ";
inline const std::string WHICH_RENAME = " Which file to rename? ";
inline const std::string NEW_NAME = " New name (including path) ? ";
inline const std::string NO_CONFIRM = " Additional prompting on Delete suppressed.\n";
inline const std::string TEST_MODE =
    " Test mode enabled: No delete, rename, or update will be performed.\n";

// A key answered at a one-key question and confirmed with Enter; an empty
// key is Enter alone (the default, nothing shown).
inline std::string key(const std::string &k) { return k.empty() ? "\n" : k + "\b\n"; }

inline std::string purge_head(const std::string &where, const std::string &tmpl = "*.BAK") {
    return " Now Purging " + where + " ...\n Now searching for files matching " + tmpl + "\n";
}
inline std::string offered(const std::string &path) { return "\n " + path + "\n"; }
inline std::string totals(long long matched, long long dirs, long long del, long long bytes) {
    return "\n " + std::to_string(matched) + " file(s) processed in " + std::to_string(dirs) +
           " directories.\n " + std::to_string(del) + " file(s) deleted, freeing " +
           std::to_string(bytes) + " bytes of disk space.\n";
}
inline std::string no_access(const std::string &path) {
    return " " + path + ": UNTWINE cannot access this directory.\n";
}
inline std::string invalid(long long k) {
    return " " + std::to_string(k) + ": Invalid instance number.\n";
}

// The time text of a calendar time, in UTC as the runs have TZ=UTC.
inline std::string time_text(time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}

// One copy as the group listing shows it: number, path, size and time.
inline std::string copy_line(int k, const std::string &path, long long size, time_t mtime) {
    return " [" + std::to_string(k) + "] " + path + "\n      " + std::to_string(size) +
           " bytes.  Last modified " + time_text(mtime) + "\n\n";
}
inline std::string group_head(const std::string &name) {
    return " Duplicate file < " + name + " > was found at:\n\n";
}
// The same for a copy and a group whose paths hold an alias: the host path
// (as shown, escaped) below the copy's line, the host name below the head.
inline std::string copy_line(int k, const std::string &path, const std::string &host,
                             long long size, time_t mtime) {
    return " [" + std::to_string(k) + "] " + path + "\n      host: " + host + "\n      " +
           std::to_string(size) + " bytes.  Last modified " + time_text(mtime) + "\n\n";
}
inline std::string group_head(const std::string &name, const std::string &host) {
    return " Duplicate file < " + name + " > was found at:\n host name: " + host + "\n\n";
}
inline std::string offered(const std::string &path, const std::string &host) {
    return "\n " + path + "\n      host: " + host + "\n";
}

// Compares long texts and, when they differ, shows where instead of both
// in full.
inline void expect_text(const std::string &actual, const std::string &want) {
    if (actual == want) return;
    size_t at = 0;
    while (at < actual.size() && at < want.size() && actual[at] == want[at]) at++;
    size_t from = at > 160 ? at - 160 : 0;
    ADD_FAILURE() << "texts differ at byte " << at << " of " << actual.size() << " (expected "
                  << want.size() << ")\n--- actual from " << from << ":\n"
                  << actual.substr(from, 400) << "\n--- expected from " << from << ":\n"
                  << want.substr(from, 400);
}

// ---- snapshots -----------------------------------------------------------

// What a user would call "touched": a file's bytes, modification time and
// mode; a directory's existence and mode; a link's target.  A directory's
// own time stamp changes with every entry made or removed in it, so it is
// left out: the entries themselves are compared.
struct Node {
    char type = '?';      // 'f' file, 'd' directory, 'l' link, 'o' other
    std::string content;  // file bytes or link target
    long long mtime_ns = 0;
    unsigned mode = 0;
    bool operator==(const Node &o) const {
        return type == o.type && content == o.content && mtime_ns == o.mtime_ns && mode == o.mode;
    }
};
typedef std::map<std::string, Node> Snapshot;

// Permission bits are passed over by the test itself (it may run as root
// or not): a directory it could not read or enter is opened up for the
// look and closed again.
inline void snapshot_dir(const std::string &host, const std::string &rel, Snapshot &s) {
    std::vector<std::string> names;
    if (DIR *d = opendir(host.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string &n : names) {
        std::string h = host + "/" + n, r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat(h.c_str(), &st) != 0) continue;
        Node node;
        node.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            node.type = 'f';
            node.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
            if (!(st.st_mode & S_IRUSR)) chmod(h.c_str(), node.mode | S_IRUSR);
            node.content = read_file(h);
            if (!(st.st_mode & S_IRUSR)) chmod(h.c_str(), node.mode);
        } else if (S_ISDIR(st.st_mode)) {
            node.type = 'd';
            bool locked = (node.mode & 0700) != 0700;
            if (locked) chmod(h.c_str(), 0700);
            snapshot_dir(h, r, s);
            if (locked) chmod(h.c_str(), node.mode);
        } else if (S_ISLNK(st.st_mode)) {
            node.type = 'l';
            char buf[4096];
            ssize_t k = readlink(h.c_str(), buf, sizeof buf);
            if (k > 0) node.content.assign(buf, (size_t)k);
        } else {
            node.type = 'o';
        }
        s.emplace(r, node);
    }
}

inline Snapshot snapshot(const std::string &dir) {
    Snapshot s;
    snapshot_dir(dir, "", s);
    return s;
}

// The paths whose node differs between the two snapshots, or that are in
// only one of them, sorted.
inline std::vector<std::string> changed(const Snapshot &before, const Snapshot &after) {
    std::set<std::string> out;
    for (auto &kv : before) {
        auto it = after.find(kv.first);
        if (it == after.end() || !(it->second == kv.second)) out.insert(kv.first);
    }
    for (auto &kv : after)
        if (!before.count(kv.first)) out.insert(kv.first);
    return std::vector<std::string>(out.begin(), out.end());
}

// ---- a session over pipes ---------------------------------------------------

// Runs the program with its standard streams on pipes, so a test can wait
// for a question, change the tree, then answer; or end the input right at
// the question.  Options the harness's runner has no room for are set up
// in the child before the program starts.
struct SessionOptions {
    std::string cwd = "C";
    std::vector<std::pair<std::string, std::string>> env;
    bool map_d = true;
    bool close_stdin = false;   // started with descriptor 0 closed
    bool close_stdout = false;  // started with descriptor 1 closed
    bool close_stderr = false;  // started with descriptor 2 closed
    long long file_limit = -1;  // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
    bool drop_dac = false;      // without the power to pass permission bits
};

// Takes away CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the program to
// be started: as root, permission bits then count as for anyone.  0, or -1
// when this process may not do it.
inline int drop_dac_for_exec() {
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) <= 0) continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return -1;
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct d[2];
    if (syscall(SYS_capget, &h, d) != 0) return -1;
    // both capabilities lie in the first word; access(2) checks root
    // against the permitted set, so that goes too
    const unsigned dac = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    d[0].inheritable &= ~dac;
    d[0].effective &= ~dac;
    d[0].permitted &= ~dac;
    return syscall(SYS_capset, &h, d) == 0 ? 0 : -1;
}

// 1 when a program started with drop_dac is refused the host directory,
// as a user is who may not read or enter it.
inline bool unreadable_for_program(const std::string &host_dir) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (geteuid() == 0 && drop_dac_for_exec() != 0) _exit(2);
        _exit(access(host_dir.c_str(), R_OK | X_OK) == 0 ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

inline long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct Session {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string output, errors;  // everything read so far
    int status = -1;

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {in, out, err})
            if (fd >= 0) close(fd);
    }

    bool start(const TempTree &tree, const std::vector<std::string> &args,
               const SessionOptions &o = SessionOptions()) {
        int pi[2], po[2], pe[2];
        if (pipe(pi) != 0 || pipe(po) != 0 || pipe(pe) != 0) return false;
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC", "LC_ALL=C",
                                        "UNTWINE_DRIVE_C=" + tree.c};
        if (o.map_d) env.push_back("UNTWINE_DRIVE_D=" + tree.d);
        for (auto &kv : o.env) env.push_back(kv.first + "=" + kv.second);
        for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *v = getenv(pass)) env.push_back(std::string(pass) + "=" + v);
        std::string bin = UNTWINE_BIN, dir = tree.at(o.cwd);
        // The harness's wrapper (Valgrind, in CI) as for every run, but not
        // where it cannot itself start: without an error stream, or with
        // files it may not write.
        std::vector<std::string> wrap;
        if (!o.close_stderr && o.file_limit < 0) wrap = wrapper_words();
        ExecVectors v = exec_vectors(wrap, bin, args, env);

        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(pi[0], 0);
            dup2(po[1], 1);
            dup2(pe[1], 2);
            for (int fd : {pi[0], pi[1], po[0], po[1], pe[0], pe[1]}) close(fd);
            if (o.close_stdin) close(0);
            if (o.close_stdout) close(1);
            if (o.close_stderr) close(2);
            if (chdir(dir.c_str()) != 0) _exit(126);
            signal(SIGPIPE, SIG_DFL);
            if (o.file_limit >= 0) {
                struct rlimit rl = {(rlim_t)o.file_limit, (rlim_t)o.file_limit};
                signal(SIGXFSZ, SIG_IGN);  // a write past it fails, not the run
                if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(125);
            }
            if (o.drop_dac && geteuid() == 0 && drop_dac_for_exec() != 0) _exit(125);
            execve(v.argv[0], v.argv.data(), v.envp.data());
            _exit(127);
        }
        close(pi[0]);
        close(po[1]);
        close(pe[1]);
        in = pi[1];
        out = po[0];
        err = pe[0];
        signal(SIGPIPE, SIG_IGN);
        return true;
    }

    void send(const std::string &text) {
        size_t off = 0;
        while (in >= 0 && off < text.size()) {
            ssize_t n = write(in, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += (size_t)n;
        }
    }

    // The end of the input, as when the user's input runs out.
    void close_input() {
        if (in >= 0) close(in);
        in = -1;
    }

    // Reads what both streams have; false once both are at their end.
    bool pump(int wait_ms) {
        struct pollfd p[2];
        int n = 0;
        if (out >= 0) p[n++] = {out, POLLIN, 0};
        if (err >= 0) p[n++] = {err, POLLIN, 0};
        if (n == 0) return false;
        if (poll(p, (nfds_t)n, wait_ms) <= 0) return true;
        for (int i = 0; i < n; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t k = read(p[i].fd, buf, sizeof buf);
            bool is_out = p[i].fd == out;
            if (k > 0) {
                (is_out ? output : errors).append(buf, (size_t)k);
            } else {
                close(p[i].fd);
                (is_out ? out : err) = -1;
            }
        }
        return true;
    }

    // Waits until standard output holds the text (true) or time is up.
    bool wait_for(const std::string &text, int timeout_ms = 10000) {
        long long deadline = now_ms() + scaled_ms(timeout_ms);
        while (output.find(text) == std::string::npos) {
            long long left = deadline - now_ms();
            if (left <= 0 || !pump((int)std::min<long long>(left, 200))) break;
        }
        return output.find(text) != std::string::npos;
    }

    // Ends the input, reads everything, returns the exit status (-1 on a
    // time-out, after which the program is killed).
    int finish(int timeout_ms = 20000) {
        close_input();
        long long deadline = now_ms() + scaled_ms(timeout_ms);
        while (now_ms() < deadline && pump(200)) {}
        if (out >= 0 || err >= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        pid = -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status;
    }
};

// The work files a run may leave in a directory (none, after any end).
inline std::vector<std::string> work_files_in(const std::string &host_dir) {
    std::vector<std::string> left;
    for (auto &n : list_dir(host_dir))
        if (n.rfind("UNTWINE$", 0) == 0) left.push_back(n);
    return left;
}

}  // namespace bad

#endif
