/*
 * refusals.cpp - why a work file or a log was not taken or made: the one
 * line that says so, shared by the work files and the log.
 */
#include "platform/platform.h"
#include "ui/ui.h"

#include <cerrno>
#include <string>

/* The platform's errno for each refusal of a file the run does not own,
 * and what the user is told. */
static const struct {
    int err;
    const char *why;
} refusals[] = {
    {EEXIST, "not a plain file of this user with one link; left as it is."},
    {ESTALE, "another file stands under this name now; left as it is."},
    {EWOULDBLOCK, "another run of UNTWINE is working in this directory."},
};

void report_refusal(const char *name) {
    int e = errno;

    for (const auto &r : refusals) {
        if (r.err == e) con_eprintf(" UNTWINE Error - %s: %s\n", name, r.why);
    }
    errno = e;
}

static int is_refusal(int e) {
    for (const auto &r : refusals)
        if (r.err == e) return 1;
    return 0;
}

void report_unmade(const char *dir, const char *name) {
    int e = errno;
    if (is_refusal(e)) return; /* report_refusal has said why */
    std::string path = dir ? dir : "";
    if (!path.empty() && path.back() != '\\') path += '\\';
    path += name;
    dos_perror(path.c_str());
    errno = e;
}
