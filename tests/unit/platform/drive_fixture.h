// drive_fixture.h - small helpers shared by the platform's file-system tests.
#ifndef UNTWINE_TEST_DRIVE_FIXTURE_H
#define UNTWINE_TEST_DRIVE_FIXTURE_H

#include "harness.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Sets an environment variable for the life of the object.
struct EnvVar {
    std::string name;
    EnvVar(const std::string &n, const std::string &v) : name(n) {
        setenv(n.c_str(), v.c_str(), 1);
    }
    ~EnvVar() { unsetenv(name.c_str()); }
};

// One search of the current directory: "NAME" for each entry, in order.
inline std::vector<std::string> find_names(const char *tmpl, int mask) {
    std::vector<std::string> out;
    dos_find f;
    for (int r = dos_find_first(tmpl, mask, &f); r == 0; r = dos_find_next(&f))
        out.push_back(f.name);
    return out;
}

// The entry's attribute byte as a search with every bit finds it, or -1.
inline int find_attrib(const std::string &name) {
    dos_find f;
    for (int r = dos_find_first("*.*", 0x16, &f); r == 0; r = dos_find_next(&f))
        if (name == f.name) return f.attrib;
    return -1;
}

inline std::string cwd_text() {
    char buf[128];
    if (dos_get_cwd(buf, sizeof buf) != 0) return "<error>";
    return buf;
}

inline std::string alias_of(const char *host) {
    char a[DOS_NAME_MAX + 1];
    dos_alias_for_host(host, a);
    return a;
}

// Runs fn in a child process (for what ends or marks the process) and
// returns its result, or 100+ on trouble.  With drop_root the child first
// becomes "nobody" when it runs as root, so that permission bits count.
inline int run_in_child(const std::function<int()> &fn, bool drop_root = false) {
    pid_t pid = fork();
    if (pid < 0) return 100;
    if (pid == 0) {
        if (drop_root && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(101);
        _exit(fn());
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return 102;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 103;
}

inline int run_unprivileged(const TempTree &tree, const std::function<int()> &fn) {
    chmod(tree.root.c_str(), 0755);
    return run_in_child(fn, true);
}

#endif
