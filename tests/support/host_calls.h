// host_calls.h - host calls of the platform as a test sets them: a clock
// moved on without a sleep, a full disk.  Each goes back to the host's own
// at the end of the test.
#ifndef UNTWINE_TEST_HOST_CALLS_H
#define UNTWINE_TEST_HOST_CALLS_H

struct dos_file;

// Moves the platform's monotonic and real-time clocks ns on, at once.  The
// clock goes back to the host's own at the end of the test.
void step_clock(long long ns);

// Returns once the host file system's clock has moved on: a change made
// after it gets other time stamps than one made before.  That clock is the
// kernel's coarse one, a tick of a few milliseconds, which no step of the
// program's clock moves; a test that lets another process change a
// directory again after a listing was read waits for it.
void wait_fs_tick(void);

// A file created by DOS path for text, on a disk that is full: every
// flush of it fails with ENOSPC.  nullptr when it cannot be created.
struct dos_file *full_disk_file(const char *path);

// Both: past every time rule of the listing cache, and with the host's
// stamps of what was changed so far in the past.
void settle_cache(void);

#endif
