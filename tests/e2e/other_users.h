// other_users.h - the end-to-end tests' other users and scripted answers:
// ids no user or group of the host has, a child process run as one of
// them, and the questions of a session answered one by one, with the tree
// changed by such a user just before an answer.
#ifndef UNTWINE_TEST_OTHER_USERS_H
#define UNTWINE_TEST_OTHER_USERS_H

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct Ids {
    uid_t uid;
    gid_t gid;
};

// n ids (user and group alike) that neither a user nor a group of this
// host has, all different.
inline bool unused_ids(std::vector<Ids> *ids, size_t n) {
    for (id_t id = 64123; id < 64223 && ids->size() < n; id++)
        if (!getpwuid(id) && !getgrgid(id)) ids->push_back({id, id});
    return ids->size() == n;
}

// Runs fn (0: it succeeded) in a child process as the other user.  The
// child holds none of this process's descriptors: a pipe end kept open
// there would keep the program's standard input from ending.
inline pid_t spawn_as(const Ids &who, const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    close_range(3, ~0U, 0);
    if (setgroups(0, nullptr) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
        setresuid(who.uid, who.uid, who.uid) != 0)
        _exit(125);
    _exit(fn() == 0 ? 0 : 1);
}

inline bool run_as(const Ids &who, const std::function<int()> &fn) {
    pid_t pid = spawn_as(who, fn);
    int st = 0;
    if (pid < 0) return false;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One question and its answer; the tree may be changed just before it.
struct Step {
    std::string question;
    std::string answer;
    bool change_first = false;
};

// The number shown before the copy at path in the last listing ("[2]").
inline std::string number_shown(const std::string &output, const std::string &path) {
    size_t at = output.rfind("] " + path + "\n");
    size_t open = at == std::string::npos ? at : output.rfind('[', at);
    return open == std::string::npos ? "?" : output.substr(open + 1, at - open - 1);
}

// Waits for each question, changes the tree where the step says (when
// there is a change to make), answers with the answer as fill makes it of
// the output so far.  False when a question never came or the change
// failed (both reported).
inline bool answer_steps(
    PipeSession &s, const std::vector<Step> &steps,
    const std::function<std::string(const std::string &answer, const std::string &output)> &fill,
    const std::function<bool()> &change) {
    for (const Step &step : steps) {
        if (!s.wait_for(step.question)) {
            ADD_FAILURE() << "no question \"" << step.question << "\" in:\n"
                          << s.output << s.errors;
            return false;
        }
        if (step.change_first && change && !change()) {
            ADD_FAILURE() << "the other user could not change the tree";
            return false;
        }
        s.send(fill(step.answer, s.output));
    }
    return true;
}

#endif
