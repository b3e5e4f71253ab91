#!/usr/bin/env bash
# What a new user's first `./scripts/start.sh` costs on a fresh Debian 12: the seconds from the
# command to the program's window being mapped, and the Debian packages it installed. Then it
# checks the state the start leaves: the first automatic backup is a 0600 file in a 0700
# folder, and no test-only package, .tools/ or node_modules/ is there.
#
#   sudo bench/fresh-root-start.sh [--rev REV] [--keep]    time the start
#   sudo bench/fresh-root-start.sh --ci [--rev REV]        run .ci/run instead, timed
#
# Each run unpacks the same pristine root (`debootstrap bookworm`, made once and kept as
# $ROOTS/pristine.tar), clones the repository's committed work into /root/quorvel (REV, or
# HEAD) and runs the command there as root, in a mount namespace whose / is pivoted to the
# root, with /proc, /sys, /dev, /dev/pts and a /dev/shm of its own. For the start, an Xvfb on the host is the display (its socket folder
# is bound into the root) and xdotool on the host watches for the window. The root shares the
# host's network, which reaches the Debian mirror and the npm registry.
#
# Needs root. Settings: ROOTS (default /var/tmp/quorvel-fresh-roots), REPO (default this
# repository), SHARED (the shared/ folder that --ci puts beside the clone, default
# REPO/../shared), MIRROR (default: where this machine's apt takes bookworm from),
# WINDOW_TIMEOUT and BACKUP_TIMEOUT in seconds, DISPLAY_NUM (the first display number to try,
# default 57).
# Results: bench/results/fresh-root-TIME-KIND-COMMIT/ (summary.txt, packages-added.txt, the
# run's log). On exit it ends every process in the root, unmounts and deletes the root
# (--keep leaves the root's files).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
ROOTS=${ROOTS:-/var/tmp/quorvel-fresh-roots}
REPO=${REPO:-$here}
MIRROR=${MIRROR:-}
SHARED=${SHARED:-$REPO/../shared}
WINDOW_TIMEOUT=${WINDOW_TIMEOUT:-1800}
BACKUP_TIMEOUT=${BACKUP_TIMEOUT:-300}
APP_ID=com.quorvel.desktop
# What only the tests use; the start must install none of it.
TEST_ONLY=(chromium clang-16 libclang-rt-16-dev googletest libgtest-dev libgmock-dev
    libbenchmark-dev webkit2gtk-driver nodejs npm)

mode=start
rev=HEAD
keep=false
while [ $# -gt 0 ]; do
    case "$1" in
    --ci) mode=ci ;;
    --rev) rev=$2; shift ;;
    --keep) keep=true ;;
    *) echo "usage: bench/fresh-root-start.sh [--ci] [--rev REV] [--keep]" >&2; exit 2 ;;
    esac
    shift
done
if [ "$(id -u)" -ne 0 ]; then echo "needs root (debootstrap, chroot, mount)" >&2; exit 2; fi

host_tools=()
command -v debootstrap >/dev/null || host_tools+=(debootstrap)
if [ $mode = start ]; then
    command -v Xvfb >/dev/null || host_tools+=(xvfb)
    command -v xdotool >/dev/null || host_tools+=(xdotool)
