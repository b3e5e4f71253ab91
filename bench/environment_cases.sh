#!/usr/bin/env bash
# Where the program and its web view write when the environment is odd, seen from outside.
# Each case starts BINARY as an ordinary user (the victim) with fresh private folders of its
# own, changed as the case says, with another ordinary user in the attacker's seat; waits for
# a window or the exit, then for the web view's storage (IndexedDB) and the first backup to
# appear anywhere; then lists every file or folder the victim's processes created outside the
# folders the case gave the program.
#
#   sudo bench/environment_cases.sh BINARY [CASE...]
#   e.g. sudo bench/environment_cases.sh build-test/quorvel
#
# CASE (all by default): normal dotdot non_utf8 acl_mask_rwx acl_mask_rx no_home
# no_home_no_data open_cache open_runtime long_data long_runtime runtime_limit relative_cache
# non_utf8_home newline open_tmpdir squatted_tmp dotdot_long no_bus link_handler; each is
# described above its setup function.
#
# Prints per case one summary line, NAME | how it ended | stderr | outside: what landed
# outside (top-most new paths, with the number of entries below each; W is the run's own
# folder), and below it where the program's pieces went and what the case is about. The
# normal case also gives the longest paths and the top-level names the web view makes, and
# runtime_limit the length of XDG_RUNTIME_DIR from which the web view's helper fails.
#
# Needs root; the packages of scripts/install-deps.sh --tests (Xvfb, xdotool, dbus,
# WebKitWebDriver, curl) plus `apt-get install -y acl strace dbus-x11`. It adds the users qvictim
# and qother if missing (they stay). Each case but no_bus has a session bus of its own, so that
# D-Bus's autolaunch writes nothing on its behalf. It removes everything the run made and ends
# only the processes it started.
# Settings: VICTIM, ATTACKER (user names), WINDOW_TIMEOUT and SETTLE_TIMEOUT (seconds).
set -uo pipefail
# Bytes, not characters: lengths and odd names are measured and shown byte by byte.
export LC_ALL=C

