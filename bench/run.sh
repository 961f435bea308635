#!/usr/bin/env bash
# run.sh - times untwine against find over a generated tree.
#
#   bench/run.sh [--small|--medium|--huge|--all|--growth] [--reps N]
#
# Builds Release in build-bench (BUILD_DIR overrides), makes a tree in a
# temporary directory, checks once that untwine reports every group and
# every file, then times, alternating, N repetitions (default 5) of
#   r: untwine r (standard input at its end: every group is listed and
#      ignored)  against  find -printf '%f %h %s %T@\n' | LC_ALL=C sort
#   p: untwine p -t -p with the answer a (every file, test mode)
#      against  find -printf '%p %s\n'
# and prints the medians, the peak resident memory of each, and last the
# ratio of r.  --all runs the three sizes up to the default and adds how the
# time of untwine r grows from 10 000 to 100 000 files; --growth runs the
# default and the huge tree and adds its growth from 100 000 to 1 000 000.
set -euo pipefail

reps=5
sizes=(--default)
while (($#)); do
    case $1 in
    --small | --medium | --default | --huge) sizes=("$1") ;;
    --all) sizes=(--small --medium --default) ;;
    --growth) sizes=(--default --huge) ;;
    --reps)
        [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --reps needs a count" >&2; exit 2; }
        reps=$2
        shift
        ;;
    *) echo "usage: bench/run.sh [--small|--medium|--huge|--all|--growth] [--reps N]" >&2; exit 2 ;;
    esac
    shift
done

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/untwine-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The build's output is shown only when it fails.
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j"$(nproc)" --target untwine bench_gen_tree bench_timer; } >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log" >&2
    echo "run.sh: the build failed" >&2
    exit 1
fi
untwine=$build/untwine
gen=$build/bench/bench_gen_tree
timer=$build/bench/bench_timer
printf 'a\n' >"$work/answer"

# The purge puts back "*.BAK" for the template "*.*"; "*.?*" matches every
# name (a '?' also matches the end of the extension) and is left alone.
purge_template='*.?*'
export TZ=UTC

# The commands measured; each runs as its own process tree under the timer,
# standard output to /dev/null.  untwine sees the tree as drive C: and
# starts in its root.
run_r_untwine() { (cd "$tree" && UNTWINE_DRIVE_C=$tree "$@" "$untwine" r </dev/null >"$out" 2>>"$work/err"); }
run_p_untwine() { (cd "$tree" && UNTWINE_DRIVE_C=$tree "$@" "$untwine" p -t -p "-i$purge_template" <"$work/answer" >"$out" 2>>"$work/err"); }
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

# One check run of each untwine command (it also warms the caches): the
# output must show every duplicate name and every file, or the timings
# would measure something else.  A run that fails is no figure at all: the
# size is skipped (status 1).
check() {
    local status=0
    out=$work/r.out
    run_r_untwine env || status=$?
    ((status == 0)) || { failed_run r "$status" "$out"; return 1; }
    local groups
    groups=$(grep -c '^ Duplicate file < ' "$out" || true)
    out=$work/p.out
    run_p_untwine env || status=$?
    ((status == 0)) || { failed_run p "$status" "$out"; return 1; }
    local deleted
    deleted=$(grep -c ' deleted\.$' "$out" || true)
    [[ $groups == "$dup_names" ]] ||
        echo "warning: untwine r listed $groups groups, the tree has $dup_names names in 2+ dirs"
    [[ $deleted == "$files" ]] ||
        echo "warning: untwine p reported $deleted files, the tree has $files"
    if [[ -s $work/err ]]; then
        echo "warning: untwine wrote to its error stream:"
        head -5 "$work/err"
        : >"$work/err"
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

# How many times the time of untwine r grows from one size to another,
# against n log n for the step.
growth() { # label small big n_small n_big
    local a=${r_untwine_s[$2]:-} b=${r_untwine_s[$3]:-}
    [[ -n $a && -n $b ]] || return 0
    printf '%-16s %s (n log n: %s)\n' "growth r $1" \
        "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.1f", b / a}')" \
        "$(awk -v m="$4" -v n="$5" 'BEGIN {printf "%.1f", n * log(n) / (m * log(m))}')"
}

declare -A r_untwine_s
failures=0
bench_size() {
    local size=$1
    tree=$work/tree${size#--}
    local t0 t1 summary
    t0=$(date +%s%N)
    summary=$("$gen" "$size" "$tree")
    t1=$(date +%s%N)
    eval "$(tr ' ' '\n' <<<"$summary" | sed -n 's/^\([a-z_]*\)=\([0-9]*\)$/\1=\2/p')"
    printf '%-16s %s dirs, %s files, %s names in 2+ dirs, paths up to %s characters (made in %.1f s)\n' \
        "tree ${size#--}" "$dirs" "$files" "$dup_names" "$max_path" "$(((t1 - t0) / 1000000))e-3"
    if ! check; then
        echo "skipped: untwine failed on the tree ${size#--}"
        failures=$((failures + 1))
        rm -rf "$tree"
        return 0
    fi
    rm -f "$work"/{r_untwine,r_find,p_untwine,p_find}
    # Alternate the order from one repetition to the next, so a drift of
    # the machine's speed falls on both sides alike.
    for ((i = 0; i < reps; i++)); do
        if ((i % 2 == 0)); then
            timed r_untwine; timed r_find; timed p_untwine; timed p_find
        else
            timed r_find; timed r_untwine; timed p_find; timed p_untwine
        fi
    done
    local k
    for k in r_untwine p_untwine r_find p_find; do
        [[ $(statuses "$work/$k") == "0 " ]] || echo "warning: $k exit status $(statuses "$work/$k")"
    done
    if [[ -s $work/err ]]; then
        echo "warning: untwine wrote to its error stream while timed:"
        head -5 "$work/err"
        : >"$work/err"
    fi
    local ru rf pu pf
    ru=$(median_s "$work/r_untwine") rf=$(median_s "$work/r_find")
    pu=$(median_s "$work/p_untwine") pf=$(median_s "$work/p_find")
    r_untwine_s[$size]=$ru
    printf '%-16s %s s (median of %d)\n' "r untwine" "$ru" "$reps"
    printf '%-16s %s s\n' "r find|sort" "$rf"
    printf '%-16s %s s\n' "p untwine" "$pu"
    printf '%-16s %s s\n' "p find" "$pf"
    printf '%-16s %s MiB (%s)\n' "rss untwine r" "$(peak_mib "$work/r_untwine")" "$(rss_target "$size")"
    printf '%-16s %s MiB\n' "rss find|sort" "$(peak_mib "$work/r_find")"
    printf '%-16s %s MiB\n' "rss untwine p" "$(peak_mib "$work/p_untwine")"
    printf '%-16s %s MiB\n' "rss find" "$(peak_mib "$work/p_find")"
    printf '%-16s %s (target <= 1.5)\n' "ratio p" "$(awk -v a="$pu" -v b="$pf" 'BEGIN {printf "%.2f", a / b}')"
    printf '%-16s %s (target <= 1.0)\n' "ratio r" "$(awk -v a="$ru" -v b="$rf" 'BEGIN {printf "%.2f", a / b}')"
    rm -rf "$tree"
}

for s in "${sizes[@]}"; do
    bench_size "$s"
done
growth 10k-100k --small --default 10000 100000
growth 100k-1M --default --huge 100000 1000000
((failures == 0))
