#!/bin/sh
# The library through a transaction pooler: a throwaway server with
# max_connections = 70 (scripts/pg-cluster) behind two throwaway pooler
# set-ups in transaction pooling mode (scripts/pgbouncer-cluster), each with
# 20 server connections: one pgbouncer with a pool of 20, and BOUNCERS
# pgbouncer processes (default 10) sharing one port (so_reuseport) with an
# even share of the 20 each; LOANS loans (default 10000, three payments
# each), and library hosts (tests/pooler/pool_host.cpp) that check every
# installment, bit for bit, against the one a thread bound straight to the
# server computed before. Each run binds all its threads first and then
# computes for SECONDS seconds (default 10):
#
# 1. throughput: 2,000 bound threads (50 processes of 40) through each
#    pooler set-up against 20 threads bound straight to the server, calls
#    outside a view and calls in views of 256 loans;
# 2. the time of one call on one thread alone, through each set-up and
#    straight to the server, outside a view and inside one.
#
#   bench/pooler.sh [SECONDS [LOANS [BOUNCERS]]]
#
# Prints one line a run (calls, calls computed again after a failure, with
# the commonest reasons, calls a second, microseconds a call, and through a
# pooler how busy its processes were: the busiest one's share of one core
# and all of theirs together) and the ratios; exits non-zero when any
# installment was wrong or not computed. The program's build folder is
# KUVRA_BUILD (see bench/common.sh); the hosts' threads use
# KUVRA_PG_POOLED=transaction through a pooler and nothing straight to the
# server.
set -eu
. "$(dirname "$0")/common.sh"
seconds=${1:-10}
loans=${2:-10000}
bouncers=${3:-10}
case $bouncers in '' | *[!0-9]* | 0 | 1) echo "bench/pooler.sh: BOUNCERS must be a whole number above 1" >&2; exit 2 ;; esac
[ $((20 % bouncers)) -eq 0 ] || { echo "bench/pooler.sh: BOUNCERS must divide the 20 server connections" >&2; exit 2; }
build_targets kuvra kuvra_pool_host
host=$build/tests/pooler/kuvra_pool_host
make_scratch

cleanup() {
    "$repo/scripts/pgbouncer-cluster" stop "$scratch/bouncer" >/dev/null 2>&1 || true
    "$repo/scripts/pgbouncer-cluster" stop "$scratch/bouncers" >/dev/null 2>&1 || true
    "$repo/scripts/pg-cluster" stop "$scratch/pg" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
"$repo/scripts/pg-cluster" start "$scratch/pg" >&2
# shellcheck disable=SC1091
. "$scratch/pg/env"
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u "$KUVRA_PG_USER" -- "$@"; else "$@"; fi; }
# Fewer server connections than the clients could ever ask for: 20 for
# each pooler set-up (which keep theirs while idle) and 20 straight ones.
echo "max_connections = 70" >>"$KUVRA_PG_DATA/postgresql.conf"
restart_server() {  # from a folder the server's account may enter
    (cd / && as_owner "$KUVRA_PG_BIN/pg_ctl" -D "$KUVRA_PG_DATA" -l "$KUVRA_PG_SOCKET_DIR/server.log" -w -t 60 \
        -m fast restart >/dev/null)
}
restart_server
"$repo/scripts/pgbouncer-cluster" start "$scratch/bouncers" "$scratch/pg" $((20 / bouncers)) "$bouncers" >&2
# shellcheck disable=SC1091
. "$scratch/bouncers/env"
bouncers_port=$KUVRA_BOUNCER_PORT bouncers_dir=$KUVRA_BOUNCER_DIR
"$repo/scripts/pgbouncer-cluster" start "$scratch/bouncer" "$scratch/pg" 20 >&2
# shellcheck disable=SC1091
. "$scratch/bouncer/env"
bouncer_dir=$KUVRA_BOUNCER_DIR
export PGPASSWORD="$KUVRA_PG_PASSWORD"
admin="postgresql://$KUVRA_PG_ADMIN@/postgres?host=$KUVRA_PG_SOCKET_DIR&port=$KUVRA_PG_PORT"
psql -X -q -v ON_ERROR_STOP=1 "$admin" -c "CREATE DATABASE bench"
direct="postgresql://$KUVRA_PG_ADMIN@127.0.0.1:$KUVRA_PG_PORT/bench"
# 2,000 logins at once wait their turn for the pooler's SCRAM.
pooled="postgresql://$KUVRA_PG_ADMIN@127.0.0.1:$KUVRA_BOUNCER_PORT/bench?connect_timeout=60"
pooled_n="postgresql://$KUVRA_PG_ADMIN@127.0.0.1:$bouncers_port/bench?connect_timeout=60"
psql -X -q -v ON_ERROR_STOP=1 "$direct" -f "$repo/datamodule/schema_pg.sql"
psql -X -q -v ON_ERROR_STOP=1 -v loans="$loans" "$direct" <<'SQL'
INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES ('PR01', 'CUOTAS', 'TASAS');
INSERT INTO SETTINGS VALUES ('CUOTAS', 'MSP:CuotaFija', 'S');
INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK)
SELECT 'L' || lpad(i::text, 5, '0'), 'LOAN-01', date '2024-03-15' + 60 * j, 30000 + 10 * (i % 97), 'X'
FROM generate_series(0, :loans - 1) AS i, generate_series(0, 2) AS j
ORDER BY 1, 3;
ANALYZE;
SQL
awk -v n="$loans" 'BEGIN { for (i = 0; i < n; ++i)
    printf "L%05d LOAN-01 PR01 2024-01-15 %d 360 30 %d 30 0 -\n", i, 1200000 + 100 * i, 18 + i % 9 }' >"$scratch/loans.in"
