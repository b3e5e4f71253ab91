#!/usr/bin/env bash
# keyring-session.sh HOME COMMAND...: runs COMMAND with a private Secret Service. Call it
# under `dbus-run-session --`: gnome-keyring serves that bus, keeps its login collection in
# HOME and unlocks it with a test password.
set -euo pipefail
home=$1
shift
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'quorvel-test-password' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
exec "$@"
