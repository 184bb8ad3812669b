#!/bin/sh
# The batch benchmark: generates a database of N loans (default 1000000;
# see generate.sql), then times on copies of that one file, in one run:
#   kuvra run FILE                   the first run, default threads (every Cuota empty)
#   kuvra run FILE                   again, nothing changed
#   kuvra run FILE --threads T       T = 1, 2, 4, 8, each on a fresh copy
#   one SQL UPDATE computing every loan's annuity installment (annuity_update.sql)
#   one SQL UPDATE setting every installment to a constant (the rewrite alone)
# and prints each time, the ratios against their targets, whether the rerun
# left the file as it was, and the peak memory (maximum resident set size)
# of kuvra run with default threads on the N loans and on 10000 loans.
#
#   bench/batch.sh [N]
#
# Each timed run starts from a fresh copy of the generated file, flushed to
# disk and in the page cache.
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-1000000}
small=10000
build_targets kuvra_host
kuvra=$build/host/kuvra
make_scratch

if [ "$(sqlite3 :memory: 'SELECT pow(2, 3)' 2>/dev/null)" != "8.0" ]; then
    echo "this sqlite3 shell has no math functions (pow); cannot time the SQL UPDATE" >&2
    exit 1
fi

generate() {  # FILE LOANS
    sqlite3 "$1" <"$schema"
    sqlite3 -cmd ".parameter set :loans $2" "$1" <"$bench_dir/generate.sql" >/dev/null
}

now() { date +%s.%N; }
seconds_since() { echo "$(now) $1" | awk '{ printf "%.3f", $1 - $2 }'; }

# Runs a command under /usr/bin/time -v; sets elapsed (seconds) and peak (KiB).
measure() {  # LOG COMMAND...
    log=$1
    shift
    start=$(now)
    /usr/bin/time -v -o "$log.time" "$@" >"$log" 2>"$log.err" || {
        cat "$log.err" >&2
        exit 1
    }
    elapsed=$(seconds_since "$start")
    peak=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$log.time")
}

echo "machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//'), sqlite $(sqlite3 :memory: 'SELECT sqlite_version()')"
start=$(now)
generate "$scratch/loans.db" "$loans"
echo "generated $loans loans, $(sqlite3 "$scratch/loans.db" 'SELECT count(*) FROM LIB') scheduled payments, $(du -m "$scratch/loans.db" | cut -f1) MB, in $(seconds_since "$start") s"

# A fresh copy of the generated file, without a log left by an earlier run,
# written out to disk so that no run pays for flushing the copy.
fresh() {  # NAME
    rm -f "$scratch/$1.db" "$scratch/$1.db-wal" "$scratch/$1.db-shm"
    cp "$scratch/loans.db" "$scratch/$1.db"
    sync "$scratch/$1.db"
}

fresh first
measure "$scratch/first.log" "$kuvra" run "$scratch/first.db"
time_first=$elapsed
peak_first=$peak
echo "kuvra run (first run):     $time_first s   ($(cat "$scratch/first.log"))"

before=$(cksum <"$scratch/first.db")
measure "$scratch/rerun.log" "$kuvra" run "$scratch/first.db"
time_rerun=$elapsed
peak_rerun=$peak
unchanged=no
[ "$(cksum <"$scratch/first.db")" = "$before" ] && [ ! -e "$scratch/first.db-wal" ] && unchanged=yes
echo "kuvra run (rerun):         $time_rerun s   ($(cat "$scratch/rerun.log")); file left byte for byte as it was: $unchanged"

for threads in 1 2 4 8; do
    fresh "threads$threads"
    measure "$scratch/threads$threads.log" "$kuvra" run "$scratch/threads$threads.db" --threads "$threads"
    eval "time_threads$threads=\$elapsed"
    echo "kuvra run --threads $threads:     $elapsed s   ($(cat "$scratch/threads$threads.log"))"
done

fresh sql
measure "$scratch/sql.log" sqlite3 "$scratch/sql.db" ".read $bench_dir/annuity_update.sql"
time_sql=$elapsed
echo "SQL UPDATE, annuity:       $time_sql s"

fresh constant
measure "$scratch/constant.log" sqlite3 "$scratch/constant.db" "UPDATE MSP SET Cuota = 1.5"
time_constant=$elapsed
echo "SQL UPDATE, constant:      $time_constant s"

# Every run agrees with the first, and the UPDATE agrees with them where it
# does the same arithmetic (nominal annuity, no payments, no grace, 30/360).
differing() {  # NAME
    sqlite3 "$scratch/first.db" "ATTACH '$scratch/$1.db' AS other;
        SELECT count(*) FROM MSP a JOIN other.MSP b ON a.rowid = b.rowid WHERE a.Cuota IS NOT b.Cuota"
}
same="$(differing threads1) $(differing threads2) $(differing threads4) $(differing threads8)"
comparable=$(sqlite3 "$scratch/first.db" "ATTACH '$scratch/sql.db' AS other;
    SELECT count(*) || ' comparable loans, ' || sum(a.Cuota = b.Cuota) || ' equal, ' || sum(abs(a.Cuota - b.Cuota) <= 1) || ' within 1'
    FROM MSP a JOIN other.MSP b ON a.rowid = b.rowid
    WHERE a.CMP_CODE = 'PR01' AND a.rowid % 4 <> 0 AND a.PER_GR_K = 0 AND a.CALENDAR = ''")
echo "installments differing from the first run with 1, 2, 4, 8 threads: $same; kuvra against the UPDATE: $comparable"

generate "$scratch/small.db" "$small"
measure "$scratch/small.log" "$kuvra" run "$scratch/small.db"
peak_small=$peak

awk -v first="$time_first" -v rerun="$time_rerun" -v sql="$time_sql" -v constant="$time_constant" \
    -v t1="$time_threads1" -v t2="$time_threads2" -v t4="$time_threads4" -v t8="$time_threads8" \
    -v n="$loans" -v pf="$peak_first" -v pr="$peak_rerun" -v ps="$peak_small" -v small="$small" 'BEGIN {
    printf "\n"
    printf "loans per second: %.0f by the first run, %.0f by the annuity UPDATE\n", n / first, n / sql
    printf "first run / annuity UPDATE:       %5.2f   (target: at most 0.9)\n", first / sql
    printf "rerun / annuity UPDATE:           %5.2f   (target: at most 0.35)\n", rerun / sql
    printf "constant UPDATE / annuity UPDATE: %5.2f   (the writing floor)\n", constant / sql
    printf "threads 1, 2, 4, 8, default:      %.3f %.3f %.3f %.3f %.3f s\n", t1, t2, t4, t8, first
    printf "peak memory of kuvra run: %.1f MiB on %d loans (rerun %.1f MiB), %.1f MiB on %d loans\n", pf / 1024, n, pr / 1024, ps / 1024, small
    printf "peak memory, %d loans / %d loans:  %5.2f   (target: at most 1.25; rerun %.2f)\n", n, small, pf / ps, pr / ps
}'
