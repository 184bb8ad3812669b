#!/bin/sh
# What `kuvra change` costs on an SQLite file of N generated loans (default
# 100000; see generate.sql) after a first run, each time on a fresh copy of
# the file, flushed to disk and in the page cache, the cases taken in turn R
# times (default 5) and the median of each printed:
#   one change, previewed (--dry-run)        a whole process
#   one change, saved                        a whole process
#   the undo of it                           a whole process
#   C changes in one transaction (--from)    C = min(N, 10000) loans, one
#                                            change each, the kinds in turn
#                                            (a rate, a prepayment keeping
#                                            the term, a skip, a period
#                                            keeping the count, a prepayment
#                                            keeping the installment), and
#                                            the changes a second
#
#   bench/loan_changes.sh [N [R]]
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-100000}
rounds=${2:-5}
build_targets kuvra_host
kuvra=$build/host/kuvra
make_scratch

now() { date +%s.%N; }
# Runs a command quietly; prints its whole-process time in seconds.
timed() {
    start=$(now)
    "$@" >"$scratch/out" 2>&1 || { cat "$scratch/out" >&2; exit 1; }
    echo "$(now) $start" | awk '{ printf "%.4f\n", $1 - $2 }'
}
fresh() {  # SOURCE NAME: a copy of SOURCE as NAME, flushed to disk
    rm -f "$scratch/$2" "$scratch/$2-wal" "$scratch/$2-shm"
    cp "$scratch/$1" "$scratch/$2"
    sync "$scratch/$2"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), sqlite $(sqlite3 :memory: 'SELECT sqlite_version()')"
sqlite3 "$scratch/loans.db" <"$schema"
sqlite3 -cmd ".parameter set :loans $loans" "$scratch/loans.db" <"$bench_dir/generate.sql" >/dev/null
sqlite3 "$scratch/loans.db" "PRAGMA journal_mode = WAL" >/dev/null
"$kuvra" run "$scratch/loans.db" >/dev/null 2>&1 || true
# The loans a change can be made on: saved by the run (none held for
# review), with no grace, of a year or more, dated on a day that every
# month has (a loan of the 31st with payments late in a month can have a
# payment row after the installment it precedes on 30/360, a schedule whose
# balance no date can be read off), each changed 60 days after its date.
sqlite3 -csv "$scratch/loans.db" "SELECT KEY_A, KEY_B, date(DATE, '+60 days'), CASE rowid % 5 WHEN 0 THEN 'rate'
    WHEN 1 THEN 'prepay' WHEN 2 THEN 'skip' WHEN 3 THEN 'period' ELSE 'prepay' END, CASE rowid % 5 WHEN 0 THEN '12'
    WHEN 1 THEN '1000' WHEN 2 THEN '1' WHEN 3 THEN '14' ELSE '1000' END, CASE rowid % 5 WHEN 3 THEN 'count'
    WHEN 4 THEN 'installment' ELSE 'term' END FROM MSP WHERE Cuota > 0 AND PER_GR_K = 0 AND PLAZO >= 360 AND strftime('%d', DATE) <= '28'
    ORDER BY rowid LIMIT 10000" >"$scratch/rows.csv"
count=$(wc -l <"$scratch/rows.csv")
{ echo "key_a,key_b,on,kind,value,keep"; cat "$scratch/rows.csv"; } >"$scratch/changes.csv"
set -- $(head -1 "$scratch/rows.csv" | tr ',' ' ')
key_a=$1 key_b=$2 on=$3
echo "$loans loans; $rounds rounds; one change: $key_a $key_b --on $on --rate 12; $count changes in one file"

for round in $(seq "$rounds"); do
    fresh loans.db t.db
    timed "$kuvra" change "$scratch/t.db" "$key_a" "$key_b" --on "$on" --rate 12 --dry-run >>"$scratch/preview"
    timed "$kuvra" change "$scratch/t.db" "$key_a" "$key_b" --on "$on" --rate 12 >>"$scratch/saved"
    timed "$kuvra" change "$scratch/t.db" "$key_a" "$key_b" --undo >>"$scratch/undo"
    fresh loans.db t.db
    timed "$kuvra" change "$scratch/t.db" --from "$scratch/changes.csv" >>"$scratch/file"
done

printf '%-40s %9s\n' case seconds
printf '%-40s %9s\n' "one change, previewed" "$(median <"$scratch/preview")"
printf '%-40s %9s\n' "one change, saved" "$(median <"$scratch/saved")"
printf '%-40s %9s\n' "its undo" "$(median <"$scratch/undo")"
file=$(median <"$scratch/file")
printf '%-40s %9s  (%s changes a second)\n' "$count changes in one transaction" "$file" \
    "$(echo "$count $file" | awk '{ printf "%.0f", $1 / $2 }')"
