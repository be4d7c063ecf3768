#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test inside the private test environment:
# once in a normal build, once under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests
# under ThreadSanitizer, and the fuzz targets for a bounded time. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh || { echo "test: installing packages failed" >&2; exit 1; }

failures=()
step() { # step NAME COMMAND...: runs one step and records its failure
    local name=$1
    shift
    echo "=== $name"
    if ! "$@"; then
        failures+=("$name")
    fi
}

build() { # build DIR CMAKE-ARGS...
    local dir=$1
    shift
    cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    ninja -C "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { grep -E 'error|FAILED' -A5 "$dir.build.log" | head -80; return 1; }
}

passed=0
failed=0
run_ctest() { # run_ctest DIR [CTEST-ARGS...]: runs CTest in the test environment and counts its results
    # Every test runs once: a test that fails fails the step. The whole output goes to DIR.ctest.log; the
    # step prints CTest's summary, and the output of each failed test.
    local dir=$1 status summary total bad
    shift
    scripts/testenv.sh ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$jobs" "$@" >"$dir.ctest.log" 2>&1
    status=$?
    summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$dir.ctest.log" | tail -n 1)
    if [ -n "$summary" ]; then
        bad=$(printf '%s\n' "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
        total=$(printf '%s\n' "$summary" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
        passed=$((passed + total - bad))
        failed=$((failed + bad))
    fi
    if [ "$status" -ne 0 ]; then
        # Each failed test's result line and the output that CTest prints after it.
        awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = ($0 !~ / Passed +[0-9.]+ sec/) }
             /^ +Start +[0-9]+: / { show = 0 }
             /tests passed, / { exit }
             show' "$dir.ctest.log" | tail -n 400
    fi
    sed -n '/tests passed, /,$p' "$dir.ctest.log"
    [ -n "$summary" ] || tail -n 40 "$dir.ctest.log"
    echo "(full output: $dir.ctest.log)"
    return "$status"
}

mkdir -p out
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$top/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$top/scripts/sanitizers/ubsan.supp"
# die_after_fork=0: Qt starts every child in the parent's memory, after which ThreadSanitizer refuses any new
# thread in the whole process. Every child here only execs (QProcess, posix_spawn; no fork without exec), and
# under ThreadSanitizer the platform layer starts its children on short-lived threads of their own (see
# runChildProcessBlock), so the program's threads stay checked.
export TSAN_OPTIONS="halt_on_error=1:die_after_fork=0:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$top/scripts/sanitizers/tsan.supp"

step "build" build out/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON
step "tests" run_ctest out/release

step "build (address, undefined)" build out/asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address,undefined
step "tests (address, undefined)" run_ctest out/asan

step "build (thread)" build out/tsan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread
step "tests (thread)" run_ctest out/tsan -L "concurrency|net"

run_benchmarks() { # runs each benchmark (release build); the figures go to out/benchmarks.log
    local b=out/release/bench log=out/benchmarks.log
    { scripts/testenv.sh "$b/api/bench_api" --runs 3 2>/dev/null &&
        "$b/appscan/bench_appscan" --runs 5 &&
        scripts/testenv.sh "$b/catalog/bench_catalog" 2>/dev/null &&
        scripts/testenv.sh "$b/popover/bench_popover" 2>/dev/null &&
        QT_QPA_PLATFORM=offscreen "$b/bench_tableview" --benchmark_min_time=0.05; } >"$log" 2>&1
    local status=$?
    # The figures, without the machine description that Google Benchmark prints first.
    grep -vE '^(Run on|CPU Caches|  L[123] |Load Average|\*\*\*|-+$)' "$log"
    return "$status"
}
step "benchmarks" run_benchmarks

check_install() { # stages the release build's install, checks it and builds the Debian package
    scripts/testenv.sh bash scripts/check-install.sh out/release
}
step "install and package" check_install

step "fuzz" env -u ASAN_OPTIONS -u UBSAN_OPTIONS sh fuzz/run.sh 60 "$top/out/fuzz"

echo
echo "tests: $passed passed, $failed failed"
if [ ${#failures[@]} -eq 0 ]; then
    echo "test: every step passed"
    exit 0
fi
printf 'test: failed: %s\n' "${failures[@]}"
exit 1
