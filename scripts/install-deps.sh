#!/usr/bin/env bash
# Installs everything the build and every test tier need, from Debian packages and npm.
# Safe to run again: apt-get and npm ci only do what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake pkg-config ninja-build ca-certificates
  libgtk-4-dev libwebkitgtk-6.0-dev libsecret-1-dev libcurl4-openssl-dev libssl-dev
  libsimdjson-dev libbrotli-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev
  xvfb xauth xdotool x11-utils openbox webkit2gtk-driver dbus dbus-x11 gnome-keyring libsecret-tools
  desktop-file-utils
  chromium openssl curl python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian 12's own Node.js is 18; the test runners want 20, which the npm registry carries.
node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$(node_major)" -lt 20 ] && [ ! -x .tools/node_modules/.bin/node ]; then
  npm install --prefix .tools --no-audit --no-fund --loglevel=error node@20
fi
export PATH="$PWD/.tools/node_modules/.bin:$PATH"

# Browser tests drive Debian's Chromium; never let a tool fetch its own browser.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