# Inner step of a launch (see `launch`): in the fresh mount namespace, pivot to a root made of
# binds of every top-level name but /.flatpak-info, enter DIR and run the command.
if [ "${1:-}" = --enter-root ]; then
    set -e
    root=$2 dir=$3
    shift 4
    mount -t tmpfs -o mode=0755 quorvel-bench "$root"
    for e in /* /.[!.]*; do
        n=${e#/}
        if [ "$n" = .flatpak-info ]; then continue
        elif [ -L "$e" ]; then ln -s "$(readlink "$e")" "$root/$n"
        elif [ -d "$e" ]; then mkdir "$root/$n"; mount --rbind "$e" "$root/$n"
        else touch "$root/$n"; mount --bind "$e" "$root/$n"
        fi
    done
    mkdir "$root/.old-root"
    cd "$root"
    pivot_root . .old-root
    umount -l /.old-root
    cd "$dir"
    exec "$@"
fi

VICTIM=${VICTIM:-qvictim}
ATTACKER=${ATTACKER:-qother}
WINDOW_TIMEOUT=${WINDOW_TIMEOUT:-40}
SETTLE_TIMEOUT=${SETTLE_TIMEOUT:-20}
APP_ID=com.quorvel.desktop

if [ $# -lt 1 ]; then echo "usage: bench/environment_cases.sh BINARY [CASE...]" >&2; exit 2; fi
if [ "$(id -u)" -ne 0 ]; then echo "needs root (users, setpriv, mount namespaces)" >&2; exit 2; fi
binary=$(realpath -e "$1") || exit 2
self=$(realpath "$0")
shift
for tool in Xvfb xdotool dbus-daemon dbus-launch WebKitWebDriver curl setfacl getfacl strace \
    setpriv unshare pivot_root; do
    command -v $tool >/dev/null || { echo "missing $tool (see the top of this script)" >&2; exit 2; }
done
for u in "$VICTIM" "$ATTACKER"; do
    id -u "$u" >/dev/null 2>&1 || useradd --create-home --user-group --shell /bin/bash "$u"
done
vuid=$(id -u "$VICTIM"); vgid=$(id -g "$VICTIM"); vhome=$(getent passwd "$VICTIM" | cut -d: -f6)
auid=$(id -u "$ATTACKER"); agid=$(id -g "$ATTACKER")
as_victim() { setpriv --reuid="$vuid" --regid="$vgid" --init-groups "$@"; }
as_attacker() { setpriv --reuid="$auid" --regid="$agid" --init-groups "$@"; }

# The run's folder: root's and 0755, so that nothing on the way to the victim's folders is
# writable by others.
W=$(mktemp -d /tmp/qv-env.XXXXXX)
chmod 0755 "$W"
xvfb_pid=""
made=()          # what a case made outside W, removed when the case ends
C=""             # the current case's folder, root's, 0755
P=""             # the victim's private folder in it, 0700

# Polls COMMAND every 0.1 s until it succeeds or SECONDS pass.
wait_for() {
    local seconds=$1; shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

# Shows a path or a line readably: the run's folder as W, odd bytes as sed's `l` shows them.
show() {
    printf '%s' "${1/#"$W"/W}" | sed -z -n 'l 0' | tr -d '\0' | sed 's/\$$//'
}

# ---- processes -----------------------------------------------------------------------------
victim_pids() { pgrep -u "$VICTIM" | sort; }
# The victim's processes that were not there before the case: the program, its WebKit
# helpers, the case's bus and what the bus started.
new_victim_pids() { comm -13 "$C/pids" <(victim_pids); }
no_new_victim_pids() { [ -z "$(new_victim_pids)" ]; }

# Ends them by id: TERM, then KILL if they linger.
stop_new_victim_processes() {
    local pids
    pids=$(new_victim_pids)
    [ -n "$pids" ] && kill $pids 2>/dev/null
    wait_for 10 no_new_victim_pids && return
    pids=$(new_victim_pids)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    wait_for 5 no_new_victim_pids
}

# Every path the victim owns on this machine's disks, NUL-separated and sorted.
victim_files() {
    find / /dev/shm -xdev \( -path /proc -o -path /sys \) -prune -o -user "$VICTIM" -print0 \
        2>/dev/null | sort -z
}

# Removes what the current case made: the victim's new files outside its folders, then the
# attacker's and the victim's folders the setup made, then the case's folder.
end_case() {
    local p
    [ -n "$C" ] || return 0
    [ -f "$C/pids" ] && stop_new_victim_processes
    # Interrupted before the case listed what its victim made: list it now.
    if [ -f "$C/before" ] && [ ! -f "$C/outside" ]; then
        victim_files >"$C/after"
        [ -f "$C/running" ] || cp "$C/after" "$C/running"
        new_paths
        outside_tops >/dev/null
    fi
    [ -f "$C/outside" ] && while IFS= read -r -d '' p; do rm -rf --one-file-system -- "$p"; done <"$C/outside"
    for p in "${made[@]}"; do rm -rf --one-file-system -- "$p"; done
    made=()
    rm -rf --one-file-system -- "$C"
    C=""
}

cleanup() {
    end_case
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf --one-file-system "$W"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The display: Xvfb picks a free number itself.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$W/display" >/dev/null 2>&1 &
xvfb_pid=$!
wait_for 20 test -s "$W/display" || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -1 "$W/display")
export DISPLAY

# ---- one case ------------------------------------------------------------------------------
# A case's setup function fills E (the program's environment; a name missing from E is
# unset), adds to `checked` the folders the program may use (what lands there is not
# reported), and may set `workdir` (the working folder), `hook` (run once the program has
# started), `settled` (run once the program has settled: window and storage, or its exit;
# before its processes are ended), `note` (prints what the case is about, once the program has
# stopped), `mask` (the victim's umask), `own_bus=no` (no session bus of the case's own) and
# `command` (what is started in the program's place, e.g. a driver that starts it).
declare -A E
checked=()
workdir=""
hook=""
settled=""
note=""
mask=""
own_bus=yes
command=()
tracer=()
TRACE=""

victim_dir() { as_victim mkdir -m 0700 -p "$@"; }
# A folder of the victim's in a folder of root's.
victim_root_dir() { mkdir -m "${2:-0700}" "$1" && chown "$vuid:$vgid" "$1"; }
attacker_temp() { as_attacker mktemp -d "/tmp/qv-$1.XXXXXX"; }

fresh_env() {
    C=$W/$1
    mkdir -m 0755 "$C"
    P=$C/v
    victim_root_dir "$P"
    victim_dir "$P"/{home,data,cache,config,state,run,work}
    E=([HOME]=$P/home [XDG_DATA_HOME]=$P/data [XDG_CACHE_HOME]=$P/cache
        [XDG_CONFIG_HOME]=$P/config [XDG_STATE_HOME]=$P/state [XDG_RUNTIME_DIR]=$P/run
        [PATH]=/usr/local/bin:/usr/bin:/bin [LANG]=C.UTF-8 [DISPLAY]=$DISPLAY)
    checked=("$P"/{home,data,cache,config,state,run})
    workdir=$P/work
    hook=""
    settled=""
    note=""
    mask=""
    own_bus=yes
    command=("$binary")
    tracer=()
    if [ -n "$TRACE" ]; then
        victim_root_dir "$C/trace"
        tracer=(strace -f -qq -o "$C/trace/log" -e trace=bind,connect -e signal=none)
        checked+=("$C/trace")
    fi
}

# A session bus of the case's own, its folders apart, so that what it starts (the
# accessibility bus) is not counted as the program's.
start_bus() {
    victim_root_dir "$C/bus"
    as_victim env -i HOME="$C/bus" XDG_RUNTIME_DIR="$C/bus" PATH=/usr/bin:/bin \
        dbus-daemon --session --nofork --address="unix:path=$C/bus/socket" >/dev/null 2>&1 &
    wait_for 10 test -S "$C/bus/socket"
    E[DBUS_SESSION_BUS_ADDRESS]=unix:path=$C/bus/socket
    checked+=("$C/bus")
}

# Starts the program; its id goes to $C/pid, its exit status to $C/status when it ends (the
# wrapper's stderr is dropped so that bash's crash notices do not mix with the summary). With
# a NAME, another start beside it: its files are $C/NAME.pid, .status, .stdout and .stderr.
# A /.flatpak-info left on the machine by something else makes WebKit believe it runs inside
# Flatpak and start its web process without bubblewrap (so without the bus proxy and the
# sandbox files); then the program runs in a mount namespace whose root lacks that file.
# pivot_root, not chroot: bubblewrap cannot make a user namespace inside a chroot.
launch() {
    local argv=() k wrap=() f=$C/${1:+$1.}
    for k in "${!E[@]}"; do argv+=("$k=${E[$k]}"); done
    if [ -e /.flatpak-info ]; then
        mkdir -p "$W/root"
        wrap=(unshare --mount --propagation private "$self" --enter-root "$W/root" "$workdir" --)
    fi
    (
        cd "$workdir" || exit
        [ -n "$mask" ] && umask "$mask"
        "${wrap[@]}" setpriv --reuid="$vuid" --regid="$vgid" --init-groups \
            env -i "${argv[@]}" "${tracer[@]}" "${command[@]}" >"${f}stdout" 2>"${f}stderr" &
        echo $! >"${f}pid"
        wait $!
        echo $? >"${f}status"
    ) 2>/dev/null &
    wait_for 10 test -s "${f}pid"
}

# The display is the run's own, so any window on it is the program's (GTK 4 sets no
# _NET_WM_PID, so --pid finds nothing).
app_window() { xdotool search --onlyvisible --name . 2>/dev/null | head -1; }
app_running() { [ ! -s "$C/status" ]; }
window_or_exit() { [ -n "$(app_window)" ] || ! app_running; }

# How the program is doing: "window "NAME" WxH", "exit N", "signal NAME" or "no window in N s".
how_it_is() {
    local win status
    win=$(app_window)
    if [ -n "$win" ] && app_running; then
        eval "$(xdotool getwindowgeometry --shell "$win")"
        echo "window \"$(xdotool getwindowname "$win")\" ${WIDTH}x$HEIGHT"
        return
    fi
    if app_running; then echo "no window in ${WINDOW_TIMEOUT} s"; return; fi
    status=$(cat "$C/status")
    if [ "$status" -gt 128 ]; then echo "signal $(kill -l $((status - 128)))"; else echo "exit $status"; fi
}

# The web view stored something (its IndexedDB) and the program made its first backup,
# wherever they went.
stored_somewhere() {
    [ "$(find /tmp /home /var/tmp /dev/shm "$workdir" -xdev -user "$VICTIM" -newer "$C/marker" \
        \( -name IndexedDB.sqlite3 -o -name 'Quorvel-backup-*.json' \) -printf '%f\n' 2>/dev/null |
        sed 's/^Quorvel-backup-.*/backup/' | sort -u | wc -l)" -ge 2 ]
}
stored_or_gone() { stored_somewhere || ! app_running; }

