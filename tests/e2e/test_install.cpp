// test_install.cpp - `cmake --install` of this build into a temporary prefix:
// the program, its manual page, its bash completion, copyright file and
// changelog land where a user looks for them, and the installed program runs.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The build directory: the one that holds the program under test.
std::string build_dir() { return dir_of(UNTWINE_BIN); }

// The source directory, as the build's cache records it.
std::string source_dir() {
    std::ifstream cache(build_dir() + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::string line;
    while (std::getline(cache, line))
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    return "";
}

// Runs argv[0] (looked up in PATH when it has no slash) with standard output
// and standard error together in *out; returns the exit status, or -1.
int run_capture(const std::vector<std::string> &argv, std::string *out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Installs the build below prefix; fails the test when that does not work.
void install_to(const std::string &prefix) {
    std::string log;
    int rc = run_capture({CMAKE_COMMAND, "--install", build_dir(), "--prefix", prefix}, &log);
    ASSERT_EQ(rc, 0) << log;
}

bool is_executable_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool in_path(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && is_executable_file(dir + "/" + name)) return true;
        start = end + 1;
    }
    return false;
}

TEST(Install, ProgramAndManualPageLandBelowThePrefixAndRun) {
    TempTree tree;
    const std::string prefix = tree.at("prefix");
    install_to(prefix);
    if (HasFatalFailure()) return;

    const std::string bin = prefix + "/bin/untwine";
    const std::string page = prefix + "/share/man/man1/untwine.1";
    ASSERT_TRUE(is_executable_file(bin)) << bin;
    ASSERT_TRUE(exists(page)) << page;

    // the page installed is the page of the sources, unchanged, and so are
    // the completion, the copyright file and the changelog
    std::string src = source_dir();
    ASSERT_FALSE(src.empty()) << "no CMAKE_HOME_DIRECTORY in " << build_dir();
    const struct {
        const char *installed, *source;
    } files[] = {
        {"/share/man/man1/untwine.1", "/doc/untwine.1"},
        {"/share/bash-completion/completions/untwine", "/doc/untwine.bash-completion"},
        {"/share/doc/untwine/copyright", "/debian/copyright"},
        {"/share/doc/untwine/changelog", "/debian/changelog"},
    };
    for (const auto &f : files) {
        ASSERT_TRUE(exists(prefix + f.installed)) << f.installed;
        EXPECT_EQ(read_file(prefix + f.installed), read_file(src + f.source)) << f.installed;
    }

    // the installed program, not the one in the build tree, shows the help
    RunOptions opts;
    opts.binary = bin;
    RunResult r = run_untwine(tree, {"?"}, opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, strlen(BANNER)), BANNER);
    EXPECT_NE(r.out.find(" examples:\n"), std::string::npos) << r.out;
}

// The completion offers the commands first, then the switches, and the
// drives for a target (host file names are no DOS paths).
TEST(Install, BashCompletesCommandsAndSwitches) {
    if (!in_path("bash")) GTEST_SKIP() << "bash is not installed";
    TempTree tree;
    const std::string prefix = tree.at("prefix");
    install_to(prefix);
    if (HasFatalFailure()) return;

    const std::string script =
        "source '" + prefix +
        "/share/bash-completion/completions/untwine'\n"
        "compopt() { :; }\n"
        "ask() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _untwine;"
        " echo \"${COMPREPLY[*]}\"; }\n"
        "unset ${!UNTWINE_DRIVE_@}\n"
        "ask untwine ''; ask untwine r -; ask untwine p -i; ask untwine r ''\n"
        "export UNTWINE_DRIVE_D=/srv UNTWINE_DRIVE_C=/; ask untwine p -t ''\n";
    std::string out;
    int rc = run_capture({"bash", "--norc", "-c", script}, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "r p ? --help -h --version\n-p -l -i -t -c\n-i\nC:\nC: D:\n");
}

TEST(Install, InstalledManualPageFormatsWithoutWarnings) {
    if (!in_path("groff")) GTEST_SKIP() << "groff is not installed";
    TempTree tree;
    const std::string prefix = tree.at("prefix");
    install_to(prefix);
    if (HasFatalFailure()) return;

    std::string out;
    int rc =
        run_capture({"groff", "-man", "-ww", "-z", prefix + "/share/man/man1/untwine.1"}, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
}

}  // namespace
