#!/bin/sh
# Builds the fuzz targets with clang and runs each for a bounded time. Fails on a crash, a sanitizer
# report, an uncaught exception or a broken invariant (the crashing input is left in the build folder).
#   fuzz/run.sh [seconds per target, default 60] [build folder, default build-fuzz next to fuzz/]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
build=${2:-$here/../build-fuzz}

mkdir -p "$build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
ninja -C "$build" fuzz_records fuzz_plist

corpus="$build/corpus/records"
mkdir -p "$corpus"
cp "$here"/corpus/* "$corpus"/
plist_corpus="$build/corpus/plist"
mkdir -p "$plist_corpus"
cp "$here"/corpus-plist/* "$plist_corpus"/

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"
# The seeds first, one by one, then the timed run (new inputs go to the build folder's corpus only).
"$build/fuzz_records" "$here"/corpus/*
"$build/fuzz_records" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict="$here/records.dict" -artifact_prefix="$build/" -print_final_stats=1 "$corpus"
"$build/fuzz_plist" "$here"/corpus-plist/*
"$build/fuzz_plist" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -dict="$here/plist.dict" -artifact_prefix="$build/plist-" -print_final_stats=1 "$plist_corpus"
