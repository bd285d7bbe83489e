#!/usr/bin/env bash
# Builds the data file reader's fuzzer (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang), writes the seed corpus and fuzzes for
# the given number of seconds (default 60). Exits non-zero on any finding: a
# crash, a failed check, a leak, an allocation or a resident size over the
# limits below, or an input that takes too long. The last line sums up the
# run: executions, executions per second, coverage and corpus size.
#
# Usage: fuzz/run.sh [SECONDS] [extra libFuzzer options...]
# Needs .venv with _quadrel installed (scripts/setup) for the seeds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
shift || true
case "$seconds" in
    '' | *[!0-9]*) echo "usage: fuzz/run.sh [SECONDS] [libFuzzer options...]" >&2; exit 2 ;;
esac
out="build/fuzz"
bin="$out/reader_fuzzer"
mkdir -p "$out/obj" "$out/corpus" "$out/artifacts"

# clang and its sanitizer and libFuzzer runtimes (Debian: clang, libclang-rt-N-dev).
fuzzer_runtime_present() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local dir
    dir="$(clang++ -print-resource-dir)/lib/linux"
    [ -f "$dir/libclang_rt.fuzzer-x86_64.a" ] && [ -f "$dir/libclang_rt.asan-x86_64.a" ]
}
if ! fuzzer_runtime_present; then
    echo "== installing clang and its libFuzzer runtime (Debian clang, libclang-rt-dev)"
    apt-get update -qq
    apt-get install -y -qq clang >/dev/null
    major="$(clang++ -dumpversion | cut -d. -f1)"
    fuzzer_runtime_present || apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null
    fuzzer_runtime_present || { echo "fuzz/run.sh: clang's libFuzzer runtime is missing" >&2; exit 1; }
fi

# Build, one object per source on all cores, when a source is newer than the
# program. _GLIBCXX_ASSERTIONS adds bounds checks to the standard containers,
# which catch an index past a vector's size but within its capacity. (Vector
# annotations for AddressSanitizer are left off: libFuzzer's own copies of
# the same templates lack them and would give false reports.)
# Only the engine is instrumented for coverage: the harness's own loops and
# comparisons would only slow the run and blur what the fuzzer aims at.
common=(-std=c++20 -g -O1 -fno-sanitize-recover=all -fno-omit-frame-pointer -ffp-contract=off
        -Wall -Wextra -Wno-psabi -D_GLIBCXX_ASSERTIONS -Iengine)
engine_flags=("${common[@]}" -fsanitize=fuzzer,address,undefined)
harness_flags=("${common[@]}" -fsanitize=address,undefined)
sources=(engine/*.cpp fuzz/reader_fuzzer.cpp)
rebuild=0
if [ ! -x "$bin" ]; then
    rebuild=1
else
    for f in "${sources[@]}" engine/*.h fuzz/run.sh; do
        if [ "$f" -nt "$bin" ]; then rebuild=1; fi
    done
fi
if [ "$rebuild" = 1 ]; then
    echo "== building $bin"
    pids=()
    objects=()
    for src in "${sources[@]}"; do
        obj="$out/obj/$(basename "${src%.cpp}").o"
        objects+=("$obj")
        if [ "$src" = fuzz/reader_fuzzer.cpp ]; then
            clang++ "${harness_flags[@]}" -c "$src" -o "$obj" &
        else
            clang++ "${engine_flags[@]}" -c "$src" -o "$obj" &
        fi
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    clang++ "${engine_flags[@]}" "${objects[@]}" -o "$bin.tmp"
    mv "$bin.tmp" "$bin"
fi

echo "== writing the seed corpus"
rm -rf "$out/seeds"
.venv/bin/python fuzz/make_seeds.py "$out/seeds"

# Inputs up to 128 KiB (the seeds stay under 100 KB). A file may make the
# reader hold memory in proportion to its size, not to the count it claims:
# one allocation over 16 MB or a resident size over 1 GB (the sanitizers'
# own shadow memory included) is a finding.
echo "== fuzzing the data file reader for $seconds s"
log="$out/last-run.log"
set +e
"$bin" -max_total_time="$seconds" -max_len=131072 -timeout=20 \
    -rss_limit_mb=1024 -malloc_limit_mb=16 \
    -dict=fuzz/reader.dict -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$@" "$out/corpus" "$out/seeds" >"$log" 2>&1
status=$?
set -e

if [ "$status" -ne 0 ]; then
    # The report, from the first failed check or sanitizer error on.
    sed -n '/check failed\|ERROR:\|runtime error\|Test unit written/,$p' "$log" | head -n 80 >&2
    artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)"
    echo "fuzz: FAILED (libFuzzer exit status $status); the input: ${artifact:-none written}," \
         "the full log: $log; rerun it with: $bin ${artifact:-INPUT}" >&2
    exit 1
fi
stat_of() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")"
ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")"
corp="$(sed -n 's/.* corp: \([0-9]*\)\/\([0-9A-Za-z]*\).*/\1 inputs, \2/p' <<<"$done_line")"
echo "fuzz: reader ok: $(stat_of number_of_executed_units) executions in $seconds s," \
     "$(stat_of average_exec_per_sec) exec/s, coverage $cov edges, $ft features," \
     "corpus $corp, peak RSS $(stat_of peak_rss_mb) MB"
