#!/bin/sh
# The library through a transaction pooler: a throwaway server with
# max_connections = 50 (scripts/pg-cluster) behind a throwaway pgbouncer in
# transaction pooling mode with a pool of 20 server connections
# (scripts/pgbouncer-cluster), LOANS loans (default 10000, three payments
# each), and library hosts (tests/pooler/pool_host.cpp) that check every
# installment, bit for bit, against the one a thread bound straight to the
# server computed before. Each run binds all its threads first and then
# computes for SECONDS seconds (default 10):
#
# 1. throughput: 2,000 bound threads (50 processes of 40) through the pool
#    against 20 threads bound straight to the server, calls outside a view
#    and calls in views of 256 loans;
# 2. the time of one call on one thread alone, through the pooler and
#    straight to the server, outside a view and inside one.
#
#   bench/pooler.sh [SECONDS [LOANS]]
#
# Prints one line a run (calls, calls computed again after a failure, with
# the commonest reasons, calls a second, microseconds a call) and the
# ratios; exits non-zero when any installment was wrong or not computed. The program's build folder is KUVRA_BUILD (see
# bench/common.sh); the hosts' threads use KUVRA_PG_POOLED=transaction
# through the pooler and nothing straight to the server.
set -eu
. "$(dirname "$0")/common.sh"
seconds=${1:-10}
loans=${2:-10000}
build_targets kuvra kuvra_pool_host
host=$build/tests/pooler/kuvra_pool_host
make_scratch

cleanup() {
    "$repo/scripts/pgbouncer-cluster" stop "$scratch/bouncer" >/dev/null 2>&1 || true
    "$repo/scripts/pg-cluster" stop "$scratch/pg" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
"$repo/scripts/pg-cluster" start "$scratch/pg" >&2
# shellcheck disable=SC1091
. "$scratch/pg/env"
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u "$KUVRA_PG_USER" -- "$@"; else "$@"; fi; }
# Fewer server connections than the clients could ever ask for.
echo "max_connections = 50" >>"$KUVRA_PG_DATA/postgresql.conf"
as_owner "$KUVRA_PG_BIN/pg_ctl" -D "$KUVRA_PG_DATA" -l "$KUVRA_PG_SOCKET_DIR/server.log" -w -t 60 -m fast restart >/dev/null
"$repo/scripts/pgbouncer-cluster" start "$scratch/bouncer" "$scratch/pg" 20 >&2
# shellcheck disable=SC1091
. "$scratch/bouncer/env"
export PGPASSWORD="$KUVRA_PG_PASSWORD"
admin="postgresql://$KUVRA_PG_ADMIN@/postgres?host=$KUVRA_PG_SOCKET_DIR&port=$KUVRA_PG_PORT"
psql -X -q -v ON_ERROR_STOP=1 "$admin" -c "CREATE DATABASE bench"
direct="postgresql://$KUVRA_PG_ADMIN@127.0.0.1:$KUVRA_PG_PORT/bench"
# 2,000 logins at once wait their turn for the pooler's SCRAM.
pooled="postgresql://$KUVRA_PG_ADMIN@127.0.0.1:$KUVRA_BOUNCER_PORT/bench?connect_timeout=60"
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

# run NAME URI PROCESSES THREADS plain|view: one line of figures; the calls
# a second go to NAME.rate, the microseconds a call to NAME.us.
run() {
    name=$1 uri=$2 processes=$3 threads=$4 mode=$5
    out=$scratch/$name
    mkdir -p "$out"
    pooling=""
    [ "$uri" = "$pooled" ] && pooling=transaction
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
    touch "$out/go"
    status=0
    for pid in "$out"/host-*.pid; do wait "$(cat "$pid")" || status=1; done
    awk -v name="$name" -v threads=$((processes * threads)) -v status="$status" '
        /^end / { for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] += kv[2]
                    if (kv[1] == "seconds" && kv[2] > s) s = kv[2] } ++ended }
        END { rate = s > 0 ? v["calls"] / s : 0
              us = rate > 0 ? threads * 1e6 / rate : 0
              printf "%-18s %5d threads %9d calls %6d again %4d wrong %4d unfinished %9.0f calls/s %8.1f us a call%s\n",
                     name, threads, v["calls"], v["retried"], v["wrong"], v["gave_up"], rate, us,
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
echo "server max_connections 50, pool of $KUVRA_BOUNCER_POOL_SIZE server connections, $loans loans, ${seconds} s a run"
run direct-20-plain "$direct" 1 20 plain
run pooled-2000-plain "$pooled" 50 40 plain
run direct-20-view "$direct" 1 20 view
run pooled-2000-view "$pooled" 50 40 view
run direct-1-plain "$direct" 1 1 plain
run pooled-1-plain "$pooled" 1 1 plain
run direct-1-view "$direct" 1 1 view
run pooled-1-view "$pooled" 1 1 view
ratio() { awk -v a="$(cat "$1")" -v b="$(cat "$2")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "throughput outside a view, 2000 pooled threads / 20 direct: $(ratio pooled-2000-plain.rate direct-20-plain.rate)x (target at least 0.5x)"
echo "throughput in views,       2000 pooled threads / 20 direct: $(ratio pooled-2000-view.rate direct-20-view.rate)x"
echo "one call outside a view, pooled / direct: $(ratio pooled-1-plain.us direct-1-plain.us)x (target at most 2x)"
echo "one call inside a view,  pooled / direct: $(ratio pooled-1-view.us direct-1-view.us)x (target at most 1.2x)"
[ -z "$failed" ]
