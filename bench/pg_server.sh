# Shared by the benchmarks on PostgreSQL (sourced after common.sh and
# make_scratch): a throwaway server of their own (scripts/pg-cluster, with
# shared_buffers = 512MB), stopped when the script ends, and what they do on
# it: a URI for a database, psql on one, N generated loans copied over from
# SQLite, fresh copies of them.
"$repo/scripts/pg-cluster" start "$scratch/pg" >/dev/null
trap '"$repo/scripts/pg-cluster" stop "$scratch/pg" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
. "$scratch/pg/env"
as_owner() { if [ "$(id -u)" -eq 0 ]; then runuser -u "$KUVRA_PG_USER" -- "$@"; else "$@"; fi; }
uri() { echo "postgresql://$KUVRA_PG_ADMIN@/$1?host=$KUVRA_PG_SOCKET_DIR&port=$KUVRA_PG_PORT"; }
psql_on() {  # DATABASE SQL...
    database=$1
    shift
    "$KUVRA_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$KUVRA_PG_SOCKET_DIR" -p "$KUVRA_PG_PORT" -U "$KUVRA_PG_ADMIN" \
        -d "$database" "$@"
}
psql_on postgres -c "ALTER SYSTEM SET shared_buffers = '512MB'"
as_owner "$KUVRA_PG_BIN/pg_ctl" -D "$KUVRA_PG_DATA" -w -t 60 -m fast -l "$KUVRA_PG_SOCKET_DIR/server.log" restart >/dev/null

now() { date +%s.%N; }
seconds_since() { echo "$(now) $1" | awk '{ printf "%.3f", $1 - $2 }'; }

echo "machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//')," \
    "$(psql_on postgres -At -c 'SELECT version()' | cut -d' ' -f1-2), shared_buffers" \
    "$(psql_on postgres -At -c 'SHOW shared_buffers')"

# The database "generated": LOANS loans of generate.sql, made on an SQLite
# file and copied over with `kuvra copy`, analysed.
generate_loans() {  # LOANS
    sqlite3 "$scratch/loans.db" <"$schema"
    sqlite3 -cmd ".parameter set :loans $1" "$scratch/loans.db" <"$bench_dir/generate.sql" >/dev/null
    psql_on postgres -c "CREATE DATABASE generated"
    start=$(now)
    "$kuvra" copy "$scratch/loans.db" "$(uri generated)" >/dev/null
    echo "kuvra copy of $1 loans and $(sqlite3 "$scratch/loans.db" 'SELECT count(*) FROM LIB') payments from SQLite: $(seconds_since "$start") s"
    psql_on generated -c "VACUUM ANALYZE"
}

# A fresh copy of the generated database (every Cuota empty, so every
# installment is written), with the server's cache cold for the table.
fresh() {  # NAME
    psql_on postgres -c "CREATE DATABASE $1 TEMPLATE generated"
    psql_on postgres -c "CHECKPOINT"
}

# PROCESSES processes of `PROGRAM run URI --threads 2` on DATABASE started at
# once, timed from the start of the first to the end of the last; prints
# the wall time in seconds. Their output is in $scratch/DATABASE.1 and on.
processes_at_once() {  # PROCESSES PROGRAM DATABASE
    start=$(now)
    pids=""
    i=1
    while [ "$i" -le "$1" ]; do
        "$2" run "$(uri "$3")" --threads 2 >"$scratch/$3.$i" 2>&1 &
        pids="$pids $!"
        i=$((i + 1))
    done
    for pid in $pids; do wait "$pid" || { cat "$scratch/$3".* >&2; exit 1; }; done
    seconds_since "$start"
    echo
}
