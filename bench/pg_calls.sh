#!/bin/sh
# The library on a PostgreSQL server: starts a throwaway server
# (scripts/pg-cluster) and connects over TCP on 127.0.0.1, then
# 1. counts the round trips per KUVRA() call: strace counts the sendto and
#    recvfrom system calls of the call driver over LOANS loans in key order
#    (default 10000, three payments each), run with 0 calls and with N calls
#    (default LOANS); the difference divided by N is the cost of one call,
#    inside one view and outside any;
# 2. runs the call benchmark (bench/call_bench.cpp) on an SQLite file and on
#    the server, which prints the ratio of each server call to the same
#    call on the file (the benchmark alone takes any server: run
#    kuvra_bench with KUVRA_BENCH_POSTGRES=URI of an empty database).
#
#   bench/pg_calls.sh [LOANS [N]]
#
# Every round trip is one sendto of the whole pipeline; outside a view the
# COMMIT is a second sendto whose answer is read with the next call's, so
# it costs no wait.
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-10000}
calls=${2:-$loans}
build_targets kuvra_call_driver kuvra_bench
driver=$build/bench/kuvra_call_driver
make_scratch

trap '"$repo/scripts/pg-cluster" stop "$scratch/pg" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
"$repo/scripts/pg-cluster" start "$scratch/pg" >&2
# shellcheck disable=SC1091
. "$scratch/pg/env"
export PGPASSWORD="$KUVRA_PG_PASSWORD"
admin="postgresql://$KUVRA_PG_ADMIN@/postgres?host=$KUVRA_PG_SOCKET_DIR&port=$KUVRA_PG_PORT"
for db in rounds bench; do
    psql -X -q -v ON_ERROR_STOP=1 "$admin" -c "CREATE DATABASE $db"
done
# Over TCP on the loopback, as another machine connects.
rounds_uri="postgresql://$KUVRA_PG_ADMIN@127.0.0.1:$KUVRA_PG_PORT/rounds"
bench_uri="postgresql://$KUVRA_PG_ADMIN@127.0.0.1:$KUVRA_PG_PORT/bench"
psql_to() { psql -X -q -v ON_ERROR_STOP=1 "$rounds_uri" "$@"; }

psql_to -f "$repo/datamodule/schema_pg.sql"
psql_to -v loans="$loans" <<'SQL'
INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES ('PR01', 'CUOTAS', 'TASAS');
INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK)
SELECT 'L' || lpad(i::text, 5, '0'), 'LOAN-01', date '2024-03-15' + 60 * j, 30000, 'X'
FROM generate_series(0, :loans - 1) AS i, generate_series(0, 2) AS j
ORDER BY 1, 3;
ANALYZE;
SQL

count_calls() {  # N view|plain
    strace -c -f -e trace=sendto,recvfrom -o "$scratch/strace.txt" \
        "$driver" "$rounds_uri" "$scratch/trace.txt" "$1" "$2" L "$loans" >"$scratch/out.txt"
    awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ { print $NF, $4 }' "$scratch/strace.txt"
}

for mode in view plain; do
    count_calls 0 "$mode" >"$scratch/zero.txt"
    count_calls "$calls" "$mode" >"$scratch/many.txt"
    awk -v n="$calls" -v mode="$mode" -v installment="$(cat "$scratch/out.txt")" '
        FNR == NR { zero[$1] = $2; next }
        { many[$1] = $2 }
        END {
            label = mode == "view" ? "inside one view" : "outside a view"
            printf "%-16s sendto %8.4f per call, recvfrom %8.4f per call (%d calls; installment %s)\n", label,
                (many["sendto"] - zero["sendto"]) / n, (many["recvfrom"] - zero["recvfrom"]) / n, n, installment
        }' "$scratch/zero.txt" "$scratch/many.txt"
done
echo "targets: at most 0.02 round trips per call inside a view over loans in key order, at most 2 outside one"

KUVRA_BENCH_POSTGRES=$bench_uri "$build/bench/kuvra_bench" --benchmark_filter='KUVRA' \
    --benchmark_repetitions="${KUVRA_BENCH_REPETITIONS:-3}" --benchmark_report_aggregates_only=true
