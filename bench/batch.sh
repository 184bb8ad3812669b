#!/bin/sh
# The batch benchmark: generates a database of N loans (default 1000000;
# see generate.sql), then times on copies of that one file, in one run:
#   kuvra run FILE --threads 1
#   kuvra run FILE --threads 2
#   one SQL UPDATE computing every loan's annuity installment (annuity_update.sql)
# and prints each time, the ratios, and the peak memory (maximum resident
# set size) of kuvra run on the N loans and on 10000 loans.
#
#   bench/batch.sh [N]
#
# Each run starts from a fresh copy of the generated file (every Cuota
# empty, so every installment is written), with the file in the page cache.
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

cp "$scratch/loans.db" "$scratch/run1.db"
measure "$scratch/run1.log" "$kuvra" run "$scratch/run1.db" --threads 1
time1=$elapsed
peak1=$peak
echo "kuvra run --threads 1: $time1 s   ($(cat "$scratch/run1.log"))"

cp "$scratch/loans.db" "$scratch/run2.db"
measure "$scratch/run2.log" "$kuvra" run "$scratch/run2.db" --threads 2
time2=$elapsed
peak2=$peak
echo "kuvra run --threads 2: $time2 s   ($(cat "$scratch/run2.log"))"

cp "$scratch/loans.db" "$scratch/sql.db"
measure "$scratch/sql.log" sqlite3 "$scratch/sql.db" ".read $bench_dir/annuity_update.sql"
time_sql=$elapsed
echo "SQL UPDATE:            $time_sql s"

# The two recalculations agree, and the UPDATE agrees with them where it
# does the same arithmetic (nominal annuity, no payments, no grace, 30/360).
same=$(sqlite3 "$scratch/run1.db" "ATTACH '$scratch/run2.db' AS other;
    SELECT count(*) FROM MSP a JOIN other.MSP b ON a.rowid = b.rowid WHERE a.Cuota IS NOT b.Cuota")
comparable=$(sqlite3 "$scratch/run1.db" "ATTACH '$scratch/sql.db' AS other;
    SELECT count(*) || ' comparable loans, ' || sum(a.Cuota = b.Cuota) || ' equal, ' || sum(abs(a.Cuota - b.Cuota) <= 1) || ' within 1'
    FROM MSP a JOIN other.MSP b ON a.rowid = b.rowid
    WHERE a.CMP_CODE = 'PR01' AND a.rowid % 4 <> 0 AND a.PER_GR_K = 0 AND a.CALENDAR = ''")
echo "installments differing between 1 and 2 threads: $same; kuvra against the UPDATE: $comparable"

generate "$scratch/small.db" "$small"
measure "$scratch/small.log" "$kuvra" run "$scratch/small.db" --threads 2
peak_small=$peak

awk -v t1="$time1" -v t2="$time2" -v ts="$time_sql" -v n="$loans" -v p1="$peak1" -v p2="$peak2" -v ps="$peak_small" -v small="$small" 'BEGIN {
    printf "\n"
    printf "loans per second: %.0f with 1 thread, %.0f with 2 threads, %.0f by the UPDATE\n", n / t1, n / t2, n / ts
    printf "kuvra run, 2 threads / SQL UPDATE:   %5.2f   (target: at most 2)\n", t2 / ts
    printf "kuvra run, 1 thread / 2 threads:     %5.2f   (target: at least 1.8)\n", t1 / t2
    printf "kuvra run, 1 thread / SQL UPDATE:    %5.2f\n", t1 / ts
    printf "peak memory of kuvra run --threads 2: %.1f MiB on %d loans, %.1f MiB on %d loans (1 thread: %.1f MiB)\n", p2 / 1024, n, ps / 1024, small, p1 / 1024
    printf "peak memory, %d loans / %d loans:  %5.2f   (target: at most 1.2)\n", n, small, p2 / ps
}'
