#!/bin/sh
# The batch benchmark on PostgreSQL: starts a throwaway server of its own
# (scripts/pg-cluster, shared_buffers = 512MB), generates N loans (default
# 1000000; generate.sql, on an SQLite file copied over with `kuvra copy`),
# then times on fresh copies of that database, in one run:
#   kuvra run URI --threads 2
#   kuvra run URI (a worker per core)
#   one SQL UPDATE computing every loan's annuity installment in the server
#   (annuity_update_pg.sql)
# and prints each time and the ratios to the UPDATE.
#
#   bench/batch_pg.sh [N]
#
# Each copy is a new database made from the generated one as its template
# (every Cuota empty, so every installment is written), analysed, with the
# server's cache cold for the table and the machine's page cache warm.
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-1000000}
build_targets kuvra_host
kuvra=$build/host/kuvra
make_scratch

. "$bench_dir/pg_server.sh"
generate_loans "$loans"

measure() {  # NAME COMMAND...: runs it on a fresh copy, sets elapsed
    fresh "$1"
    shift
    start=$(now)
    "$@" >"$scratch/out" 2>"$scratch/err" || { cat "$scratch/err" >&2; exit 1; }
    elapsed=$(seconds_since "$start")
}

measure run2 "$kuvra" run "$(uri run2)" --threads 2
time2=$elapsed
echo "kuvra run --threads 2: $time2 s   ($(cat "$scratch/out"))"
measure runall "$kuvra" run "$(uri runall)"
time_all=$elapsed
echo "kuvra run ($(nproc) threads): $time_all s   ($(cat "$scratch/out"))"
measure sql psql_on sql -f "$bench_dir/annuity_update_pg.sql"
time_sql=$elapsed
echo "SQL UPDATE:            $time_sql s"

same=$(psql_on run2 -At -c "SELECT count(*) FROM MSP WHERE Cuota IS NULL")
echo "loans left without an installment by kuvra run --threads 2: $same"

awk -v t2="$time2" -v ta="$time_all" -v ts="$time_sql" -v n="$loans" 'BEGIN {
    printf "\n"
    printf "loans per second: %.0f with 2 threads, %.0f with a thread per core, %.0f by the UPDATE\n", n / t2, n / ta, n / ts
    printf "kuvra run, 2 threads / SQL UPDATE:         %5.2f   (target: at most 1.5)\n", t2 / ts
    printf "kuvra run, a thread per core / SQL UPDATE: %5.2f\n", ta / ts
}'