mkdir -p "$scratch/expect"
env -u KUVRA_PG_POOLED "$host" "$direct" "$scratch/expect" "$scratch/loans.in" 1 1 expect >"$scratch/loans.txt"

# The CPU time (in clock ticks) that the pgbouncer processes of folder $1
# have used so far, one line each.
bouncer_ticks() {
    for pidfile in "$1"/*/pgbouncer.pid; do
        awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$(cat "$pidfile")/stat"
    done
}

# The machine's busy CPU time so far, in clock ticks (all but idle and
# waiting for input or output).
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }
# The time the server has spent on the statements clients sent, so far, in
# milliseconds (once the profile counts them, at the end).
profiling=""
server_ms() {
    [ -n "$profiling" ] || { echo 0; return; }
    psql -X -q -A -t "$direct" -c "SELECT coalesce(sum(total_exec_time + total_plan_time), 0) FROM pg_stat_statements
                                   WHERE toplevel"
}

# run NAME URI PROCESSES THREADS plain|view: one line of figures; the calls
# a second go to NAME.rate, the microseconds a call to NAME.us.
run() {
    name=$1 uri=$2 processes=$3 threads=$4 mode=$5
    out=$scratch/$name
    mkdir -p "$out"
    pooling="" poolers=""
    [ "$uri" = "$pooled" ] && pooling=transaction poolers=$bouncer_dir
    [ "$uri" = "$pooled_n" ] && pooling=transaction poolers=$bouncers_dir
    p=0
    while [ "$p" -lt "$processes" ]; do
        mkdir -p "$out/traces-$p"
        env KUVRA_PG_POOLED="$pooling" "$host" "$uri" "$out/traces-$p" "$scratch/loans.txt" "$threads" 1000000 "$mode" 256 \
            --start-file "$out/go" --seconds "$seconds" >"$out/host-$p.out" 2>&1 &
        echo $! >"$out/host-$p.pid"
        p=$((p + 1))
    done
    # Every thread bound (or a host gone), for at most 10 minutes.
    tries=6000
    while :; do
        bound=$(grep -l '^bound$' "$out"/host-*.out 2>/dev/null | wc -l)
        alive=0
        for pid in "$out"/host-*.pid; do kill -0 "$(cat "$pid")" 2>/dev/null && alive=$((alive + 1)); done
        [ "$bound" -ge "$processes" ] || [ "$alive" -lt "$processes" ] || [ "$tries" -le 0 ] && break
        tries=$((tries - 1))
        sleep 0.1
    done
    [ -z "$poolers" ] || bouncer_ticks "$poolers" >"$out/ticks-before"
    server_before=$(server_ms) machine_before=$(machine_ticks) started=$(date +%s.%N)
    touch "$out/go"
    status=0
    for pid in "$out"/host-*.pid; do wait "$(cat "$pid")" || status=1; done
    ended=$(date +%s.%N) machine_after=$(machine_ticks) server_after=$(server_ms)
    hz=$(getconf CLK_TCK)
    # How busy, over the run, the machine was in all, and (in the profile)
    # the server with the clients' statements, in cores.
    busy=$(awk -v t0="$started" -v t1="$ended" -v s0="$server_before" -v s1="$server_after" -v m0="$machine_before" \
               -v m1="$machine_after" -v hz="$hz" -v cores="$(nproc)" -v server="$profiling" 'BEGIN {
               printf "  machine %3.0f %%", 100 * (m1 - m0) / hz / (t1 - t0) / cores
               if (server != "") printf ", server %4.1f cores", (s1 - s0) / 1000 / (t1 - t0) }')
    if [ -n "$poolers" ]; then
        bouncer_ticks "$poolers" >"$out/ticks-after"
        busy=$busy$(paste "$out/ticks-before" "$out/ticks-after" | awk -v t="$(awk -v a="$ended" -v b="$started" 'BEGIN { print a - b }')" -v hz="$hz" '
            { used = ($2 - $1) / hz / t; all += used; if (used > most) most = used }
            END { printf ", pgbouncer busiest %3.0f %%, all %3.0f %%", 100 * most, 100 * all }')
    fi
    awk -v name="$name" -v threads=$((processes * threads)) -v status="$status" -v busy="$busy" '
        /^end / { for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] += kv[2]
                    if (kv[1] == "seconds" && kv[2] > s) s = kv[2] } ++ended }
        END { rate = s > 0 ? v["calls"] / s : 0
              us = rate > 0 ? threads * 1e6 / rate : 0
              printf "%-20s %5d threads %9d calls %6d again %4d wrong %4d unfinished %9.0f calls/s %8.1f us a call%s%s\n",
                     name, threads, v["calls"], v["retried"], v["wrong"], v["gave_up"], rate, us, busy,
                     (status == 0 ? "" : "  FAILED")
              print rate > (name ".rate"); print us > (name ".us") }' \
        "$out"/host-*.out
    # Why calls were computed again, if they were: the commonest reasons.
    grep -h '^error ' "$out"/host-*.out 2>/dev/null | sort | uniq -c | sort -rn | head -3 | sed 's/^/    /'
    if [ "$status" -ne 0 ]; then
        echo "$name: a host failed:" >&2
        grep -h -m3 -E '^(wrong|gave up|error|no start)' "$out"/host-*.out | sort | uniq | head -20 >&2
        failed=yes
    fi
}

failed=""
cd "$scratch"
echo "server max_connections 70; one pgbouncer with a pool of 20 server connections, and $bouncers on one port with" \
     "pools of $((20 / bouncers)); $loans loans, ${seconds} s a run"
run direct-20-plain "$direct" 1 20 plain
run pooled-2000-plain "$pooled" 50 40 plain
run pooled${bouncers}x-2000-plain "$pooled_n" 50 40 plain
run direct-20-view "$direct" 1 20 view
run pooled-2000-view "$pooled" 50 40 view
run pooled${bouncers}x-2000-view "$pooled_n" 50 40 view
run direct-1-plain "$direct" 1 1 plain
run pooled-1-plain "$pooled" 1 1 plain
run pooled${bouncers}x-1-plain "$pooled_n" 1 1 plain
run direct-1-view "$direct" 1 1 view
run pooled-1-view "$pooled" 1 1 view
run pooled${bouncers}x-1-view "$pooled_n" 1 1 view
ratio() { awk -v a="$(cat "$1")" -v b="$(cat "$2")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
for setup in pooled "pooled${bouncers}x"; do
    [ "$setup" = pooled ] && what="one pgbouncer" || what="$bouncers pgbouncers"
    echo "$what:"
    echo "  throughput outside a view, 2000 pooled threads / 20 direct: $(ratio "$setup-2000-plain.rate" direct-20-plain.rate)x (target at least 0.5x)"
    echo "  throughput in views,       2000 pooled threads / 20 direct: $(ratio "$setup-2000-view.rate" direct-20-view.rate)x"
    echo "  one call outside a view, pooled / direct: $(ratio "$setup-1-plain.us" direct-1-plain.us)x (target at most 2x)"
    echo "  one call inside a view,  pooled / direct: $(ratio "$setup-1-view.us" direct-1-view.us)x (target at most 1.2x)"
done
# What the poolers cost by themselves: the smallest statement (SELECT 1,
# unnamed, as a pooled thread sends its statements) from pgbench clients,
# one alone and many at once, straight to the server and through each
# set-up, for SECONDS seconds each.
echo "SELECT 1;" >"$scratch/select1.sql"
floor() {  # NAME URI CLIENTS: transactions a second and mean latency
    "$KUVRA_PG_BIN/pgbench" -n -M extended -f "$scratch/select1.sql" -c "$3" -j "$(( $3 < 8 ? $3 : 8 ))" \
        -T "$seconds" "$2" 2>/dev/null |
        awk -v name="$1" -v clients="$3" '/^latency average/ { latency = $4 }
            /^tps/ { tps = $3 } END { printf "  %-22s %4d clients %9.0f a second %8.3f ms each\n", name, clients, tps, latency }'
}
echo "SELECT 1 from pgbench:"
floor direct "$direct" 1
floor "one pgbouncer" "$pooled" 1
floor "$bouncers pgbouncers" "$pooled_n" 1
floor direct "$direct" 20
floor "one pgbouncer" "$pooled" 400
floor "$bouncers pgbouncers" "$pooled_n" 400
# Where the server's time goes: the pooled runs once more, on a server that
# counts the time of each statement, and of those the function runs (not
# before: the count costs a statement that is parsed each time more than a
# prepared one), and the statements that took most of it, each with its
# calls and mean time.
cat >>"$KUVRA_PG_DATA/postgresql.conf" <<CONF
shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track = all
CONF
restart_server
# The poolers' server connections ended with the restart: each process
# closes its own, and opens new ones when asked.
for state in "$scratch/bouncer" "$scratch/bouncers"; do
    # shellcheck disable=SC1091
    . "$state/env"
    for socket_dir in $KUVRA_BOUNCER_SOCKET_DIRS; do
        psql -X -q "host=$socket_dir port=$KUVRA_BOUNCER_PORT dbname=pgbouncer user=$KUVRA_BOUNCER_ADMIN" \
            -c "RECONNECT bench" >/dev/null
    done
done
psql -X -q -v ON_ERROR_STOP=1 "$direct" -c "CREATE EXTENSION pg_stat_statements"
profiling=yes
echo "profile:"
run "profile-pooled${bouncers}x-2000-plain" "$pooled_n" 50 40 plain
run profile-pooled-1-plain "$pooled" 1 1 plain
echo "the server's statements by total time (the profile's runs):"
psql -X -q -A -F ' | ' -t "$direct" -c "
    SELECT to_char(total_exec_time + total_plan_time, 'FM9999990') || ' ms', calls,
           to_char((total_exec_time + total_plan_time) / calls, 'FM990.000') || ' ms a call',
           left(regexp_replace(query, '\s+', ' ', 'g'), 90)
    FROM pg_stat_statements WHERE calls > 0 ORDER BY total_exec_time + total_plan_time DESC LIMIT 8" | sed 's/^/  /'
[ -z "$failed" ]
