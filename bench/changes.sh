#!/bin/sh
# What recording changes, reporting them and a dry run cost, on a generated
# database of N loans (default 1000000; see generate.sql), each time on a
# fresh copy of the one file, flushed to disk and in the page cache, the
# cases taken in turn R times (default 5) and the median of each printed:
#   kuvra run FILE                 a first run, every installment new (and
#                                  every change recorded in the history)
#   KUVRA_BASELINE run FILE        the same with a program that records no
#                                  history, when KUVRA_BASELINE names one
#   one SQL UPDATE computing every loan's annuity (annuity_update.sql)
#   kuvra run FILE                 a rerun that changes none
#   kuvra run FILE                 a rerun that changes 1 % (a rate raised on
#                                  every hundredth loan: one loan in each of
#                                  most pages of the table)
#   one SQL UPDATE setting the installments that rerun saves, by key
#   kuvra run FILE                 a rerun that changes 1 % in one block of
#                                  consecutive loans (a rate raised on them)
#   kuvra run FILE --dry-run       on the file a rerun would change none of
#   kuvra run FILE --dry-run --report CSV   the same, with the report
#
#   bench/changes.sh [N [R]]
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-1000000}
rounds=${2:-5}
build_targets kuvra_host
kuvra=$build/host/kuvra
baseline=${KUVRA_BASELINE:-}
make_scratch

now() { date +%s.%N; }
# Runs a command quietly; prints its whole-process time in seconds.
timed() {
    start=$(now)
    "$@" >"$scratch/out" 2>&1 || { cat "$scratch/out" >&2; exit 1; }
    echo "$(now) $start" | awk '{ printf "%.3f\n", $1 - $2 }'
}
fresh() {  # SOURCE NAME: a copy of SOURCE as NAME, flushed to disk
    rm -f "$scratch/$2" "$scratch/$2-wal" "$scratch/$2-shm" "$scratch/changes.csv"
    cp "$scratch/$1" "$scratch/$2"
    sync "$scratch/$2"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), sqlite $(sqlite3 :memory: 'SELECT sqlite_version()')"
sqlite3 "$scratch/loans.db" <"$schema"
sqlite3 -cmd ".parameter set :loans $loans" "$scratch/loans.db" <"$bench_dir/generate.sql" >/dev/null
sqlite3 "$scratch/loans.db" "PRAGMA journal_mode = WAL" >/dev/null
# The file after a first run, and the same with a rate raised on every
# hundredth loan.
fresh loans.db done.db
"$kuvra" run "$scratch/done.db" >/dev/null
cp "$scratch/done.db" "$scratch/percent.db"
sqlite3 "$scratch/percent.db" "UPDATE MSP SET I = I + 0.5 WHERE rowid % 100 = 0" >/dev/null
cp "$scratch/done.db" "$scratch/block.db"
sqlite3 "$scratch/block.db" "UPDATE MSP SET I = I + 0.5 WHERE rowid > $loans / 2 AND rowid <= $loans / 2 + $loans / 100" >/dev/null
# The installments the rerun changing 1 % saves, as one UPDATE by key.
fresh percent.db t.db
"$kuvra" run "$scratch/t.db" >/dev/null
sqlite3 "$scratch/t.db" "SELECT 'UPDATE MSP SET Cuota = v.column3 FROM (VALUES ' || group_concat(printf('(%Q, %Q, %!.17g)', \
KEY_A, KEY_B, Cuota), ', ') || ') AS v WHERE MSP.KEY_A = v.column1 AND MSP.KEY_B = v.column2;' FROM MSP WHERE rowid % 100 = 0" \
    >"$scratch/by_key.sql"
echo "$loans loans; $rounds rounds"

