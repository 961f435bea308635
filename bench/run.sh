#!/usr/bin/env bash
# run.sh - times untwine against find over a generated tree.
#
#   bench/run.sh [--small|--medium|--huge|--all|--growth] [--cold] [--reps N]
#                [--threads N]
#
# Builds Release in build-bench (BUILD_DIR overrides), makes a tree in a
# temporary directory, checks once that untwine and the floor report every
# group and every file, then times, alternating, N repetitions (default 5) of
#   r: untwine r (standard input at its end: every group is listed and
#      ignored)  against  find -printf '%f %h %s %T@\n' | LC_ALL=C sort
#      and against the floor (bench_floor: only the system calls the job
#      needs, on one thread)
#   r -c: untwine r -c, the same with the copies of equal size compared,
#      against untwine r
#   p: untwine p -t -p with the answer a (every file, test mode)
#      against  find -printf '%p %s\n'
# and prints the medians, the peak resident memory of each, and last the
# ratios of r.  --all runs the three sizes up to the default and adds how the
# time of untwine r grows from 10 000 to 100 000 files; --growth runs the
# default and the huge tree and adds its growth from 100 000 to 1 000 000.
# --cold makes the tree in an ext4 image, loop-mounted, and times the three
# r commands only (not r -c), each run on the image mounted afresh (root only; skipped
# with a message where it cannot be done).  --threads N runs untwine with
# UNTWINE_THREADS=N; without it untwine takes its own default.
set -euo pipefail