under_checked() {
    local c
    for c in "${checked[@]}"; do [[ $1 == "$c" || $1 == "$c"/* ]] && return 0; done
    return 1
}

# The victim's new paths (NUL-separated in $C/new): seen while the program ran (what the web
# view keeps only while it runs goes at the exit) or after it stopped, and not before.
new_paths() {
    sort -z -u "$C/running" "$C/after" | comm -z -13 "$C/before" - >"$C/new"
}

# The top-most new paths outside the checked folders (NUL-separated in $C/outside, for
# end_case), shown with the number of entries below each.
outside_tops() {
    local -A new=() count=()
    local p top q shown=()
    while IFS= read -r -d '' p; do under_checked "$p" || new[$p]=1; done <"$C/new"
    for p in "${!new[@]}"; do
        top=$p; q=$p
        while [ "$q" != / ]; do
            q=$(dirname -- "$q")
            [ -n "${new[$q]:-}" ] && top=$q
        done
        count[$top]=$(( ${count[$top]:-0} + 1 ))
    done
    : >"$C/outside"
    for top in "${!count[@]}"; do printf '%s\0' "$top" >>"$C/outside"; done
    while IFS= read -r -d '' top; do
        shown+=("$(show "$top") (${count[$top]})")
    done < <(sort -z "$C/outside")
    if [ ${#shown[@]} -eq 0 ]; then echo "-"; else echo "${shown[*]}"; fi
}

# Where the pieces went, by the names they make: the program's backups, the web view's data
# (storage/) and cache (WebKitCache/), the guard's lock, the graphics driver's shader cache.
where_pieces() {
    local -A at=()
    local p base
    while IFS= read -r -d '' p; do
        base=${p##*/}
        case $base in
        automatic-backups) at[backups]+=" $(show "${p%/*}")" ;;
        storage) at[web-data]+=" $(show "${p%/*}")" ;;
        WebKitCache) at[web-cache]+=" $(show "${p%/*}")" ;;
        "$APP_ID-sim") at[guard]+=" $(show "${p%/*}")" ;;
        mesa_shader_cache) at[shader-cache]+=" $(show "${p%/*}")" ;;
        esac
    done <"$C/new"
    for base in backups web-data web-cache guard shader-cache; do
        printf '%s:%s' "$base" "${at[$base]:- none}"
        [ $base = shader-cache ] && echo || printf '; '
    done
}

stderr_head() {
    local lines
    lines=$(grep -v '^[[:space:]]*$' "$C/stderr" | head -3 | while IFS= read -r l; do show "$l"; echo; done |
        paste -sd '|' | cut -c1-400)
    echo "${lines:-(empty)}"
}

# Runs case NAME: sets ENDED and OUTSIDE, leaves the case's folder for its note.
run_case() {
    fresh_env "$1"
    "setup_$1"
    victim_pids >"$C/pids"
    [ $own_bus = yes ] && start_bus
    victim_files >"$C/before"
    touch "$C/marker"
    launch
    [ -n "$hook" ] && $hook
    wait_for "$WINDOW_TIMEOUT" window_or_exit
    ENDED=$(how_it_is)
    if app_running; then
        wait_for "$SETTLE_TIMEOUT" stored_or_gone
        app_running || ENDED+=", then $(how_it_is)"
    fi
    [ -n "$settled" ] && $settled
    victim_files >"$C/running"
    stop_new_victim_processes
    victim_files >"$C/after"
    new_paths
    OUTSIDE=$(outside_tops)
}

report_case() {
    run_case "$1"
    echo "$1 | $ENDED | stderr: $(stderr_head) | outside: $OUTSIDE"
    echo "    $(where_pieces)"
    [ -n "$note" ] && $note | sed 's/^/    /'
    end_case
}

# Names one a line, with the parts that change from run to run (process ids, random
# suffixes, hash folders) put as PID, XXXXXX and XX, on one line.
names_shown() {
    sed -E 's/-[0-9]+-([0-9]+)/-PID-\1/; s/-proxy-.{6}$/-proxy-XXXXXX/; s#^(mesa_shader_cache/)[0-9a-f]{2}$#\1XX#' |
        sort -u | paste -sd ' '
}

# ---- the cases -----------------------------------------------------------------------------
# All folders fresh and private: the reference, the longest paths and the names the web view
# makes.
setup_normal() { note=note_normal; }
note_normal() {
    local d
    for d in data cache; do
        echo "longest below $d/$APP_ID: $(tr '\0' '\n' <"$C/new" | sed -n "s|^$P/$d/$APP_ID/||p" |
            awk '{ if (length($0) > n) { n = length($0); p = $0 } } END { print n " bytes: " p }')"
    done
    for d in run cache data config home; do
        echo "top-level names in $d: $(tr '\0' '\n' <"$C/new" | sed -n "s|^$P/$d/\([^/]*\).*|\1|p" |
            sort -u | grep -vx "$APP_ID" | paste -sd ' ')"
    done
    echo "below them in run: $(tr '\0' '\n' <"$C/new" | sed -E -n "s#^$P/run/(\.flatpak|webkitgtk)/#\1/#p" | names_shown)"
}

# `..` after a folder of the attacker's in sticky /tmp: the check sees /tmp/dd/.. = /tmp; once
# the program has made its folder, the attacker turns dd into a link into a tree of its own,
# so that a later use of the text lands there.
setup_dotdot() {
    dd=$(attacker_temp dd)
    att=$(attacker_temp att)
    real=$(as_victim mktemp -d "$vhome/qv-data.XXXXXX")
    made+=("$dd" "$att" "$real")
    as_attacker mkdir -p "$att/x/y" "$att$real"
    as_attacker chmod -R 0777 "$att"
    E[XDG_DATA_HOME]=$dd/../..$real
    checked+=("$real")
    swapped=no
    hook=swap_dd
    note=note_dotdot
}
program_made_data_folder() { [ -e "$real/$APP_ID" ] || ! app_running; }
swap_dd() {
    wait_for "$WINDOW_TIMEOUT" program_made_data_folder && [ -e "$real/$APP_ID" ] &&
        as_attacker rmdir "$dd" && as_attacker ln -s "$att/x/y" "$dd" && swapped=yes
}
note_dotdot() {
    echo "swapped once the program made $(show "$real/$APP_ID"): $swapped;" \
        "files in the attacker's tree: $(find "$att" -type f -printf '%f\n' | sort -u | paste -sd ' ')"
}

# A data folder whose name is not UTF-8, started in a folder open to all.
setup_non_utf8() {
    nu=$(as_victim mktemp -d "$vhome/qv-nu.XXXXXX")
    made+=("$nu")
    victim_dir "$nu/a"$'\xff'"b/c"
    E[XDG_DATA_HOME]=$nu/a$'\xff'b/c
    checked+=("${E[XDG_DATA_HOME]}")
    workdir=$(attacker_temp work)
    made+=("$workdir")
    chmod 0777 "$workdir"
}

# A folder on the way whose access ACL lets the attacker write: with the mask rwx (the mode
# shows 0775) and with the mask r-x (the mode shows 0755 and the entry grants no write).
setup_acl_mask_rwx() { acl_case rwx; }
setup_acl_mask_rx() { acl_case r-x; }
acl_case() {
    aclway=$C/way
    victim_root_dir "$aclway" 0755
    as_victim setfacl -m "u:$ATTACKER:rwx,m::$1" "$aclway"
    victim_dir "$aclway/data"
    E[XDG_DATA_HOME]=$aclway/data
    checked+=("$aclway/data")
    note=note_acl
}
note_acl() {
    local writes=no
    as_attacker touch "$aclway/probe" 2>/dev/null && writes=yes
    rm -f "$aclway/probe"
    echo "mode $(stat -c %a "$aclway"), $(getfacl -pc "$aclway" 2>/dev/null | grep -E '^(user:[a-z]|mask)' | paste -sd ' ');" \
        "the attacker can write there: $writes; data folder used: $(test -d "$aclway/data/$APP_ID" && echo yes || echo no)"
}

# HOME unset: the toolkit falls back to the account's home.
setup_no_home() { unset 'E[HOME]'; }
setup_no_home_no_data() { unset 'E[HOME]' 'E[XDG_DATA_HOME]'; }

# The attacker's folder, open to all and not sticky, as the cache or the runtime folder.
setup_open_cache() { open_folder XDG_CACHE_HOME; }
setup_open_runtime() { open_folder XDG_RUNTIME_DIR; }
open_folder() {
    open=$(attacker_temp open)
    made+=("$open")
    chmod 0777 "$open"
    E[$1]=$open
    note=note_open
}
note_open() {
    echo "the victim's in the attacker's folder (2 levels): $(find "$open" -mindepth 1 -maxdepth 2 -user "$VICTIM" -printf '%P\n' | names_shown)"
}

# A data folder path of 5,800 bytes, nested folders of the victim's made one relative step
# at a time since the whole passes PATH_MAX.
setup_long_data() {
    local rest=$((5800 - ${#P} - 5)) names=() n
    while [ $rest -gt 0 ]; do
        n=$(( rest > 201 ? 200 : rest - 1 ))
        names+=("$(printf "%${n}s" | tr ' ' d)")
        rest=$((rest - n - 1))
    done
    as_victim bash -c 'cd "$1" && shift && for n; do mkdir -m 0700 "$n" && cd "$n" || exit 1; done' \
        _ "$P/data" "${names[@]}"
    E[XDG_DATA_HOME]=$P/data/$(IFS=/; echo "${names[*]}")
    note=note_length
}
note_length() { echo "XDG_DATA_HOME length ${#E[XDG_DATA_HOME]}"; }

# A private runtime folder whose path is 137 bytes long (or probe_length, for the bisection).
setup_long_runtime() {
    local d=$P/r
    d=$d$(printf '%*s' $((${probe_length:-137} - ${#d})) '' | tr ' ' r)
    victim_dir "$d"
    E[XDG_RUNTIME_DIR]=$d
    checked+=("$d")
    note=note_runtime
}
note_runtime() {
    echo "XDG_RUNTIME_DIR length ${#E[XDG_RUNTIME_DIR]}; made there: $(tr '\0' '\n' <"$C/new" |
        sed -n "s|^${E[XDG_RUNTIME_DIR]}/||p" | paste -sd ' ')"
}

# The length from which the web view's helper fails: bisected between a length that works
# and 137; then the first failing length once more under strace, for the sockets it binds.
setup_runtime_limit() { setup_long_runtime; note=""; }
runtime_fails() {
    probe_length=$1
    run_case runtime_limit
    probe_length=""
    probes+=("length $1${TRACE:+ (under strace)}: $ENDED; stderr: $(stderr_head | cut -c1-200)")
    [[ $ENDED == *exit* || $ENDED == *signal* ]] || ! stored_somewhere
}
report_runtime_limit() {
    local ok=60 bad=137 mid failed probes=()
    runtime_fails $ok; failed=$?; end_case
    [ $failed -eq 0 ] && { echo "runtime_limit | fails already at $ok: ${probes[*]}"; return; }
    runtime_fails $bad; failed=$?; end_case
    [ $failed -ne 0 ] && { echo "runtime_limit | works at $bad: ${probes[*]}"; return; }
    while [ $((bad - ok)) -gt 1 ]; do
        mid=$(( (ok + bad) / 2 ))
        if runtime_fails $mid; then bad=$mid; else ok=$mid; fi
        end_case
    done
    TRACE=yes
    runtime_fails $bad
    TRACE=""
    echo "runtime_limit | works at $ok bytes, fails at $bad"
    printf '    %s\n' "${probes[@]}"
    local name result binds=()
    while IFS='|' read -r name result; do
        binds+=("$name ($(( bad + 1 + ${#name} )) bytes, bind = $result)")
    done < <(grep -a "bind(.*sun_path=\"${E[XDG_RUNTIME_DIR]}/" "$C/trace/log" |
        sed -E "s|.*sun_path=\"${E[XDG_RUNTIME_DIR]}/([^\"]*)\".*= *(.*)|\1\|\2|" | sort -u)
    echo "    sockets bound in XDG_RUNTIME_DIR at $bad (names as bound, whole path length): ${binds[*]}"
    echo "    made there: $(tr '\0' '\n' <"$C/new" | sed -n "s|^${E[XDG_RUNTIME_DIR]}/||p" | paste -sd ' ')"
    end_case
}

# XDG_CACHE_HOME relative (its first folder is there in the working folder, so that a use of
# the text shows), and a HOME that is not UTF-8 with the XDG folders unset.
setup_relative_cache() {
    victim_dir "$workdir/rel"
    E[XDG_CACHE_HOME]=rel/cache
}
setup_non_utf8_home() {
    local h=$P/h$'\xff'ome
    victim_dir "$h"
    E[HOME]=$h
    unset 'E[XDG_DATA_HOME]' 'E[XDG_CACHE_HOME]' 'E[XDG_CONFIG_HOME]' 'E[XDG_STATE_HOME]'
    checked+=("$h")
}

# A newline in the name of a data folder below a refused folder: how many lines the refusal
# takes on stderr.
setup_newline() {
    local d
    d=$(attacker_temp nl)
    made+=("$d")
    chmod 0777 "$d"
    victim_dir "$d/a"$'\n'"b/data"
    E[XDG_DATA_HOME]=$d/a$'\n'b/data
    note=note_newline
}
note_newline() {
    echo "refusal lines on stderr: $(awk '/The folder "/ { on = 1 } on { n++ } /Nothing was changed or written there/ { if (on) { print n; exit } }' "$C/stderr")"
}

# TMPDIR open to all and not sticky, no runtime folder: where the guard goes.
setup_open_tmpdir() {
    open_folder TMPDIR
    unset 'E[XDG_RUNTIME_DIR]'
}

# No runtime folder, and the attacker made /tmp/quorvel-UID and the 63 names after it first
# (0700, its own): how the start ends, whether the pages keep their data in the data folder,
# and a burst of 10 starts beside it: their exit statuses and the windows titled Quorvel.
setup_squatted_tmp() {
    local i n
    unset 'E[XDG_RUNTIME_DIR]'
    squatted=0
    for i in $(seq 0 63); do
        n=/tmp/quorvel-$vuid
        [ $i -gt 0 ] && n+=-$i
        as_attacker mkdir -m 0700 "$n" 2>/dev/null && made+=("$n") && squatted=$((squatted + 1))
    done
    settled=burst
    note=note_squatted
}
burst_size=10
burst_ended() {
    local i n=0
    for i in $(seq $burst_size); do [ -s "$C/burst$i.status" ] && n=$((n + 1)); done
    echo $n
}
# Every start of the burst has ended or shows a window of its own (a refusal, or a second
# instance): GTK 4 names no process on its windows, so they are counted.
burst_done() {
    local first=0
    app_running && first=1
    [ $(($(burst_ended) + $(xdotool search --onlyvisible --name . 2>/dev/null | wc -l))) -ge \
        $((burst_size + first)) ]
}
burst() {
    local i statuses=()
    for i in $(seq $burst_size); do launch "burst$i"; done
    wait_for "$WINDOW_TIMEOUT" burst_done
    for i in $(seq $burst_size); do
        if [ -s "$C/burst$i.status" ]; then statuses+=("$(cat "$C/burst$i.status")"); else statuses+=(running); fi
    done
    BURST="statuses: ${statuses[*]}; windows titled Quorvel: $(xdotool search --onlyvisible \
        --name '^Quorvel$' 2>/dev/null | wc -l), all visible windows: $(xdotool search \
        --onlyvisible --name . 2>/dev/null | wc -l); first stderr lines of the burst:"
    BURST+=" $(for i in $(seq $burst_size); do grep -v '^[[:space:]]*$' "$C/burst$i.stderr" |
        head -1; done | sort | uniq -c | sed 's/^ *//' | cut -c1-200 | paste -sd '|')"
}
# The program put its refusal in the window in place of the pages.
refused() { grep -qx 'Quorvel cannot open your data.' "$1"; }
note_squatted() {
    local i n=0
    for i in $(seq $burst_size); do refused "$C/burst$i.stderr" && n=$((n + 1)); done
    BURST+="; refusals among them: $n"
    echo "refusal in the window: $(refused "$C/stderr" && echo yes || echo no);" \
        "names the attacker made first: $squatted of 64 (/tmp/quorvel-$vuid, -1 ... -63);" \
        "the pages' storage in the data folder: $(grep -qz "^$P/data/.*/IndexedDB.sqlite3$" \
        "$C/new" && echo yes || echo no)"
    echo "burst of $burst_size beside it: $BURST"
}

# XDG_DATA_HOME=HOME/new/../L, `new` missing and L a link to a folder of the victim's whose
# path is 432 bytes long (more than the web view takes): how it ends, whether `new` was made
# and where the pages' storage went.
setup_dotdot_long() {
    local names=() rest n
    long=$P/l
    rest=$((432 - ${#long}))
    while [ $rest -gt 0 ]; do
        n=$(( rest > 201 ? 200 : rest - 1 ))
        names+=("$(printf "%${n}s" | tr ' ' l)")
        rest=$((rest - n - 1))
    done
    long+=/$(IFS=/; echo "${names[*]}")
    victim_dir "$long"
    as_victim ln -s "$long" "$P/home/L"
    E[XDG_DATA_HOME]=$P/home/new/../L
    checked+=("$P/l")
    note=note_dotdot_long
}
note_dotdot_long() {
    local p storage=()
    while IFS= read -r -d '' p; do
        [ "${p##*/}" = IndexedDB.sqlite3 ] && storage+=("$(show "${p%/*}") (${#p} bytes)")
    done <"$C/new"
    echo "refusal in the window: $(refused "$C/stderr" && echo yes || echo no);" \
        "L leads to ${#long} bytes; new made: $(grep -qz "^$P/home/new$" "$C/new" && echo yes || echo no);" \
        "IndexedDB.sqlite3 in: ${storage[*]:-none}"
}

# No session bus and no runtime folder, umask 022 and a cache folder given: what the start
# leaves running once the program has ended (found by a variable of the case's own in their
# environment), each with its umask and its cache and runtime folders.
setup_no_bus() {
    own_bus=no
    mask=022
    unset 'E[XDG_RUNTIME_DIR]'
    E[QUORVEL_BENCH_CASE]=$C
    settled=end_program
    note=note_left_running
}
marked_pids() {
    local pid
    for pid in $(victim_pids); do
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "QUORVEL_BENCH_CASE=$C" && echo "$pid"
    done
}
# The web view's helpers end with the program.
no_web_helpers() {
    local pid
    for pid in $(marked_pids); do
        grep -qE '^(WebKit|bwrap|xdg-dbus-proxy)' "/proc/$pid/comm" 2>/dev/null && return 1
    done
    return 0
}
end_program() {
    local pid v line
    kill "$(cat "$C/pid")" 2>/dev/null
    wait_for 10 eval '! app_running'
    wait_for "$SETTLE_TIMEOUT" no_web_helpers
    left=()
    for pid in $(marked_pids); do
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" >"$C/environ" || continue
        line="$(cat "/proc/$pid/comm" 2>/dev/null) umask $(sed -n 's/^Umask:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)"
        for v in XDG_CACHE_HOME XDG_RUNTIME_DIR; do
            line+=" $v=$(sed -n "s/^$v=//p" "$C/environ" | head -1)"
            grep -q "^$v=" "$C/environ" || line+="unset"
        done
        left+=("$(show "${line//"$W"/W}")")
    done
}
note_left_running() {
    echo "given: umask $mask XDG_CACHE_HOME=$(show "${E[XDG_CACHE_HOME]}") XDG_RUNTIME_DIR=unset;" \
        "the program ended with: $(how_it_is)"
    echo "left running after it (${#left[@]}):"
    [ ${#left[@]} -gt 0 ] && printf '  %s\n' "${left[@]}"
}

# A link the page opens (open_external, through WebKitWebDriver, which starts the program),
# umask 022: what the default handler (a recorder installed through mimeapps.list) runs with:
# its umask and its cache, runtime and shader cache folders, beside what the program was given.
setup_link_handler() {
    local apps=$P/data/applications
    mask=022
    recorder=$P/home/record-link.sh
    handler_out=$recorder.txt
    victim_dir "$apps"
    as_victim tee "$recorder" >/dev/null <<'REC'
#!/bin/sh
{ echo "url $1"; echo "umask $(umask)"
  echo "XDG_CACHE_HOME=${XDG_CACHE_HOME-unset}"
  echo "XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR-unset}"
  echo "MESA_SHADER_CACHE_DIR=${MESA_SHADER_CACHE_DIR-unset}"
  echo done; } >>"$0.txt"
REC
    chmod 0755 "$recorder"
    as_victim tee "$apps/quorvel-bench-handler.desktop" >/dev/null <<DESKTOP
[Desktop Entry]
Type=Application
Name=Bench link handler
Exec=$recorder %u
NoDisplay=true
MimeType=x-scheme-handler/https;
DESKTOP
    printf '[Default Applications]\nx-scheme-handler/https=quorvel-bench-handler.desktop\n' |
        as_victim tee "$P/config/mimeapps.list" "$apps/mimeapps.list" >/dev/null
    driver_port
    hook=start_session
    settled=open_link
    note=note_link_handler
    link_reply="no session"
}
# A port nobody listens on; if one takes it first, the driver ends and is started again.
driver_port() {
    port=$((20000 + RANDOM % 30000))
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((20000 + RANDOM % 30000)); done
    command=(WebKitWebDriver --port="$port")
}
driver_up() { webdriver GET /status -f -o /dev/null || ! app_running; }
webdriver() {
    local method=$1 path=$2
    shift 2
    curl -s -X "$method" -H 'Content-Type: application/json' "$@" "http://127.0.0.1:$port$path"
}
hub_loaded() {
    webdriver POST "/session/$session/execute/sync" \
        -d '{"script":"return document.readyState === \"complete\" && location.href","args":[]}' |
        grep -q '"value":"quorvel:'
}
start_session() {
    local _
    session=""
    for _ in 1 2 3; do
        wait_for 20 driver_up || return
        app_running && break
        rm -f "$C/pid" "$C/status"
        driver_port
        launch
    done
    session=$(webdriver POST /session -d "{\"capabilities\":{\"alwaysMatch\":{\"webkitgtk:browserOptions\":{\"binary\":\"$binary\",\"args\":[]}}}}" |
        sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
    [ -n "$session" ] && wait_for "$WINDOW_TIMEOUT" hub_loaded
}
handler_done() { grep -qx 'done' "$handler_out" 2>/dev/null; }
open_link() {
    [ -n "$session" ] || return
    link_reply=$(webdriver POST "/session/$session/execute/async" -d '{"script":"const done = arguments[arguments.length - 1]; window.__QUORVEL__.core.invoke(\"open_external\", {url: \"https://example.com/quorvel-bench\"}).then((ok) => done({ok}), (err) => done({err}));","args":[]}')
    wait_for "$SETTLE_TIMEOUT" handler_done
}
note_link_handler() {
    echo "the page's call: $(show "$link_reply" | cut -c1-200)"
    echo "given: umask $mask $(for v in XDG_CACHE_HOME XDG_RUNTIME_DIR MESA_SHADER_CACHE_DIR; do
        printf '%s=%s ' $v "$(show "${E[$v]-unset}")"; done | sed 's/ $//')"
    local got
    got=$(grep -vx 'done' "$handler_out" 2>/dev/null | paste -sd ' ')
    echo "the handler: $(if [ -n "$got" ]; then show "${got//"$W"/W}"; else echo "did not run"; fi)"
}

cases=(normal dotdot non_utf8 acl_mask_rwx acl_mask_rx no_home no_home_no_data open_cache
    open_runtime long_data long_runtime runtime_limit relative_cache non_utf8_home newline
    open_tmpdir squatted_tmp dotdot_long no_bus link_handler)
[ $# -gt 0 ] && cases=("$@")
echo "binary: $binary; victim $VICTIM ($vuid), attacker $ATTACKER ($auid); W = $W"
for c in "${cases[@]}"; do
    if declare -F "report_$c" >/dev/null; then "report_$c"; else report_case "$c"; fi
done
