#!/bin/sh
# Builds the fuzz targets with clang and runs each for a bounded time. Fails on a crash, a sanitizer
# report, an uncaught exception or a broken invariant (the crashing input is left in the build folder).
# Each run's progress goes to a log in the build folder; one line per target is printed, and on a
# failure the log's report and the reproducer's path.
#   fuzz/run.sh [seconds per target, default 60] [build folder, default build-fuzz next to fuzz/]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
build=${2:-$here/../build-fuzz}

mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
ninja -C "$build" fuzz_records fuzz_plist fuzz_json >"$build/build.log" 2>&1 || { tail -n 60 "$build/build.log"; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"

status=0
# fuzz TARGET SEEDS DICT MAX-LEN: the seeds first, one by one, then the timed run (new inputs go to the
# build folder's corpus only).
fuzz() {
    target=$1 seeds=$2 dict=$3 max_len=$4
    log="$build/$target.log"
    corpus="$build/corpus/$target"
    mkdir -p "$corpus"
    cp "$seeds"/* "$corpus"/
    result=ok
    if ! "$build/$target" "$seeds"/* >"$log" 2>&1; then
        result="failed on a seed"
    elif ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
        -dict="$dict" -artifact_prefix="$build/$target-" -print_final_stats=1 "$corpus" >>"$log" 2>&1; then
        result=failed
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ -z "$runs" ]; then # stopped before its statistics: the last progress line's count
        runs=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
    fi
    echo "fuzz: $target: ${runs:-0} runs, $result (log: $log)"
    if [ "$result" != ok ]; then
        status=1
        # The report: from the first sanitizer or libFuzzer error line to the end, without progress lines.
        awk '/^==[0-9]+==ERROR|^ERROR: libFuzzer|runtime error:|^==[0-9]+== ERROR|uncaught exception|invariant broken|^SUMMARY:/ { on = 1 }
             on && !/^#[0-9]+\t/' "$log" | head -n 120
        reproducer=$(sed -n "s/.*Test unit written to \(.*\)$/\1/p" "$log" | tail -n 1)
        if [ -z "$reproducer" ] && [ "$result" != failed ]; then
            reproducer=$(sed -n 's/^Running: //p' "$log" | tail -n 1)
        fi
        if [ -n "$reproducer" ]; then
            echo "fuzz: $target: reproducer: $reproducer"
        fi
    fi
}

fuzz fuzz_records "$here/corpus" "$here/records.dict" 8192
fuzz fuzz_plist "$here/corpus-plist" "$here/plist.dict" 65536
fuzz fuzz_json "$here/corpus-json" "$here/json.dict" 4096
exit $status
