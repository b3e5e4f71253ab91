#!/usr/bin/env bash
# Installs what is missing, from Debian packages and npm:
#   scripts/install-deps.sh           what building and running the program needs (start.sh)
#   scripts/install-deps.sh --tests   that, and everything every test tier uses (test.sh)
# Safe to run again: apt-get and npm ci only do what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=false
case "${1:-}" in
  "") ;;
  --tests) tests=true ;;
  *) echo "usage: scripts/install-deps.sh [--tests]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The build with -DQUORVEL_TESTS=OFF and the program: the C++ compiler (Ninja drives it),
# the libraries it links, glib-compile-resources for the icons, and the CA bundle that is
# compiled in. The runtime libraries come with their -dev packages.
build_packages=(
  g++ cmake ninja-build pkg-config libglib2.0-dev-bin ca-certificates
  libglib2.0-dev libgtk-4-dev libwebkitgtk-6.0-dev libsecret-1-dev libcurl4-openssl-dev
  libssl-dev libsimdjson-dev libbrotli-dev libicu-dev libacl1-dev
)
# The test tiers on top: test and benchmark libraries, clang for the fuzz targets, a display
# with a window manager and WebKitWebDriver (end to end), a private D-Bus and keyring,
# Chromium (web pages), and the tools the tests call.
test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev
  xvfb xauth xdotool x11-utils openbox webkit2gtk-driver dbus dbus-x11 gnome-keyring libsecret-tools
  desktop-file-utils
  chromium openssl curl python3 acl
)

packages=("${build_packages[@]}")
if $tests; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian 12's own Node.js is 18; the test runners want 20, which the npm registry carries.
node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
if $tests && ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
$tests || exit 0

if [ "$(node_major)" -lt 20 ] && [ ! -x .tools/node_modules/.bin/node ]; then
  npm install --prefix .tools --no-audit --no-fund --loglevel=error node@20
fi
export PATH="$PWD/.tools/node_modules/.bin:$PATH"

# Browser tests drive Debian's Chromium; never let a tool fetch its own browser.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
