/*
 * workfiles.cpp - the duplicates command's scratch files.  They always
 * live in the run's start directory: every open and delete makes the start
 * drive current, enters the start directory, works on the bare name and
 * puts the caller's drive back.
 *
 * They are the run's own: each is created exclusively (or an earlier one
 * of this user reused), its identity kept, and only the file of that
 * identity is ever read back or removed, so a file that another user or
 * run put under a work file's name is never read, emptied or deleted.
 */
#include "dups/dups.h"
#include "platform/platform.h"
#include "ui/ui.h"

#include <cerrno>
#include <cstring>

struct work_file work_files[WORK_FILES] = {
    {SPOOL_FILE_NAME, nullptr},
    {SORTED_FILE_NAME, nullptr},
};

/* The run whose start directory holds them; see work_files_in. */
static const struct run_rec *work_run = nullptr;

void work_files_in(const struct run_rec *run) { work_run = run; }

/* Makes the start drive current and enters the start directory; returns
 * the drive that was current before, for leave_start_dir.  Without a run
 * there is no start directory to enter. */
static int enter_start_dir(int *entered) {
    int saved = dos_get_drive();

    *entered = 0;
    if (work_run == nullptr) return saved;
    dos_set_drive(work_run->start_drive);
    *entered = dos_chdir(work_run->start_dir.c_str()) == 0;
    return saved;
}

static void leave_start_dir(int saved_drive) { dos_set_drive(saved_drive); }

/* The work names and the identity of the file the run created or emptied
 * under each; zero where it has none. */
enum { WORK_RUN = WORK_FILES, WORK_RUN2, WORK_NAMES };
static const char *const own_names[WORK_NAMES] = {
    SPOOL_FILE_NAME,
    SORTED_FILE_NAME,
    RUN_FILE_NAME,
    RUN2_FILE_NAME,
};
static struct dos_own_id own_ids[WORK_NAMES];

static int own_index(const char *name) {
    for (int i = 0; i < WORK_NAMES; i++) {
        if (strcmp(own_names[i], name) == 0) return i;
    }
    return -1;
}

/*
 * The spool file is made first and takes the start directory's lock for
 * the run, before an existing one is emptied.  Only the duplicates command
 * locks: the purge and the long help make no work file and never touch
 * another run's, so they may run beside it.
 */
static int own_flags(int i) { return OWN_CREATE | OWN_PRIVATE | (i == WORK_SPOOL ? OWN_LOCK : 0); }

/* Removes the run's own file under work name i, if it is still there;
 * any other file of that name stays. */
static void remove_own(int i) {
    if (own_ids[i].ino != 0) dos_remove_own(own_names[i], &own_ids[i]);
    own_ids[i] = dos_own_id{};
}

int claim_work_files(void) {
    int entered;
    int r = 0;

    int saved = enter_start_dir(&entered);
    for (int i = WORK_SORTED; i < WORK_NAMES && r == 0; i++) {
        struct dos_file *left = dos_create_own(own_names[i], OWN_PRIVATE, &own_ids[i]);
        if (left != nullptr) {
            /* taken over, then removed: the sort makes its files anew, and
             * a rename onto a name still taken would fail */
            dos_close(left);
            remove_own(i);
        } else if (errno != ENOENT) {
            report_refusal(own_names[i]);
            con_eprintf(" UNTWINE Error - %s: Unable to open file.\n", own_names[i]);
            if (work_run) report_unmade(work_run->start_dir.c_str(), own_names[i]);
            r = -1;
        }
    }
    leave_start_dir(saved);
    return r;
}

struct dos_file *open_own_file(const char *name, const char *mode) {
    int i = own_index(name);
    int writing = mode != nullptr && mode[0] == 'w';
    struct dos_file *f;

    if (writing) {
        f = dos_create_own(name, own_flags(i), i < 0 ? nullptr : &own_ids[i]);
    } else if (i >= 0) {
        if (own_ids[i].ino == 0) {
            errno = ENOENT; /* the run never made it: not its file */
            return nullptr;
        }
        f = dos_reopen_own(name, &own_ids[i]);
    } else {
        f = dos_open(name, mode);
    }
    if (f == nullptr) report_refusal(name);
    return f;
}

int rename_own_file(const char *old_name, const char *new_name) {
    int from = own_index(old_name);
    int to = own_index(new_name);

    if (from < 0) return dos_rename(old_name, new_name);
    if (dos_rename_own(old_name, new_name, &own_ids[from]) != 0) {
        /* a new name that exists fails silently, as any rename */
        if (errno == ESTALE) report_refusal(old_name);
        return -1;
    }
    if (to >= 0) own_ids[to] = own_ids[from];
    own_ids[from] = dos_own_id{};
    return 0;
}

struct dos_file *open_work_file(int k, const char *mode) {
    int entered;
    int failed = 0;

    if (k < 0 || k >= WORK_FILES) return nullptr;
    if (work_run == nullptr) return nullptr;
    int saved = enter_start_dir(&entered);
    if (!entered) {
        con_eprintf(" UNTWINE Error - %s: No such directory.\n", work_run->start_dir.c_str());
        failed = 1;
    }
    /* Tried even when the directory could not be entered; a stream so
     * opened stays in the table for close_work_files. */
    work_files[k].stream = open_own_file(work_files[k].file_name, mode);
    if (work_files[k].stream == nullptr) {
        con_eprintf(" UNTWINE Error - %s: Unable to open file.\n", work_files[k].file_name);
        if (entered) report_unmade(work_run->start_dir.c_str(), work_files[k].file_name);
        failed = 1;
    }
    leave_start_dir(saved);
    return failed ? nullptr : work_files[k].stream;
}

struct dos_file *open_work_reader(int k) {
    int entered;

    if (k < 0 || k >= WORK_FILES) return nullptr;
    int saved = enter_start_dir(&entered);
    struct dos_file *f = open_own_file(work_files[k].file_name, "rb");
    leave_start_dir(saved);
    if (f == nullptr) {
        con_eprintf(" UNTWINE Error - %s: Unable to open file.\n", work_files[k].file_name);
        if (entered && work_run)
            report_unmade(work_run->start_dir.c_str(), work_files[k].file_name);
    }
    return f;
}

int delete_work_file(int k) {
    int entered;

    if (k < 0 || k >= WORK_FILES) return 0;
    int saved = enter_start_dir(&entered);
    remove_own(k); /* a missing file is no error */
    leave_start_dir(saved);
    return 0;
}

void close_work_files(void) {
    for (int k = 0; k < WORK_FILES; k++) {
        if (work_files[k].stream != nullptr) {
            dos_close(work_files[k].stream);
            work_files[k].stream = nullptr;
        }
    }
}

int remove_work_files(void) {
    int entered;

    int saved = enter_start_dir(&entered);
    for (int i = 0; i < WORK_NAMES; i++) remove_own(i); /* one this run never made is no error */
    leave_start_dir(saved);
    return 0;
}