fi
if [ ${#host_tools[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${host_tools[@]}"
fi

# The first source of this machine's apt that serves bookworm, in one-line (*.list) or deb822
# (*.sources) form: the root is made from the mirror this machine already uses.
apt_mirror() {
    python3 - /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources <<'EOF'
import os, re, sys


def mirror(paths):
    for path in filter(os.path.isfile, paths):
        text = open(path, encoding="utf-8").read()
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^([\w-]+):[ \t]*(.*)$", stanza, re.M))
                if (fields.get("Enabled", "yes") != "no" and "deb" in fields.get("Types", "").split()
                        and "bookworm" in fields.get("Suites", "").split() and fields.get("URIs")):
                    return fields["URIs"].split()[0]
        else:
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", " ", line.split("#")[0]).split()
                if len(words) >= 3 and words[0] == "deb" and words[2] == "bookworm":
                    return words[1]


found = mirror(sys.argv[1:])
if not found:
    sys.exit("no source of bookworm in /etc/apt/sources.list or sources.list.d: set MIRROR")
print(found)
EOF
}

mkdir -p "$ROOTS"
if [ ! -f "$ROOTS/pristine.tar" ]; then
    [ -n "$MIRROR" ] || MIRROR=$(apt_mirror)
    echo "== making the pristine root (debootstrap bookworm from $MIRROR)"
    rm -rf --one-file-system "$ROOTS/pristine.new"
    debootstrap bookworm "$ROOTS/pristine.new" "$MIRROR" >"$ROOTS/debootstrap.log" 2>&1
    tar --numeric-owner -C "$ROOTS/pristine.new" -cpf "$ROOTS/pristine.tar.new" .
    mv "$ROOTS/pristine.tar.new" "$ROOTS/pristine.tar"
    rm -rf --one-file-system "$ROOTS/pristine.new"
fi

commit=$(git -C "$REPO" rev-parse --verify "$rev^{commit}")
results="$here/bench/results/fresh-root-$(date -u +%Y%m%dT%H%M%SZ)-$mode-${commit:0:10}"
mkdir -p "$results"
root=$(mktemp -d "$ROOTS/root.XXXXXX")
mounts=()
xvfb_pid=""
run_pid=""

# The mount namespace the run entered (see in_root), once it has entered it.
root_ns=""
note_root_namespace() {
    local own
    own=$(readlink /proc/self/ns/mnt)
    while kill -0 "$run_pid" 2>/dev/null; do
        root_ns=$(readlink "/proc/$run_pid/ns/mnt" 2>/dev/null || true)
        [ -n "$root_ns" ] && [ "$root_ns" != "$own" ] && return 0
        sleep 0.05
    done
    root_ns=""
}

# Every process in the fresh root: the run and whatever it left behind.
processes_in_root() {
    local link pid
    for link in /proc/[0-9]*/root; do
        pid=${link#/proc/}; pid=${pid%/root}
        if [ "$(readlink "$link" 2>/dev/null)" = "$root" ] ||
            { [ -n "$root_ns" ] && [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$root_ns" ]; }; then
            echo "$pid"
        fi
    done
    return 0
}

end_processes_in_root() {
    local pids i
    pids=$(processes_in_root)
    [ -z "$pids" ] && return 0
    kill -TERM $pids 2>/dev/null || true
    for i in $(seq 50); do
        pids=$(processes_in_root)
        [ -z "$pids" ] && return 0
        sleep 0.1
    done
    kill -KILL $pids 2>/dev/null || true
    for i in $(seq 50); do
        [ -z "$(processes_in_root)" ] && return 0
        sleep 0.1
    done
    echo "warning: processes still in the root: $(processes_in_root)" >&2
}

cleanup() {
    set +e
    if [ -n "$run_pid" ]; then kill -TERM -- "-$run_pid" 2>/dev/null; fi
    end_processes_in_root
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"
    done
    if [ -n "$xvfb_pid" ]; then
        kill -TERM "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    if grep -q -E " $root[/ ]" /proc/mounts; then
        echo "warning: still mounted under $root; not deleting it" >&2
    elif $keep; then
        echo "root kept: $root"
    else
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount_in_root() { # TYPE-OR-bind SOURCE TARGET [OPTIONS]
    if [ "$1" = bind ]; then
        mount --bind "$2" "$root$3"
    else
        mount -t "$1" -o "${4:-defaults}" "$2" "$root$3"
    fi
    mounts+=("$root$3")
}

echo "== unpacking the pristine root into $root"
tar --numeric-owner -C "$root" -xpf "$ROOTS/pristine.tar"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Where the registries are reached through a proxy with a certificate authority of its own,
# a machine of the place trusts it (an extra certificate, npm's cafile); the root gets the
# same trust, or npm reaches nothing. ca-certificates adds the certificate when it installs.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi
if [ -f /etc/npmrc ]; then cp /etc/npmrc "$root/etc/npmrc"; fi
git clone --quiet --no-checkout "$REPO" "$root/root/quorvel"
git -C "$root/root/quorvel" checkout --quiet "$commit"
echo "commit: $(git -C "$root/root/quorvel" log -1 --format='%h %s')"
installed() { # name and Installed-Size (KiB) of each installed package in the root
    chroot "$root" dpkg-query -W -f='${db:Status-Status} ${Package} ${Installed-Size}\n' |
        awk '$1 == "installed" { print $2, $3 }' | sort -u
}
installed | cut -d' ' -f1 >"$results/packages-before.txt"

# The root is a mount point of its own, as / is on a machine: WebKit's sandbox (bubblewrap)
# makes / a slave mount, which fails where / is no mount point.
mount --bind "$root" "$root"
mounts+=("$root")
mount --make-private "$root"
mount_in_root proc proc /proc
mount_in_root sysfs sys /sys
mount_in_root bind /dev /dev
mount_in_root bind /dev/pts /dev/pts
mount_in_root tmpfs shm /dev/shm mode=1777

# The run enters the root as a machine's /: a mount namespace of its own, pivoted there. Under
# chroot the kernel refuses an ordinary user a user namespace, which WebKit's sandbox needs, so
# .ci/run's pass as an ordinary user could not show a page there.
in_root=(unshare --mount --propagation private -- sh -c
    'cd "$1" && mkdir -p .host && pivot_root . .host && cd / && umount -l /.host &&
     rmdir /.host && shift && exec "$@"' sh "$root")
in_root_env=(env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ]; then
    in_root_env+=("NODE_EXTRA_CA_CERTS=$NODE_EXTRA_CA_CERTS")
fi
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

summary() { echo "$*" | tee -a "$results/summary.txt"; }
summary "commit: $commit"
summary "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"

if [ $mode = ci ]; then
    # As CI has it: a copy of shared/ beside the clone, without write bits.
    if [ -d "$SHARED" ]; then
        cp -a "$SHARED" "$root/root/shared"
        chmod -R a-w "$root/root/shared"
    fi
    echo "== .ci/run in the fresh root (log: $results/ci.log)"
    t0=$(now)
    status=0
    setsid "${in_root[@]}" "${in_root_env[@]}" CI=true \
        bash -c 'cd /root/quorvel && exec bash .ci/run' \
        </dev/null >"$results/ci.log" 2>&1 &
    run_pid=$!
    note_root_namespace
    wait "$run_pid" || status=$?
    run_pid=""
    summary ".ci/run: exit status $status after $(seconds_since "$t0") s"
    tail -n 30 "$results/ci.log"
    installed | cut -d' ' -f1 >"$results/packages-after.txt"
    comm -13 "$results/packages-before.txt" "$results/packages-after.txt" \
        >"$results/packages-added.txt"
    summary "packages added: $(wc -l <"$results/packages-added.txt")"
    exit "$status"
fi

# A display of the host's, seen in the root through its socket folder.
n=${DISPLAY_NUM:-57}
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -nolisten tcp -screen 0 1280x800x24 >"$results/xvfb.log" 2>&1 &
xvfb_pid=$!
for i in $(seq 100); do
    [ -S "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb :$n did not start" >&2; exit 1; }
    sleep 0.1
done
mkdir -p "$root/tmp/.X11-unix"
mount_in_root bind /tmp/.X11-unix /tmp/.X11-unix

echo "== ./scripts/start.sh in the fresh root, display :$n (log: $results/start.log)"
t0=$(now)
setsid "${in_root[@]}" "${in_root_env[@]}" DISPLAY=":$n" \
    bash -c 'cd /root/quorvel && exec ./scripts/start.sh' \
    </dev/null >"$results/start.log" 2>&1 &
run_pid=$!
note_root_namespace
window=""
while [ -z "$window" ]; do
    window=$(DISPLAY=":$n" xdotool search --onlyvisible --class "$APP_ID" 2>/dev/null |
        head -n1 || true)
    [ -n "$window" ] && break
    if ! kill -0 "$run_pid" 2>/dev/null; then
        tail -n 30 "$results/start.log"
        summary "FAIL: the start ended before a window was mapped, after $(seconds_since "$t0") s"
        exit 1
    fi
    if [ "$(seconds_since "$t0" | cut -d. -f1)" -ge "$WINDOW_TIMEOUT" ]; then
        summary "FAIL: no window after $WINDOW_TIMEOUT s"
        exit 1
    fi
    sleep 0.2
done
summary "window mapped after: $(seconds_since "$t0") s"

failures=0
check() { # DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then summary "ok: $what"; else summary "FAIL: $what"; failures=$((failures + 1)); fi
}

backups="$root/root/.local/share/$APP_ID/automatic-backups"
backup=""
t1=$(now)
while [ -z "$backup" ]; do
    backup=$(find "$backups" -maxdepth 1 -type f -name 'Quorvel-backup-*.json' 2>/dev/null |
        head -n1 || true)
    [ -n "$backup" ] && break
    kill -0 "$run_pid" 2>/dev/null || break
    [ "$(seconds_since "$t1" | cut -d. -f1)" -ge "$BACKUP_TIMEOUT" ] && break
    sleep 0.2
done
if [ -n "$backup" ]; then
    summary "first automatic backup: ${backup#"$root"} ($(stat -c %a "$backup")) in a folder" \
        "$(stat -c %a "$backups"), $(seconds_since "$t1") s after the window"
    check "the backup's folder is 0700" test "$(stat -c %a "$backups")" = 700
    check "the backup is 0600" test "$(stat -c %a "$backup")" = 600
    check "the program's data folder is 0700" \
        test "$(stat -c %a "$root/root/.local/share/$APP_ID")" = 700
else
    summary "FAIL: no automatic backup in ${backups#"$root"}"
    failures=$((failures + 1))
fi
check "the program still runs" kill -0 "$run_pid"

installed >"$results/packages-after-sizes.txt"
cut -d' ' -f1 "$results/packages-after-sizes.txt" >"$results/packages-after.txt"
comm -13 "$results/packages-before.txt" "$results/packages-after.txt" >"$results/packages-added.txt"
added_kib=$(awk 'NR == FNR { added[$1] = 1; next } ($1 in added) { s += $2 } END { print s + 0 }' \
    "$results/packages-added.txt" "$results/packages-after-sizes.txt")
summary "packages added: $(wc -l <"$results/packages-added.txt")," \
    "$((added_kib / 1024)) MiB installed"
for p in "${TEST_ONLY[@]}"; do
    check "$p is not installed" test -z "$(grep -x -F "$p" "$results/packages-added.txt" || true)"
done
check "no .tools/ in the clone" test ! -e "$root/root/quorvel/.tools"
check "no node_modules/ in the clone" test ! -e "$root/root/quorvel/node_modules"
summary "results: $results"
[ $failures -eq 0 ]
