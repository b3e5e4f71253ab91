#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs one of them for a while under libFuzzer:
#
#   scripts/fuzz.sh TARGET SECONDS        e.g. scripts/fuzz.sh url_fuzz 300
#
# Adding a target: write fuzz/NAME_fuzz.cpp defining
#   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
# that feeds the bytes to the code under test and calls std::abort() when a property that
# must hold does not (a round trip, a size bound). It links quorvel_platform (and so the
# whole core); nothing else to register. Optional: fuzz/NAME_fuzz.dict (libFuzzer
# dictionary) and fuzz/NAME_fuzz_seeds/ (starting inputs). The corpus grows in
# $FUZZ_BUILD_DIR/corpus/NAME_fuzz and is reused by the next run; crashes land in
# $FUZZ_BUILD_DIR/artifacts/NAME_fuzz/ — replay one with: $FUZZ_BUILD_DIR/NAME_fuzz FILE
#
# Why clang 16 with libstdc++: g++ has no libFuzzer; the build passes clang a corrected
# __cpp_concepts so libstdc++ 12's std::expected compiles (see cmake/tests.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
    echo "usage: scripts/fuzz.sh TARGET SECONDS" >&2
    exit 2
fi
target=$1
seconds=$2
dir=${FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=ON >/dev/null
cmake --build "$dir" --target "$target"

corpus="$dir/corpus/$target"
artifacts="$dir/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
[ -f "fuzz/$target.dict" ] && args+=(-dict="fuzz/$target.dict")
seeds=()
[ -d "fuzz/${target}_seeds" ] && seeds+=("fuzz/${target}_seeds")

log="$dir/$target.log"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/$target" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
tail -n 25 "$log"
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
echo "== $target: ${runs:-?} executions in ${seconds} s, exit status $status (log: $log)"
exit "$status"
