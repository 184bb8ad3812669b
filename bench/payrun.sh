#!/bin/sh
# The pay run against a rerun with nothing to change, on N generated loans
# (default 1000000; generate.sql) rekeyed to N * 0.4 employees (2 or 3 loans
# each), with a pay file of every employee but one in twenty, on an SQLite
# file and on a PostgreSQL server of the benchmark's own (pg_server.sh).
# Each of R rounds (default 3) times, on fresh copies of the database whose
# installments a first run has filled:
#   kuvra run DB                       the rerun: nothing changes, nothing is written
#   kuvra payrun DB --date 2025-01-31 --since 2024-12-31 --pay pay.csv --cap 50 --out lines.csv
# and prints the medians, their ratio against its target, and the peak
# memory of the pay run on N loans and on N / 10.
#
#   bench/payrun.sh [N [R]]
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-1000000}
rounds=${2:-3}
employees=$((loans * 2 / 5))
build_targets kuvra_host
kuvra=$build/host/kuvra
make_scratch
. "$bench_dir/pg_server.sh"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs a command; prints its wall time in seconds and its peak resident
# memory in KiB, its output going to LOG.
measure() {  # LOG COMMAND...
    log=$1
    shift
    python3 - "$log" "$@" <<'PY'
import resource, subprocess, sys, time
log, command = sys.argv[1], sys.argv[2:]
start = time.monotonic()
with open(log, "w") as out, open(log + ".err", "w") as err:
    done = subprocess.run(command, stdout=out, stderr=err)
elapsed = time.monotonic() - start
if done.returncode not in (0, 3):
    sys.stderr.write(open(log + ".err").read())
    sys.exit(1)
print("%.3f %d" % (elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}

# LOANS loans of generate.sql, KEY_A the employee (loan i of employee
# (i - 1) mod EMPLOYEES), KEY_B the loan's place among theirs; the
# installments filled by a first run.
make_loans() {  # FILE LOANS EMPLOYEES
    sqlite3 "$1" <"$schema"
    sqlite3 -cmd ".parameter set :loans $2" "$1" <"$bench_dir/generate.sql" >/dev/null
    rekey="printf('E%07d', (CAST(substr(KEY_A, 2) AS INTEGER) - 1) % $3), KEY_B = printf('L%02d', (CAST(substr(KEY_A, 2) AS INTEGER) - 1) / $3)"
    sqlite3 "$1" "UPDATE MSP SET KEY_A = $rekey; UPDATE LIB SET KEY_A = $rekey; VACUUM"
    "$kuvra" run "$1" >/dev/null 2>&1 || [ $? -eq 3 ]
}
pay_file() {  # FILE EMPLOYEES
    awk -v n="$2" 'BEGIN { print "key_a,net_pay"; for (e = 0; e < n; e++) if (e % 20 != 19) printf "E%07d,%d\n", e, 60000 + (e * 7919) % 400000 }' >"$1"
}

start=$(now)
make_loans "$scratch/loans.db" "$loans" "$employees"
pay_file "$scratch/pay.csv" "$employees"
echo "generated $loans loans of $employees employees, their installments filled, in $(seconds_since "$start") s"
make_loans "$scratch/small.db" $((loans / 10)) $((employees / 10))
pay_file "$scratch/small.csv" $((employees / 10))

payrun_flags="--date 2025-01-31 --since 2024-12-31 --cap 50"
copy_file() {  # NAME
    rm -f "$scratch/$1.db" "$scratch/$1.db-wal" "$scratch/$1.db-shm"
    cp "$scratch/loans.db" "$scratch/$1.db"
    sync "$scratch/$1.db"
}
psql_on postgres -c "CREATE DATABASE generated" >/dev/null
"$kuvra" copy "$scratch/loans.db" "$(uri generated)" >/dev/null
psql_on generated -c "VACUUM ANALYZE" >/dev/null

round=0
while [ "$round" -lt "$rounds" ]; do
    round=$((round + 1))
    copy_file rerun
    measure "$scratch/rerun.log" "$kuvra" run "$scratch/rerun.db" | cut -d' ' -f1 >>"$scratch/file.rerun"
    copy_file pay
    # shellcheck disable=SC2086
    measure "$scratch/pay.log" "$kuvra" payrun "$scratch/pay.db" $payrun_flags --pay "$scratch/pay.csv" \
        --out "$scratch/lines.csv" >>"$scratch/file.payrun"

    fresh "rerun$round" >/dev/null
    measure "$scratch/pgrerun.log" "$kuvra" run "$(uri "rerun$round")" | cut -d' ' -f1 >>"$scratch/pg.rerun"
    psql_on postgres -c "DROP DATABASE rerun$round" >/dev/null
    fresh "pay$round" >/dev/null
    # shellcheck disable=SC2086
    measure "$scratch/pgpay.log" "$kuvra" payrun "$(uri "pay$round")" $payrun_flags --pay "$scratch/pay.csv" \
        --out "$scratch/pglines.csv" >>"$scratch/pg.payrun"
    psql_on postgres -c "DROP DATABASE pay$round" >/dev/null
done
cp "$scratch/loans.db" "$scratch/small-copy.db"
# shellcheck disable=SC2086
small_peak=$(measure "$scratch/small.log" "$kuvra" payrun "$scratch/small.db" $payrun_flags --pay "$scratch/small.csv" | cut -d' ' -f2)
same=no
cmp -s "$scratch/lines.csv" "$scratch/pglines.csv" && same=yes

echo "pay run on the file: $(cat "$scratch/pay.log")"
echo "lines written: $(($(wc -l <"$scratch/lines.csv") - 1)); the same on both engines: $same"
file_rerun=$(median <"$scratch/file.rerun")
file_pay=$(cut -d' ' -f1 "$scratch/file.payrun" | median)
file_peak=$(cut -d' ' -f2 "$scratch/file.payrun" | sort -n | tail -1)
pg_rerun=$(median <"$scratch/pg.rerun")
pg_pay=$(cut -d' ' -f1 "$scratch/pg.payrun" | median)
awk -v fr="$file_rerun" -v fp="$file_pay" -v pr="$pg_rerun" -v pp="$pg_pay" -v peak="$file_peak" \
    -v small="$small_peak" -v n="$loans" -v r="$rounds" 'BEGIN {
    printf "\nmedians of %d rounds, %d loans\n", r, n
    printf "SQLite:     rerun %.3f s, pay run %.3f s: %.2f x   (target: at most 1.5)\n", fr, fp, fp / fr
    printf "PostgreSQL: rerun %.3f s, pay run %.3f s: %.2f x   (target: at most 2)\n", pr, pp, pp / pr
    printf "peak memory of the pay run: %.1f MiB on %d loans, %.1f MiB on %d: %.2f\n", peak / 1024, n, small / 1024, n / 10, peak / small
}'
