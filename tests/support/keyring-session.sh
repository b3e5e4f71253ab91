#!/usr/bin/env bash
# keyring-session.sh HOME COMMAND...: runs COMMAND with a private Secret Service and gives its
# exit status. A private D-Bus session bus (keyring-bus.conf: nothing starts on demand) and
# gnome-keyring serving it, with its login collection in HOME unlocked by a test password.
#
# Both daemons are children of this script: it starts them, waits until the keyring serves
# the bus, and at the end stops them and waits for each to be gone, whatever way COMMAND
# ended. When the script returns, no process of the session is left and nothing under HOME
# changes any more (the keyring daemon removes its own folder, HOME/run/keyring, as it ends).
set -euo pipefail
home=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

bus_pid='' keyring_pid=''
# Stops one daemon and waits for its end; `wait` returns when the process is gone.
stop() {
  if [ -n "$1" ]; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
end_session() {
  stop "$keyring_pid" # first the keyring, which then leaves the bus and removes its folder
  stop "$bus_pid"
}
trap end_session EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The bus prints its address once it listens. `exec` makes the coprocess the daemon itself,
# so BUS_PID is the bus's pid and a child of this shell.
coproc BUS {
  exec dbus-daemon --config-file="$here/keyring-bus.conf" --nofork \
    --address="unix:path=$XDG_RUNTIME_DIR/bus" --print-address=1
}
bus_pid=$BUS_PID
read -r DBUS_SESSION_BUS_ADDRESS <&"${BUS[0]}"
export DBUS_SESSION_BUS_ADDRESS
unset DBUS_SESSION_BUS_PID

# In the foreground the keyring daemon stays this shell's child; it reads the password on
# stdin, unlocks (or makes) the login collection, then takes its names on the bus.
export GNOME_KEYRING_CONTROL=$XDG_RUNTIME_DIR/keyring
printf 'quorvel-test-password' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
keyring_pid=$!
# Ready when it owns the Secret Service name (an event on the bus; the bound is for a
# daemon that died at start).
gdbus wait --session --timeout 120 org.freedesktop.secrets

status=0
"$@" || status=$?
exit "$status"