usage="usage: bench/run.sh [--small|--medium|--huge|--all|--growth] [--cold] [--reps N] [--threads N]"
reps=5
sizes=(--default)
cold=0
threads=
while (($#)); do
    case $1 in
    --small | --medium | --default | --huge) sizes=("$1") ;;
    --all) sizes=(--small --medium --default) ;;
    --growth) sizes=(--default --huge) ;;
    --cold) cold=1 ;;
    --reps | --threads)
        [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: $1 needs a count" >&2; exit 2; }
        if [[ $1 == --reps ]]; then reps=$2; else threads=$2; fi
        shift
        ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
# The program's own default unless --threads says otherwise, whatever the
# calling shell had set.
unset UNTWINE_THREADS

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

# The cold mode mounts an image, which needs root, loop devices and
# mkfs.ext4; without them there is nothing to measure, which is no failure.
if ((cold)); then
    skip=
    if (($(id -u) != 0)); then
        skip="mounting an image needs root"
    elif ! command -v mkfs.ext4 >/dev/null 2>&1; then
        skip="mkfs.ext4 is missing"
    elif [[ ! -e /dev/loop-control ]] && ! compgen -G '/dev/loop[0-9]*' >/dev/null; then
        skip="there are no loop devices"
    fi
    if [[ -n $skip ]]; then
        echo "run.sh --cold: skipped: $skip"
        exit 0
    fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/untwine-bench.XXXXXX")
cold_mnt=
# A mounted image is let go before the work directory goes; should the
# unmount fail, the removal stays on this file system.
cleanup() {
    if [[ -n $cold_mnt ]] && mountpoint -q "$cold_mnt"; then
        umount "$cold_mnt" 2>/dev/null || umount -l "$cold_mnt" || true
    fi
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The build's output is shown only when it fails.
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j"$(nproc)" --target untwine bench_gen_tree bench_timer bench_floor; } >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log" >&2
    echo "run.sh: the build failed" >&2
    exit 1
fi
untwine=$build/untwine
gen=$build/bench/bench_gen_tree
timer=$build/bench/bench_timer
floor=$build/bench/bench_floor
printf 'a\n' >"$work/answer"

# The purge puts back "*.BAK" for the template "*.*"; "*.?*" matches every
# name (a '?' also matches the end of the extension) and is left alone.
purge_template='*.?*'
export TZ=UTC

# The commands measured; each runs as its own process tree under the timer,
# standard output to /dev/null.  untwine sees the tree as drive C: and
# starts in its root, with the thread count of --threads if one was given.
run_r_untwine() {
    (cd "$tree" && export UNTWINE_DRIVE_C="$tree" ${threads:+UNTWINE_THREADS="$threads"} &&
        "$@" "$untwine" r </dev/null >"$out" 2>>"$work/err")
}
run_rc_untwine() {
    (cd "$tree" && export UNTWINE_DRIVE_C="$tree" ${threads:+UNTWINE_THREADS="$threads"} &&
        "$@" "$untwine" r -c </dev/null >"$out" 2>>"$work/err")
}
run_p_untwine() {
    (cd "$tree" && export UNTWINE_DRIVE_C="$tree" ${threads:+UNTWINE_THREADS="$threads"} &&
        "$@" "$untwine" p -t -p "-i$purge_template" <"$work/answer" >"$out" 2>>"$work/err")
}
run_r_floor() { "$@" "$floor" "$tree" </dev/null >"$out"; }
run_r_find() { "$@" bash -c 'find "$1" -type f -printf "%f %h %s %T@\n" | LC_ALL=C sort' _ "$tree" </dev/null >"$out"; }
run_p_find() { "$@" find "$tree" -type f -printf '%p %s\n' </dev/null >"$out"; }

timed() { # name: one timed run, result line appended to $work/<name>
    out=/dev/null
    "run_$1" "$timer" "$work/$1"
}

median_s() { # file: median of column 1 (ns), in seconds
    awk '{print $1}' "$1" | sort -n | awk '{v[NR]=$1} END {
        m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.3f", m / 1e9 }'
}
peak_mib() { awk '$2 > m {m = $2} END {printf "%.1f", m / 1024}' "$1"; }
statuses() { awk '{print $3}' "$1" | sort -u | tr '\n' ' '; }

# A check run that failed: its status and the program's messages, which
# end its output (the status line overwrites itself, so no line is whole).
failed_run() { # name status output
    echo "warning: untwine $1 exited with status $2:"
    tr '\r' '\n' <"$3" | grep -a -o -E '(ERROR|UNTWINE:).*' | head -3 || true
}

# The error stream less the refusals of the read-only files that the check
# run found, one for each (any other line is a fault to show).
drop_refusals() {
    [[ -s $work/refused && -s $work/err ]] || return 0
    { grep -a -v -x -F -f "$work/refused" "$work/err" || true; } >"$work/err.left"
    mv "$work/err.left" "$work/err"
}

# One check run of each command (it also warms the caches): untwine's output
# must show every duplicate name, every copy and every file, and the floor
# must count the same groups and copies, or the timings would measure
# something else.  A run that fails, or a floor that counts otherwise, is no
# figure at all: the size is skipped (status 1).
check() {
    local status=0
    out=$work/r.out
    run_r_untwine env || status=$?
    ((status == 0)) || { failed_run r "$status" "$out"; return 1; }
    local groups listed
    groups=$(grep -c '^ Duplicate file < ' "$out" || true)
    listed=$(grep -c '^ \[[0-9]*\] ' "$out" || true)
    out=$work/rc.out
    run_rc_untwine env || status=$?
    ((status == 0)) || { failed_run "r -c" "$status" "$out"; return 1; }
    local rc_groups rc_listed
    rc_groups=$(grep -c '^ Duplicate file < ' "$out" || true)
    rc_listed=$(grep -c '^ \[[0-9]*\] ' "$out" || true)
    marked=$(grep -c '  same as \[[0-9]*\]$' "$out" || true)
    [[ $rc_groups == "$groups" && $rc_listed == "$listed" ]] ||
        echo "warning: untwine r -c listed $rc_groups groups and $rc_listed copies, untwine r $groups and $listed"
    out=$work/p.out
    run_p_untwine env || status=$?
    ((status == 0)) || { failed_run p "$status" "$out"; return 1; }
    local deleted
    deleted=$(grep -c ' deleted\.$' "$out" || true)
    [[ $groups == "$dup_names" ]] ||
        echo "warning: untwine r listed $groups groups, the tree has $dup_names names in 2+ dirs"
    [[ $listed == "$copies" ]] ||
        echo "warning: untwine r listed $listed copies, the tree has $copies"
    # a read-only file is refused, as a real purge refuses it, on the error
    # stream: those refusals, one line each, are expected and nothing else
    [[ $deleted == $((files - read_only)) ]] ||
        echo "warning: untwine p reported $deleted files deleted, the tree has $files of which $read_only read-only"
    grep -a ': Permission denied$' "$work/err" | sort -u >"$work/refused" || true
    [[ $(wc -l <"$work/refused") == "$read_only" ]] || : >"$work/refused"
    drop_refusals
    if [[ -s $work/err ]]; then
        echo "warning: untwine wrote to its error stream:"
        head -5 "$work/err"
        : >"$work/err"
    fi
    out=$work/floor.out
    run_r_floor env || status=$?
    ((status == 0)) || { echo "warning: bench_floor exited with status $status"; return 1; }
    local floor_counts
    floor_counts=$(grep -o 'groups=[0-9]* copies=[0-9]*' "$out" || true)
    if [[ $floor_counts != "groups=$groups copies=$listed" ]]; then
        echo "warning: bench_floor counted ${floor_counts:-nothing}, untwine r listed groups=$groups copies=$listed"
        return 1
    fi
    out=/dev/null
    run_r_find env
    run_p_find env
}

# The memory target of untwine r: 16 MiB on the default tree, 64 on the
# huge one, whose paths are longer and whose records are ten times more.
rss_target() {
    if [[ $1 == --huge ]]; then
        echo "target <= 64 on the huge tree"
    else
        echo "target <= 16 on the default tree"
    fi
}

# The targets of untwine r against find|sort, by size, and on a cold cache
# (the default tree); against the floor, on one thread (--threads 1), warm.
declare -A r_target=([--small]=0.8 [--medium]=1.0 [--default]=0.4 [--huge]=0.4 [cold]=0.2)
declare -A floor_target=([--default]=1.0 [--huge]=1.2)

# The floor's target line: set for one thread on a warm tree of a size
# that has one, else the figure alone.
floor_note() { # size
    if ((!cold)) && [[ ${threads:-} == 1 && -n ${floor_target[$1]:-} ]]; then
        echo " (target <= ${floor_target[$1]} on one thread, warm)"
    fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# How many times the time of untwine r grows from one size to another,
# against n log n for the step.
growth() { # label small big n_small n_big
    local a=${r_untwine_s[$2]:-} b=${r_untwine_s[$3]:-}
    [[ -n $a && -n $b ]] || return 0
    printf '%-16s %s (n log n: %s)\n' "growth r $1" "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.1f", b / a}')" \
        "$(awk -v m="$4" -v n="$5" 'BEGIN {printf "%.1f", n * log(n) / (m * log(m))}')"
}

# The cold mode's image: big enough for the size's directories and inodes
# (sparse, so the room not used costs nothing), its inode tables written at
# once so that no background initialisation runs while a run is timed.
declare -A image_mib=([--small]=256 [--medium]=512 [--default]=1024 [--huge]=4096)
declare -A image_inodes=([--small]=32768 [--medium]=65536 [--default]=262144 [--huge]=1310720)
cold_image=$work/cold.img

cold_mount() {
    local msg
    if ! msg=$(mount -o loop "$cold_image" "$cold_mnt" 2>&1); then
        echo "${msg:-mount failed}"
        return 1
    fi
}

# An image mounted for the first time; where this machine cannot mount one,
# the mode is skipped (status 0) with the reason.
cold_setup() { # size
    cold_mnt=$work/cold
    mkdir -p "$cold_mnt"
    local msg
    if ! msg=$({ truncate -s "${image_mib[$1]}M" "$cold_image" &&
        mkfs.ext4 -q -F -m 0 -N "${image_inodes[$1]}" \
            -E lazy_itable_init=0,lazy_journal_init=0 "$cold_image"; } 2>&1); then
        echo "run.sh --cold: skipped: cannot make an ext4 image: ${msg:-mkfs.ext4 failed}"
        exit 0
    fi
    if ! msg=$(cold_mount); then
        echo "run.sh --cold: skipped: cannot loop-mount an ext4 image here: $msg"
        exit 0
    fi
    if ((drop_caches)); then
        echo "cold: ext4 image mounted afresh before every run, page cache dropped"
    else
        echo "cold: ext4 image mounted afresh before every run; the page cache cannot be dropped, only the image's pages"
    fi
}

cold_teardown() {
    umount "$cold_mnt"
    rm -f "$cold_image"
}

# Whether the page cache can be dropped as a whole; failing that, only the
# image's own pages are let go (its file system's caches go with the
# unmount either way).
drop_caches=0
if ((cold)) && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
    drop_caches=1
fi

# Unmounts and mounts the image again, with the image's blocks out of every
# cache in between, so the next run reads the tree from the disk.
cold_remount() {
    local msg
    umount "$cold_mnt"
    sync "$cold_image"
    if ((drop_caches)); then
        echo 3 >/proc/sys/vm/drop_caches
    else
        dd if="$cold_image" iflag=nocache count=0 status=none
    fi
    if ! msg=$(cold_mount); then
        echo "run.sh --cold: mounting the image again failed: $msg" >&2
        exit 1
    fi
}

declare -A r_untwine_s
failures=0
cmds=(r_untwine rc_untwine r_find r_floor p_untwine p_find)
bench_size() {
    local size=$1 label=${1#--}
    if ((cold)); then
        cold_setup "$size"
        tree=$cold_mnt/tree
        label+=" cold"
    else
        tree=$work/tree${size#--}
    fi
    local t0 t1 summary
    t0=$(date +%s%N)
    summary=$("$gen" "$size" "$tree")
    t1=$(date +%s%N)
    eval "$(tr ' ' '\n' <<<"$summary" | sed -n 's/^\([a-z_]*\)=\([0-9]*\)$/\1=\2/p')"
    printf '%-16s %s dirs, %s files, %s names in 2+ dirs, paths up to %s characters (made in %.1f s)\n' \
        "tree $label" "$dirs" "$files" "$dup_names" "$max_path" "$(((t1 - t0) / 1000000))e-3"
    if ! check; then
        echo "skipped: a check run failed on the tree $label"
        failures=$((failures + 1))
        end_size
        return 0
    fi
    local k
    for k in "${cmds[@]}"; do rm -f "$work/$k"; done
    if ((cold)); then
        time_cold
    else
        time_warm
    fi
    report "$size"
    end_size
}

end_size() {
    if ((cold)); then
        cold_teardown
    else
        rm -rf "$tree"
    fi
}

# Alternate the order from one repetition to the next, so a drift of the
# machine's speed falls on all sides alike.
time_warm() {
    for ((i = 0; i < reps; i++)); do
        if ((i % 2 == 0)); then
            timed r_untwine; timed rc_untwine; timed r_find; timed r_floor; timed p_untwine; timed p_find
        else
            timed r_floor; timed r_find; timed rc_untwine; timed r_untwine; timed p_find; timed p_untwine
        fi
    done
}

# Every run of the three r commands on a freshly mounted image.
time_cold() {
    local k order
    for ((i = 0; i < reps; i++)); do
        order="r_untwine r_find r_floor"
        ((i % 2 == 0)) || order="r_floor r_find r_untwine"
        for k in $order; do
            cold_remount
            timed "$k"
        done
    done
}

report() { # size
    local size=$1 k target_key=$1 measured=("${cmds[@]}")
    if ((cold)); then
        measured=(r_untwine r_find r_floor)
        target_key=cold
    fi
    for k in "${measured[@]}"; do
        [[ $(statuses "$work/$k") == "0 " ]] || echo "warning: $k exit status $(statuses "$work/$k")"
    done
    drop_refusals
    if [[ -s $work/err ]]; then
        echo "warning: untwine wrote to its error stream while timed:"
        head -5 "$work/err"
        : >"$work/err"
    fi
    local ru rf rl
    ru=$(median_s "$work/r_untwine") rf=$(median_s "$work/r_find") rl=$(median_s "$work/r_floor")
    r_untwine_s[$size]=$ru
    printf '%-16s %s s (median of %d%s)\n' "r untwine" "$ru" "$reps" "${threads:+, $threads threads}"
    printf '%-16s %s s\n' "r find|sort" "$rf"
    printf '%-16s %s s (%s of find|sort)\n' "r floor" "$rl" "$(ratio "$rl" "$rf")"
    if ((!cold)); then
        local rcu pu pf
        rcu=$(median_s "$work/rc_untwine")
        pu=$(median_s "$work/p_untwine") pf=$(median_s "$work/p_find")
        printf '%-16s %s s (%s copies marked same as an earlier one)\n' "r -c untwine" "$rcu" "$marked"
        printf '%-16s %s s\n' "p untwine" "$pu"
        printf '%-16s %s s\n' "p find" "$pf"
    fi
    printf '%-16s %s MiB (%s)\n' "rss untwine r" "$(peak_mib "$work/r_untwine")" "$(rss_target "$size")"
    printf '%-16s %s MiB\n' "rss find|sort" "$(peak_mib "$work/r_find")"
    printf '%-16s %s MiB\n' "rss floor" "$(peak_mib "$work/r_floor")"
    if ((!cold)); then
        printf '%-16s %s MiB\n' "rss untwine r -c" "$(peak_mib "$work/rc_untwine")"
        printf '%-16s %s MiB\n' "rss untwine p" "$(peak_mib "$work/p_untwine")"
        printf '%-16s %s MiB\n' "rss find" "$(peak_mib "$work/p_find")"
        printf '%-16s %s (target <= 1.5)\n' "ratio p" "$(ratio "$pu" "$pf")"
        printf '%-16s %s (target <= 1.5)\n' "ratio r -c / r" "$(ratio "$rcu" "$ru")"
    fi
    printf '%-16s %s%s\n' "ratio r floor" "$(ratio "$ru" "$rl")" "$(floor_note "$size")"
    printf '%-16s %s (target <= %s)\n' "ratio r" "$(ratio "$ru" "$rf")" "${r_target[$target_key]}"
}

for s in "${sizes[@]}"; do
    bench_size "$s"
done
growth 10k-100k --small --default 10000 100000
growth 100k-1M --default --huge 100000 1000000
((failures == 0))
