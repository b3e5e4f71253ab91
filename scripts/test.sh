#!/usr/bin/env bash
# Installs everything, builds and runs every test tier: native (plain and with
# AddressSanitizer + UndefinedBehaviorSanitizer), web pages in Chromium, end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
# Node.js 20 from the npm registry where the system's is older (see install-deps.sh).
[ -d .tools/node_modules/.bin ] && export PATH="$PWD/.tools/node_modules/.bin:$PATH"

werror=OFF; [ "${CI:-}" = true ] && werror=ON
echo "== native tests"
scripts/build.sh build-test -DQUORVEL_TEST_BUILD=ON -DQUORVEL_WERROR=$werror
ctest --test-dir build-test --output-on-failure -j "$(nproc)" --timeout 300

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DQUORVEL_TEST_BUILD=ON -DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 600 -LE slow

if compgen -G "tests/web/*.test.mjs" >/dev/null; then
    echo "== web tests"
    QUORVEL_BUILD=build-test node --test --test-concurrency=4 tests/web/
fi
if compgen -G "tests/e2e/*.test.mjs" >/dev/null; then
    echo "== end-to-end tests"
    QUORVEL_BUILD=build-test node --test --test-concurrency=1 tests/e2e/
fi
