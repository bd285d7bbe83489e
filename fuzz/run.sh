#!/usr/bin/env bash
# Builds the data file reader's fuzzer (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang; CMake's QUADREL_BUILD_FUZZER), writes
# the seed corpus and fuzzes for the given number of seconds (default 60).
# Exits non-zero on any finding: a crash, a failed check, a leak, an
# allocation or a resident size over the limits below, or an input that
# takes too long. The last line sums up the run: executions, executions per
# second, coverage and corpus size.
#
# Usage: fuzz/run.sh [SECONDS] [extra libFuzzer options...]
# Needs what `scripts/setup --dev` installs: .venv with _quadrel (for the
# seeds), CMake and Ninja, and clang with its libFuzzer runtime.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export PATH="$root/.venv/bin:$PATH"

seconds="${1:-60}"
shift || true
case "$seconds" in
    '' | *[!0-9]*) echo "usage: fuzz/run.sh [SECONDS] [libFuzzer options...]" >&2; exit 2 ;;
esac
out="build/fuzz"
bin="$out/reader_fuzzer"
if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz/run.sh: clang++ is missing; scripts/setup --dev installs it" >&2
    exit 1
fi

# -O1 -g as libFuzzer recommends; the baseline x86-64 instruction set.
echo "== building $bin"
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUADREL_LEVELS= -DQUADREL_BUILD_MODULE=OFF \
    -DQUADREL_BUILD_FUZZER=ON >/dev/null
cmake --build "$out" --target reader_fuzzer
mkdir -p "$out/corpus" "$out/artifacts"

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
