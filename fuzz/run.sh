#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs each one from its
# committed corpus for a bounded time (UNTWINE_FUZZ_SECONDS, default 10).
# A crash, a leak, a time-out or a failed expectation fails the script and
# leaves the input in build-fuzz/artifacts/.  Run one again with
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/artifacts/<target>-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

seconds=${UNTWINE_FUZZ_SECONDS:-10}
targets=(names paths wild answers groups)
out=$top/build-fuzz

cmake -S . -B "$out" -DUNTWINE_FUZZ=ON -DUNTWINE_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$out" -j"$(nproc)" --target fuzz_all

# The targets make their drive trees below TMPDIR; new inputs go to a copy
# of the corpus, so the committed one stays as it is.
rm -rf "$out/tmp" "$out/work" "$out/artifacts"
mkdir -p "$out/tmp" "$out/artifacts"
status=0
for t in "${targets[@]}"; do
  work=$out/work/$t
  mkdir -p "$work"
  cp "$top/fuzz/corpus/$t/"* "$work/"
  echo "== fuzz_$t for ${seconds}s"
  if ! TMPDIR=$out/tmp "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$t-" "$work" >"$out/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t FAILED:"
    grep -v '^"' "$out/fuzz_$t.log" | tail -40
    status=1
  else
    grep -E '^stat::number_of_executed_units|DONE' "$out/fuzz_$t.log" | tail -2
  fi
done
rm -rf "$out/tmp"
exit $status