for round in $(seq "$rounds"); do
    fresh loans.db t.db; timed "$kuvra" run "$scratch/t.db" >>"$scratch/first"
    if [ -n "$baseline" ]; then fresh loans.db t.db; timed "$baseline" run "$scratch/t.db" >>"$scratch/baseline"; fi
    fresh loans.db t.db; timed sqlite3 "$scratch/t.db" ".read $bench_dir/annuity_update.sql" >>"$scratch/annuity"
    fresh done.db t.db; timed "$kuvra" run "$scratch/t.db" >>"$scratch/rerun"
    fresh percent.db t.db; timed "$kuvra" run "$scratch/t.db" >>"$scratch/percent"
    fresh percent.db t.db; timed sqlite3 "$scratch/t.db" ".read $scratch/by_key.sql" >>"$scratch/by_key"
    fresh block.db t.db; timed "$kuvra" run "$scratch/t.db" >>"$scratch/block"
    fresh done.db t.db; timed "$kuvra" run "$scratch/t.db" --dry-run >>"$scratch/dry"
    fresh percent.db t.db; timed "$kuvra" run "$scratch/t.db" --dry-run --report "$scratch/changes.csv" >>"$scratch/dry_report"
done
changed=$(tail -n +2 "$scratch/changes.csv" | wc -l)

first=$(median <"$scratch/first")
annuity=$(median <"$scratch/annuity")
rerun=$(median <"$scratch/rerun")
percent=$(median <"$scratch/percent")
by_key=$(median <"$scratch/by_key")
block=$(median <"$scratch/block")
dry=$(median <"$scratch/dry")
dry_report=$(median <"$scratch/dry_report")
echo "first run, recording every change:  $first s   (all: $(tr '\n' ' ' <"$scratch/first"))"
if [ -n "$baseline" ]; then
    base=$(median <"$scratch/baseline")
    echo "first run, recording nothing:        $base s   (all: $(tr '\n' ' ' <"$scratch/baseline"))"
fi
echo "one SQL UPDATE, the annuity:         $annuity s   (all: $(tr '\n' ' ' <"$scratch/annuity"))"
echo "rerun, changing none:                $rerun s   (all: $(tr '\n' ' ' <"$scratch/rerun"))"
echo "rerun, changing 1 % ($changed loans): $percent s   (all: $(tr '\n' ' ' <"$scratch/percent"))"
echo "one SQL UPDATE of those, by key:     $by_key s   (all: $(tr '\n' ' ' <"$scratch/by_key"))"
echo "rerun, changing 1 % in one block:    $block s   (all: $(tr '\n' ' ' <"$scratch/block"))"
echo "dry run, nothing to change:          $dry s   (all: $(tr '\n' ' ' <"$scratch/dry"))"
echo "dry run with its report, 1 %:        $dry_report s   (all: $(tr '\n' ' ' <"$scratch/dry_report"))"
echo
if [ -n "$baseline" ]; then
    awk -v a="$first" -v b="$base" 'BEGIN { printf "first run / the same recording nothing:  %5.2f   (target: at most 1.25)\n", a / b }'
fi
awk -v a="$first" -v b="$annuity" 'BEGIN { printf "first run / annuity UPDATE:              %5.2f   (target: at most 0.9)\n", a / b }'
awk -v a="$percent" -v b="$rerun" 'BEGIN { printf "1 %% rerun / rerun changing none:        %5.2f\n", a / b }'
awk -v a="$percent" -v b="$by_key" 'BEGIN { printf "1 %% rerun / the UPDATE by key:           %5.2f   (target: at most 1.2)\n", a / b }'
awk -v a="$percent" -v r="$rerun" -v b="$by_key" \
    'BEGIN { printf "(1 %% rerun - rerun changing none) / by key: %5.2f\n", (a - r) / b }'
awk -v a="$block" -v b="$rerun" 'BEGIN { printf "1 %% in a block / rerun changing none:   %5.2f   (target: at most 1.1)\n", a / b }'
awk -v a="$dry" -v b="$rerun" 'BEGIN { printf "dry run / rerun changing none:           %5.2f   (target: at most 1)\n", a / b }'
