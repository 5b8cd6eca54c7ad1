#!/usr/bin/env bash
# demo.sh [BUILD_DIR] [gap] - a complete Quorvane installation on one machine:
#
#   iosim (IO-server simulator) --ipc--> Quorvane --oxaapi--> SQLite file
#        ^                                  |                 (or PostgreSQL)
#        +---- control values, run info ----+        log lines --> logview
#
# Starts logview, iosim and Quorvane on free loopback ports, lets values flow
# for about 15 seconds, writes one control value with oxactl and shows it
# reaching iosim, has iosim order Quorvane to exit, and prints what reached
# the database.  Everything it starts is stopped when it ends, also on
# Ctrl-C.  `make demo` runs it after building.
#
# With "gap" the database is on the far side of a one-way network gap:
#
#   iosim --ipc--> Quorvane --gapudp datagrams--> gaprx --oxaapi--> SQLite file (or PostgreSQL)
#
# (no control values: nothing comes back across the gap), and the demo also
# prints gaprx's counters.  `make demo-gap` runs it.
#
# Environment: DEMO_SECONDS (default 15) sets how long Quorvane runs,
# DEMO_LOGLEVEL (default inf) Quorvane's log level (err wrn inf mor dbg all),
# DB (sqlite or postgresql, default sqlite) the database: with postgresql
# the demo runs a throwaway PostgreSQL server of its own (Debian's binaries,
# as the user postgres when run as root) on a free loopback port, and shows
# what arrived with psql.  `make demo DB=postgresql` (and make demo-gap DB=postgresql)
# passes it on.
set -u

die() {
    echo "demo: $*" >&2
    exit 1
}

BUILD=${1:-build}
MODE=${2:-}
case "$MODE" in '' | gap) ;; *) die "unknown mode \"$MODE\" (only \"gap\")" ;; esac
[ -d "$BUILD" ] || die "no build directory \"$BUILD\" (run make build first)"
BUILD=$(cd "$BUILD" && pwd)
BIN=$BUILD/bin
DEMO=$BUILD/demo
RUNSECS=${DEMO_SECONDS:-15}
case "$RUNSECS" in '' | *[!0-9]*) die "DEMO_SECONDS must be a whole number" ;; esac
[ "$RUNSECS" -ge 6 ] || RUNSECS=6
CTRLAT=$((RUNSECS / 2))  # seconds after the login: the control value is written
LOGLEVEL=${DEMO_LOGLEVEL:-inf}
DBKIND=${DB:-sqlite}
case "$DBKIND" in sqlite | postgresql) ;; *) die "DB must be sqlite or postgresql, not \"$DBKIND\"" ;; esac

NEEDED="iosim Quorvane"
[ "$MODE" = gap ] && NEEDED="$NEEDED gaprx"
for p in $NEEDED; do
    [ -x "$BIN/$p" ] || die "$BIN/$p is missing (run make build first)"
done
HAVE_LOGVIEW=1
[ -x "$BIN/logview" ] || { HAVE_LOGVIEW=0; echo "demo: $BIN/logview is missing; Quorvane's log lines will not be shown"; }
HAVE_OXACTL=1
[ "$MODE" = gap ] && HAVE_OXACTL=0  # nothing comes back across the gap
[ "$HAVE_OXACTL" = 1 ] && [ ! -x "$BIN/oxactl" ] && { HAVE_OXACTL=0; echo "demo: $BIN/oxactl is missing; no control value will be written"; }

