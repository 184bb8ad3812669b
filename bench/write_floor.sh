#!/bin/sh
# The shared run at the server's write floor: a throwaway PostgreSQL server
# of its own (pg_server.sh), N generated loans (default 1000000), and for
# each MSP layout of LAYOUTS (default "100 init": a fillfactor, or "init",
# the table as `kuvra init` and `kuvra copy` make it), on fresh copies of
# the same loans, in one run:
#   one SQL UPDATE computing every loan's annuity (annuity_update_pg.sql)
#   4 processes x 2 threads of `kuvra run URI`, a first run
#   the same again, a rerun that changes none
#   a rerun that changes 1 % (a rate raised on every hundredth loan, one
#   loan in each of most pages of the table)
#   one SQL UPDATE setting the installments that rerun saved, by key
# with the share of MSP's row updates the server made in place on their
# page, without a new index entry (pg_stat_user_tables.n_tup_hot_upd over
# n_tup_upd), and the ratios the targets name.
#
# The cases of every layout are taken in turn, ROUNDS times (default 3), and
# the medians compared. With KUVRA_BASELINE naming another kuvra program,
# its first run and rerun changing none are taken beside them.
#
#   bench/write_floor.sh [N]            LAYOUTS="100 70 init" ROUNDS=5 bench/write_floor.sh
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-1000000}
layouts=${LAYOUTS:-100 init}
build_targets kuvra_host
kuvra=$build/host/kuvra
baseline=${KUVRA_BASELINE:-}
make_scratch
. "$bench_dir/pg_server.sh"
generate_loans "$loans"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"

