#!/usr/bin/env bash
# Installs what building and running the program needs and is missing, builds the program
# (without the tests) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DQUORVEL_TESTS=OFF
exec build/quorvel "$@"
