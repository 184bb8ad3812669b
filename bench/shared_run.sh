#!/bin/sh
# The shared run's benchmark: a throwaway PostgreSQL server of its own
# (pg_server.sh), N generated loans (default 1000000), then, each on a fresh
# copy of them, P processes of `kuvra run URI --threads T` started at once,
# for P = 1 to 8 and each T of THREADS (default "2"), timed from the start
# of the first to the end of the last; and one SQL UPDATE doing the annuity
# arithmetic in the server (annuity_update_pg.sql). Prints the curve of
# processes against wall time and the ratios the targets name.
#
#   bench/shared_run.sh [N]            THREADS="1 2" bench/shared_run.sh
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-1000000}
threads_list=${THREADS:-2}
build_targets kuvra_host
kuvra=$build/host/kuvra
make_scratch
. "$bench_dir/pg_server.sh"
generate_loans "$loans"

fresh update
start=$(now)
psql_on update -f "$bench_dir/annuity_update_pg.sql"
time_sql=$(seconds_since "$start")
echo "SQL UPDATE: $time_sql s"

for threads in $threads_list; do
    echo
    echo "processes x $threads threads: wall time, loans/s, to 1 process, to the UPDATE"
    for processes in 1 2 3 4 5 6 7 8; do
        name=p${processes}t$threads
        fresh "$name"
        start=$(now)
        pids=""
        i=0
        while [ "$i" -lt "$processes" ]; do
            "$kuvra" run "$(uri "$name")" --threads "$threads" --json >"$scratch/$name.$i" 2>&1 &
            pids="$pids $!"
            i=$((i + 1))
        done
        for pid in $pids; do wait "$pid" || { cat "$scratch/$name".* >&2; exit 1; }; done
        elapsed=$(seconds_since "$start")
        [ "$processes" -eq 1 ] && single=$elapsed
        [ "$processes" -eq 4 ] && eval "four_$threads=$elapsed"
        left=$(psql_on "$name" -At -c "SELECT count(*) FROM MSP WHERE Cuota IS NULL")
        runs=$(psql_on "$name" -At -c "SELECT count(*) || ' run, ' || sum(TAKEOVERS) || ' takeovers' FROM KUVRA_RUN")
        awk -v p="$processes" -v t="$elapsed" -v one="$single" -v sql="$time_sql" -v n="$loans" -v left="$left" -v runs="$runs" \
            'BEGIN { printf "%d  %7.3f s  %8.0f  %5.2f  %5.2f   (%d loans left without an installment; %s)\n", p, t, n / t, one / t, t / sql, left, runs }'
        psql_on postgres -c "DROP DATABASE $name"
    done
done

echo
for threads in $threads_list; do
    eval "four=\$four_$threads"
    awk -v f="$four" -v sql="$time_sql" -v t="$threads" \
        'BEGIN { printf "4 processes x %d threads / one SQL UPDATE: %.2f   (target: at most 0.6)\n", t, f / sql }'
done