# Waits until no session but this one is on DATABASE, so that the server
# has counted every update of the sessions that ended.
settled() {
    until [ "$(psql_on "$1" -At -c "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() \
AND pid <> pg_backend_pid()")" -eq 0 ]; do sleep 0.05; done
}
# MSP's row updates on DATABASE since it was made: "updated, of which in place (share)".
hot_updates() {
    settled "$1"
    psql_on "$1" -At -F' ' -c "SELECT n_tup_upd, n_tup_hot_upd FROM pg_stat_user_tables WHERE relname = 'msp'" |
        awk '{ printf "%d rows updated, %d in place (%.0f %%)", $1, $2, $1 ? 100 * $2 / $1 : 0 }'
}
copy_of() {  # TEMPLATE NAME
    psql_on postgres -c "CREATE DATABASE $2 TEMPLATE $1"
    psql_on postgres -c "CHECKPOINT"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Keeps VALUE of CASE for the layout, and shows it with NOTE.
keep() {  # LAYOUT CASE VALUE NOTE
    echo "$3" >>"$scratch/$1.$2"
    printf '  %-34s %8.3f s   %s\n' "$2:" "$3" "$4"
}

# Each layout's table once, in turn.
for layout in $layouts; do
    base=l$layout
    copy_of generated "$base"
    if [ "$layout" != init ]; then
        psql_on "$base" -c "ALTER TABLE MSP SET (fillfactor = $layout)" -c "VACUUM FULL MSP"
    fi
    psql_on "$base" -c "VACUUM ANALYZE"
    echo "MSP $(psql_on "$base" -At -c "SELECT coalesce(array_to_string(reloptions, ', '), 'fillfactor=100') || ', ' || \
pg_size_pretty(pg_table_size('msp')) || ', key index ' || pg_size_pretty(pg_indexes_size('msp')) FROM pg_class WHERE relname = 'msp'")"
done

# The cases of every layout in turn, ROUNDS times (default 3).
round=0
while [ "$round" -lt "${ROUNDS:-3}" ]; do
    round=$((round + 1))
    for layout in $layouts; do
        base=l$layout
        echo
        echo "round $round, MSP of layout $layout, load average $(cut -d' ' -f1 /proc/loadavg)"
        copy_of "$base" "${base}_update"
        start=$(now)
        psql_on "${base}_update" -f "$bench_dir/annuity_update_pg.sql"
        keep "$layout" "one SQL UPDATE, the annuity" "$(seconds_since "$start")" "$(hot_updates "${base}_update")"
        psql_on postgres -c "DROP DATABASE ${base}_update"

        copy_of "$base" "${base}_done"
        keep "$layout" "4 x 2, first run" "$(processes_at_once 4 "$kuvra" "${base}_done")" "$(hot_updates "${base}_done")"
        # As the server's autovacuum would leave it before a later run.
        psql_on "${base}_done" -c "VACUUM ANALYZE"

        copy_of "${base}_done" "${base}_rerun"
        keep "$layout" "4 x 2, rerun changing none" "$(processes_at_once 4 "$kuvra" "${base}_rerun")" ""
        psql_on postgres -c "DROP DATABASE ${base}_rerun"

        if [ -n "$baseline" ]; then
            copy_of "$base" "${base}_base"
            keep "$layout" "KUVRA_BASELINE first run" "$(processes_at_once 4 "$baseline" "${base}_base")" ""
            psql_on "${base}_base" -c "VACUUM ANALYZE"
            keep "$layout" "KUVRA_BASELINE rerun, none" "$(processes_at_once 4 "$baseline" "${base}_base")" ""
            psql_on postgres -c "DROP DATABASE ${base}_base"
        fi

        copy_of "${base}_done" "${base}_raised"
        psql_on "${base}_raised" -c "UPDATE MSP SET I = I + 0.5 WHERE right(KEY_A, 2) = '00'" -c "VACUUM ANALYZE"
        copy_of "${base}_raised" "${base}_percent"
        keep "$layout" "4 x 2, rerun changing 1 %" "$(processes_at_once 4 "$kuvra" "${base}_percent")" \
            "$(hot_updates "${base}_percent")"
        # The installments that rerun saved, as one UPDATE by key.
        psql_on "${base}_percent" -At -c "SELECT 'UPDATE MSP SET Cuota = v.c FROM (VALUES ' || \
string_agg(format('(%L, %L, %s::float8)', m.KEY_A, m.KEY_B, m.Cuota), ', ' ORDER BY m.KEY_A, m.KEY_B) || \
') v (a, b, c) WHERE MSP.KEY_A = v.a AND MSP.KEY_B = v.b' FROM MSP m WHERE right(m.KEY_A, 2) = '00'" >"$scratch/by_key.sql"
        psql_on postgres -c "DROP DATABASE ${base}_percent"
        copy_of "${base}_raised" "${base}_by_key"
        start=$(now)
        psql_on "${base}_by_key" -f "$scratch/by_key.sql"
        keep "$layout" "one SQL UPDATE of those by key" "$(seconds_since "$start")" "$(hot_updates "${base}_by_key")"
        for name in by_key raised done; do psql_on postgres -c "DROP DATABASE ${base}_$name"; done
    done
done

echo
echo "medians of $round rounds:"
for layout in $layouts; do
    echo "MSP of layout $layout:"
    update=$(median <"$scratch/$layout.one SQL UPDATE, the annuity")
    first=$(median <"$scratch/$layout.4 x 2, first run")
    rerun=$(median <"$scratch/$layout.4 x 2, rerun changing none")
    percent=$(median <"$scratch/$layout.4 x 2, rerun changing 1 %")
    by_key=$(median <"$scratch/$layout.one SQL UPDATE of those by key")
    printf '  annuity UPDATE %.3f s, first run %.3f s, rerun none %.3f s, rerun 1 %% %.3f s, UPDATE by key %.3f s\n' \
        "$update" "$first" "$rerun" "$percent" "$by_key"
    if [ -n "$baseline" ]; then
        base_first=$(median <"$scratch/$layout.KUVRA_BASELINE first run")
        base_rerun=$(median <"$scratch/$layout.KUVRA_BASELINE rerun, none")
        printf '  KUVRA_BASELINE: first run %.3f s, rerun none %.3f s; this program / it: %s and %s\n' \
            "$base_first" "$base_rerun" "$(ratio "$first" "$base_first")" "$(ratio "$rerun" "$base_rerun")"
    fi
    echo "  first run / the annuity UPDATE:     $(ratio "$first" "$update")   (target: at most 0.35)"
    echo "  rerun 1 % / the UPDATE by key:      $(ratio "$percent" "$by_key")   (target: at most 1.2)"
    echo "  rerun 1 % / rerun changing none:    $(ratio "$percent" "$rerun")"
    awk -v p="$percent" -v r="$rerun" -v k="$by_key" \
        'BEGIN { printf "  (rerun 1 %% - rerun none) / by key: %.2f\n", (p - r) / k }'
done