# ---- cleanup: every process started here is stopped, by its own id ---------------
PIDS=()
CONSOLE=""
PGDATA_DIR=""
stoppg() {
    if [ -n "$PGDATA_DIR" ]; then
        asdb "$PGBIN/pg_ctl" stop -D "$PGDATA_DIR" -m fast -w >/dev/null 2>&1
        PGDATA_DIR=""
    fi
}
cleanup() {
    local i pid n
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        pid=${PIDS[$i]}
        kill -0 "$pid" 2>/dev/null || continue
        kill -TERM "$pid" 2>/dev/null
        for ((n = 0; n < 30; n++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    PIDS=()
    if [ -n "$SLEEPER" ]; then
        kill "$SLEEPER" 2>/dev/null
        wait "$SLEEPER" 2>/dev/null
        SLEEPER=""
    fi
    if [ -n "$CONSOLE" ]; then
        exec 3>&-
        rm -f "$CONSOLE"
        CONSOLE=""
    fi
}
trap 'cleanup; stoppg' EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT
trap 'exit 143' TERM

# ---- free ports -----------------------------------------------------------------
# A port is taken when some socket (TCP or UDP, IPv4 or IPv6) is bound to it.
portused() {
    local hex
    hex=$(printf '%04X' "$1")
    awk 'NR > 1 { print $2 }' /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 \
        2>/dev/null | grep -qi ":$hex\$"
}
freeport() {
    local i p
    for i in $(seq 1 200); do
        p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        portused "$p" || { echo "$p"; return 0; }
    done
    return 1
}

# Waits up to $2 seconds for the extended regex $1 in file $3; prints the
# first matching line.
waitline() {
    local re=$1 secs=$2 file=$3 i line
    for ((i = 0; i < secs * 10; i++)); do
        line=$(grep -E -m1 -- "$re" "$file" 2>/dev/null)
        if [ -n "$line" ]; then
            echo "$line"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
# A sleep during which Ctrl-C and SIGTERM are acted on at once.
SLEEPER=""
pause() {
    sleep "$1" &
    SLEEPER=$!
    wait "$SLEEPER"
    SLEEPER=""
}

# The PostgreSQL server runs as an unprivileged user: it refuses root.
asdb() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# ---- a fresh demo directory and configuration -----------------------------------
mkdir -p "$DEMO" "$BIN/config" || die "cannot create $DEMO"
rm -rf "$DEMO/cache" "$DEMO/pg"
rm -f "$DEMO"/rt.db "$DEMO"/rt.db-wal "$DEMO"/rt.db-shm "$DEMO"/*.log "$DEMO"/*.out "$DEMO"/console
DB=$DEMO/rt.db
# The database URL carries the path percent-escaped.
DBPATH=${DB//%/%25}
DBPATH=${DBPATH// /%20}
DBURL="sqlite://localhost$DBPATH"
CTLURL=$DBURL
DBUSER=demo
DBPSWD=demo
if [ "$DBKIND" = postgresql ]; then
    PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -x "$PGBIN/initdb" ] || die "no PostgreSQL server binaries under /usr/lib/postgresql (run make deps)"
    command -v psql >/dev/null || die "psql is missing (run make deps)"
    mkdir -p "$DEMO/pg" || die "cannot create $DEMO/pg"
    if [ "$(id -u)" = 0 ]; then chown postgres "$DEMO/pg" || die "cannot hand $DEMO/pg to postgres"; fi
    PGPORT=$(freeport) || die "no free TCP port found"
    DBUSER=postgres
    DBPSWD=demo-$RANDOM$RANDOM
    echo "$DBPSWD" >"$DEMO/pg/pwfile" && chmod 644 "$DEMO/pg/pwfile"
    echo "demo: initdb and start a throwaway PostgreSQL server on 127.0.0.1:$PGPORT ($DEMO/pg)"
    asdb "$PGBIN/initdb" -D "$DEMO/pg/data" -U postgres -E UTF8 --locale=C --auth-local=trust \
        --auth-host=scram-sha-256 --pwfile="$DEMO/pg/pwfile" --no-sync >"$DEMO/pg/initdb.log" 2>&1 ||
        { cat "$DEMO/pg/initdb.log" >&2; die "initdb failed"; }
    PGDATA_DIR=$DEMO/pg/data
    asdb "$PGBIN/pg_ctl" start -D "$PGDATA_DIR" -l "$DEMO/pg/server.log" -w -t 60 \
        -o "-p $PGPORT -k $DEMO/pg -c listen_addresses=127.0.0.1" >/dev/null ||
        { cat "$DEMO/pg/server.log" >&2; die "the PostgreSQL server did not start"; }
    psql -X -q -h "$DEMO/pg" -p "$PGPORT" -U postgres -d postgres -c "CREATE DATABASE quorvane" ||
        die "cannot create the database"
    # Quorvane's configuration keeps the login apart from the URL; oxactl
    # takes it in the URL.
    DBURL="postgresql://127.0.0.1:$PGPORT/quorvane"
    CTLURL="postgresql://postgres:$DBPSWD@127.0.0.1:$PGPORT/quorvane"
    DB="$DBURL (user postgres)"
fi
CFG=$BIN/config/demo.ini
LINKURL=$DBURL
if [ "$MODE" = gap ]; then
    GAPPORT=$(freeport) || die "no free UDP port found"
    LINKURL="gapudp://127.0.0.1:$GAPPORT"
fi
cat >"$CFG" <<INI || die "cannot write $CFG"
/* Written by scripts/demo.sh: the demo instance writes to $DB$([ "$MODE" = gap ] && echo " through gaprx"). */
{
    "dblinks": [
        {
            "node": "demo",
            "url": "$LINKURL",
            "srvcafile": "",
            "user": "$DBUSER",
            "pswd": "$DBPSWD"
        }
    ],
    "cache_path": "$DEMO/cache",
    "cache_maxsize": 100,
    "cache_maxhour": 1
}
INI

# The strict reading of the configuration first, as an operator would before
# starting an instance.
if [ -x "$BIN/qvadm" ]; then
    echo "demo: qvadm check $CFG"
    "$BIN/qvadm" check "$CFG" | sed 's/^/  /'
    [ "${PIPESTATUS[0]}" = 0 ] || die "qvadm check found errors in $CFG"
fi

LOGPORT=$(freeport) || die "no free UDP port found"

echo "demo: build $BUILD, database $DB"

# ---- logview ----------------------------------------------------------------------
if [ "$HAVE_LOGVIEW" = 1 ]; then
    "$BIN/logview" "udp://127.0.0.1:$LOGPORT" >"$DEMO/logview.log" 2>&1 &
    PIDS+=("$!")
    echo "demo: logview listening on udp://127.0.0.1:$LOGPORT (output in $DEMO/logview.log)"
fi

# ---- gaprx: the far side of the gap ------------------------------------------------
GAPRX=""
if [ "$MODE" = gap ]; then
    "$BIN/gaprx" "$LINKURL" "$DBURL" "$DBUSER" "$DBPSWD" --stats 5 >"$DEMO/gaprx.out" 2>"$DEMO/gaprx.log" &
    GAPRX=$!
    PIDS+=("$GAPRX")
    waitline 'writing to' 10 "$DEMO/gaprx.log" >/dev/null || {
        cat "$DEMO/gaprx.log" >&2
        die "gaprx did not start"
    }
    echo "demo: gaprx receiving on $LINKURL, writing to $DB (messages in $DEMO/gaprx.log)"
fi

# ---- iosim: a free port chosen by the system, read back from its first line ------
"$BIN/iosim" --listen ipc://127.0.0.1:0 --tags 40 --types 1,2,3,4,5,6,7 --rate 200 \
    --soe-rate 2 --ctrl-tags 4 --exit-after "$RUNSECS" --duration $((RUNSECS + 90)) \
    >"$DEMO/iosim.log" 2>&1 &
IOSIM=$!
PIDS+=("$IOSIM")
line=$(waitline 'listening on' 10 "$DEMO/iosim.log") || {
    cat "$DEMO/iosim.log" >&2
    die "iosim did not start"
}
IOPORT=$(echo "$line" | sed -n 's/.*listening on ipc:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p')
[ -n "$IOPORT" ] || die "cannot read iosim's port from: $line"
# Show iosim's lines as they come; tail ends by itself when iosim has ended.
tail -n +1 --pid="$IOSIM" -f "$DEMO/iosim.log" 2>/dev/null > >(sed -u 's/^/  | /') &
PIDS+=("$!")

# ---- Quorvane -----------------------------------------------------------------------
# Its console is a FIFO held open here: it never reads end-of-file, and the
# demo can still type 'q' into it if the exit order should not work.
CONSOLE=$DEMO/console
mkfifo "$CONSOLE" || die "cannot create $CONSOLE"
exec 3<>"$CONSOLE"
(cd "$BIN" && exec ./Quorvane "ipc://127.0.0.1:$IOPORT" "udp://127.0.0.1:$LOGPORT" demo demo.ini "$LOGLEVEL") \
    <&3 >"$DEMO/quorvane.log" 2>&1 &
QV=$!
PIDS+=("$QV")
echo "demo: Quorvane started (ipc://127.0.0.1:$IOPORT, log udp://127.0.0.1:$LOGPORT, instance demo)"

if ! waitline 'login from "demo" accepted' 20 "$DEMO/iosim.log" >/dev/null; then
    if ! alive "$QV"; then
        echo "demo: Quorvane ended early; its output:" >&2
        sed 's/^/  /' "$DEMO/quorvane.log" >&2
    fi
    die "Quorvane did not log in to iosim"
fi
echo "demo: Quorvane logged in; values flow for $RUNSECS s"

# ---- one control value, written by an operator ---------------------------------------
pause "$CTRLAT"
CTRLOK=0
if [ "$HAVE_OXACTL" = 1 ] && alive "$QV"; then
    echo "demo: oxactl $DBURL write iosim.c0001 42.5"
    if "$BIN/oxactl" "$CTLURL" write iosim.c0001 42.5 >"$DEMO/oxactl.log" 2>&1; then
        if l=$(waitline 'ctrl iosim\.c0001 ' $((RUNSECS - CTRLAT)) "$DEMO/iosim.log"); then
            CTRLOK=1
            echo "demo: the control value reached iosim: ${l#*iosim: }"
        else
            echo "demo: the control value did not reach iosim"
        fi
    else
        echo "demo: oxactl failed:"
        sed 's/^/  /' "$DEMO/oxactl.log"
    fi
fi

# ---- the exit order ends Quorvane, and then iosim -------------------------------------
EXITOK=0
for ((i = 0; i < (RUNSECS + 15) * 10; i++)); do
    alive "$QV" || break
    sleep 0.1
done
if alive "$QV"; then
    echo "demo: Quorvane did not obey the exit order; typing q at its console"
    printf 'q' >&3
    for ((i = 0; i < 50; i++)); do
        alive "$QV" || break
        sleep 0.1
    done
else
    grep -q 'exit order sent' "$DEMO/iosim.log" && EXITOK=1
fi
wait "$QV" 2>/dev/null
QVRC=$?
for ((i = 0; i < 50; i++)); do
    alive "$IOSIM" || break
    sleep 0.1
done
alive "$IOSIM" && kill -TERM "$IOSIM" 2>/dev/null
wait "$IOSIM" 2>/dev/null
if [ -n "$GAPRX" ]; then
    # gaprx writes what it holds and prints its counters when told to stop.
    kill -TERM "$GAPRX" 2>/dev/null
    for ((i = 0; i < 150; i++)); do
        alive "$GAPRX" || break
        sleep 0.1
    done
    wait "$GAPRX" 2>/dev/null
fi
sleep 0.3  # let tail print iosim's last lines
cleanup

# ---- what arrived ------------------------------------------------------------------------
echo
echo "demo: Quorvane exited with code $QVRC$([ "$EXITOK" = 1 ] && echo ' after the exit order')"
summary=$(grep -E '^iosim: sent ' "$DEMO/iosim.log" | tail -n 1)
[ -n "$summary" ] && echo "demo: $summary"
last=$(grep -E 'iosim: runinfo ' "$DEMO/iosim.log" | tail -n 1)
[ -n "$last" ] && echo "demo: last run information: ${last#*iosim: }"

RC=0
if [ "$DBKIND" = postgresql ]; then
    q() { psql -X -A -t -F ' | ' -h "$DEMO/pg" -p "$PGPORT" -U postgres -d quorvane -c "$1" 2>/dev/null; }
    TAGS=$(q "SELECT count(*) FROM snapshot;")
    echo "demo: database $DB, shown with psql"
    echo "  tags (snapshots): ${TAGS:-?}"
    echo "  history rows:     $(q "SELECT count(*) FROM history;")"
    echo "  history partitions: $(q "SELECT string_agg(c.relname, ' ' ORDER BY c.relname) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'history'::regclass;")"
    echo "  SOE rows:         $(q "SELECT count(*) FROM soe;")"
    [ "$MODE" = gap ] || echo "  control tags:     $(q "SELECT string_agg(name, ' ' ORDER BY name) FROM ctrltags;")"
    [ "$MODE" = gap ] || echo "  control writes:   $(q "SELECT string_agg(name || '=' || coalesce(vint::text, vreal::text, vtext, encode(vbytes, 'hex')) || CASE delivered WHEN 1 THEN ' (delivered)' ELSE '' END, ', ') FROM ctrlwrites;")"
    NCACHE=$(find "$DEMO/cache" -type f 2>/dev/null | wc -l)
    [ "$NCACHE" -gt 0 ] && echo "  local cache files: $NCACHE (values held while the database was not connected)"
    echo "  a few snapshots (name | time | quality | type | value):"
    q "SELECT name, time, quality, type, coalesce(vint::text, vreal::text, vtext, '\x' || encode(vbytes, 'hex')) FROM snapshot ORDER BY name LIMIT 7;" | sed 's/^/    /'
    [ "${TAGS:-0}" -gt 0 ] 2>/dev/null || RC=1
    stoppg
elif ! command -v sqlite3 >/dev/null; then
    echo "demo: sqlite3 is not installed; cannot show the database"
elif [ ! -f "$DB" ]; then
    echo "demo: no database file $DB was written"
    RC=1
else
    q() { sqlite3 -readonly -batch "$DB" "$1" 2>/dev/null; }
    TAGS=$(q "SELECT count(*) FROM snapshot;")
    echo "demo: database $DB"
    echo "  tags (snapshots): ${TAGS:-?}"
    echo "  history rows:     $(q "SELECT count(*) FROM history;")"
    echo "  SOE rows:         $(q "SELECT count(*) FROM soe;")"
    [ "$MODE" = gap ] || echo "  control tags:     $(q "SELECT group_concat(name, ' ') FROM ctrltags;")"
    # Values that came while the database link was not yet up wait in the
    # local cache and are written as history later.
    NCACHE=$(find "$DEMO/cache" -type f 2>/dev/null | wc -l)
    [ "$NCACHE" -gt 0 ] && echo "  local cache files: $NCACHE (values held while the database was not connected)"
    echo "  a few snapshots (name | time | quality | type | value):"
    q "SELECT name, time, quality, type, CASE WHEN typeof(value) = 'blob' THEN 'x' || hex(value) ELSE value END FROM snapshot ORDER BY name LIMIT 7;" | sed 's/^/    /'
    [ "${TAGS:-0}" -gt 0 ] 2>/dev/null || RC=1
fi
if [ -n "$GAPRX" ]; then
    stats=$(grep -E '^stats ' "$DEMO/gaprx.out" | tail -n 1)
    if [ -n "$stats" ]; then
        echo "demo: gaprx's counters at exit (all lines in $DEMO/gaprx.out):"
        echo "${stats#stats }" | tr ' ' '\n' | paste -d ' ' - - - - - - | sed 's/^/    /'
    else
        echo "demo: gaprx printed no counters; its messages:"
        sed 's/^/    /' "$DEMO/gaprx.log"
        RC=1
    fi
fi
if [ "$HAVE_LOGVIEW" = 1 ] && [ -s "$DEMO/logview.log" ]; then
    echo "demo: Quorvane's last log lines (all in $DEMO/logview.log):"
    tail -n 5 "$DEMO/logview.log" | sed 's/^/    /'
fi
if [ "$HAVE_OXACTL" = 1 ] && [ "$CTRLOK" = 0 ]; then
    echo "demo: note: the control value written with oxactl was not seen by iosim"
fi
if [ "$RC" = 0 ]; then
    echo "demo: done"
else
    echo "demo: no values reached the database"
fi
exit $RC
