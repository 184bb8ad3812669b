#!/bin/sh
# What recording changes and cancelling cost a run shared by 4 processes of
# 2 threads on a PostgreSQL server of its own (bench/pg_server.sh), on N
# generated loans (default 1000000), each time on a fresh copy of the same
# database, R rounds (default 3) taken in turn, medians printed:
#   4 x kuvra run URI --threads 2          a first run, every change recorded
#   4 x KUVRA_BASELINE run URI ...         the same with a program that records
#                                          no history, when KUVRA_BASELINE names one
#   4 x kuvra run URI --threads 2, then kuvra cancel URI once 10 chunks are
#                                          saved: from the cancel to the last
#                                          process gone, and what they say
#
#   bench/changes_pg.sh [N [R]]
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-1000000}
rounds=${2:-3}
build_targets kuvra_host
kuvra=$build/host/kuvra
baseline=${KUVRA_BASELINE:-}
make_scratch
. "$bench_dir/pg_server.sh"
generate_loans "$loans"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

round=0
while [ "$round" -lt "$rounds" ]; do
    round=$((round + 1))
    fresh "recorded$round" >/dev/null
    processes_at_once 4 "$kuvra" "recorded$round" >>"$scratch/recorded"
    psql_on postgres -c "DROP DATABASE recorded$round" >/dev/null
    if [ -n "$baseline" ]; then
        fresh "plain$round" >/dev/null
        processes_at_once 4 "$baseline" "plain$round" >>"$scratch/plain"
        psql_on postgres -c "DROP DATABASE plain$round" >/dev/null
    fi

    name=cancelled$round
    fresh "$name" >/dev/null
    pids=""
    for i in 1 2 3 4; do
        "$kuvra" run "$(uri "$name")" --threads 2 >"$scratch/$name.$i" 2>&1 &
        pids="$pids $!"
    done
    until [ "$(psql_on "$name" -At -c "SELECT count(*) FROM KUVRA_CHUNK WHERE STATE = 'done'" 2>/dev/null || echo 0)" -ge 10 ]; do
        sleep 0.01
    done
    start=$(now)
    "$kuvra" cancel "$(uri "$name")" >"$scratch/$name.cancel"
    for pid in $pids; do wait "$pid" || { cat "$scratch/$name".* >&2; exit 1; }; done
    seconds_since "$start" >>"$scratch/gone"
    echo >>"$scratch/gone"
    echo "round $round: $(cat "$scratch/$name.cancel")"
    grep -h "shared run" "$scratch/$name".[1-4] | sed 's/^/    /'
    psql_on postgres -c "DROP DATABASE $name" >/dev/null
done

recorded=$(median <"$scratch/recorded")
echo "4 x 2 threads, first run recording every change: $recorded s   (all: $(tr '\n' ' ' <"$scratch/recorded"))"
if [ -n "$baseline" ]; then
    plain=$(median <"$scratch/plain")
    echo "4 x 2 threads, first run recording nothing:      $plain s   (all: $(tr '\n' ' ' <"$scratch/plain"))"
    awk -v a="$recorded" -v b="$plain" 'BEGIN { printf "recording / not:  %5.2f   (target: at most 1.25)\n", a / b }'
fi
echo "from kuvra cancel to the last of 4 processes gone: $(median <"$scratch/gone") s (all: $(tr '\n' ' ' <"$scratch/gone"); target: within 5 s)"
