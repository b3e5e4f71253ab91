#!/usr/bin/env bash
# Installs everything, builds and runs every test tier: native (plain and with
# AddressSanitizer + UndefinedBehaviorSanitizer), web pages in Chromium, end to end.
# Each tier ends with how many tests it ran and skipped, and why; the results stay in the build
# folders (ctest-junit.xml, web-results.jsonl, e2e-results.jsonl) for .ci/run's pass as root.
# A tier fails when its results are missing or unreadable, and with CI=true when a test skipped
# for another reason than needing root to set up (scripts/test-skips.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
# Node.js 20 from the npm registry where the system's is older (see install-deps.sh).
[ -d .tools/node_modules/.bin ] && export PATH="$PWD/.tools/node_modules/.bin:$PATH"

# Runs a tier's command, then prints its skips whether it passed or not.
tier() { # TITLE RESULTS COMMAND...
    local title=$1 results=$2 tests=0 skips=0
    shift 2
    rm -f "$results"
    "$@" || tests=$?
    python3 scripts/test-skips.py summary "$title" "$results" || skips=$?
    [ "$tests" -eq 0 ] || return "$tests"
    return "$skips"
}
node_tests() { # BUILD RESULTS CONCURRENCY FOLDER
    QUORVEL_BUILD=$1 node --test --test-concurrency="$3" \
        --test-reporter=spec --test-reporter-destination=stdout \
        --test-reporter=./scripts/results-reporter.mjs --test-reporter-destination="$2" "$4"
}

werror=OFF; [ "${CI:-}" = true ] && werror=ON
echo "== native tests"
scripts/build.sh build-test -DQUORVEL_TEST_BUILD=ON -DQUORVEL_WERROR=$werror
tier "native tests" build-test/ctest-junit.xml \
    ctest --test-dir build-test --output-on-failure -j "$(nproc)" --timeout 300 --no-tests=error \
    --output-junit "$PWD/build-test/ctest-junit.xml"

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DQUORVEL_TEST_BUILD=ON -DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    tier "native tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
    build-asan/ctest-junit.xml \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 600 -LE slow \
    --no-tests=error --output-junit "$PWD/build-asan/ctest-junit.xml"

if compgen -G "tests/web/*.test.mjs" >/dev/null; then
    echo "== web tests"
    tier "web tests" build-test/web-results.jsonl \
        node_tests build-test build-test/web-results.jsonl 4 tests/web/
fi
if compgen -G "tests/e2e/*.test.mjs" >/dev/null; then
    echo "== end-to-end tests"
    tier "end-to-end tests" build-test/e2e-results.jsonl \
        node_tests build-test build-test/e2e-results.jsonl 1 tests/e2e/
fi
