#!/bin/sh
# The library and the shared run over a network: test hosts of
# scripts/test-network (network namespaces, as root), a server on the db
# host, and for each link, direct and delayed by DELAYS (milliseconds each
# way through the user-space wire filter, default "0 1 2": round trips of
# about 0.35, 2.6 and 4.6 ms), measures
#   - the round trip from each client host (ping, average of 20),
#   - CALLS KUVRA() calls of loans in key order (default 1000) outside any
#     view, and inside one view, from one host (tests/network's library
#     host), in milliseconds a call,
#   - `kuvra run URI --threads 2` on a fresh copy of N generated loans
#     (default 200000) from one host, and from three at once,
# and prints a table.
#
#   bench/network.sh [N]            CALLS=5000 DELAYS="1" bench/network.sh
set -eu
. "$(dirname "$0")/common.sh"
loans=${1:-200000}
calls=${CALLS:-1000}
delays=${DELAYS:-0 1 2}
build_targets kuvra_host kuvra_network_library_host
kuvra=$build/host/kuvra
library_host=$build/tests/network/kuvra_network_library_host
make_scratch
net=$scratch/net
network() { "$repo/scripts/test-network" "$@"; }
trap 'network remove "$net" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
network make "$net" 3 2>/dev/null
if [ -f "$net/unavailable" ]; then
    echo "bench/network.sh: $(cat "$net/unavailable")" >&2
    exit 1
fi
. "$net/env"
. "$net/network"

# The server, from here over its Unix socket; from the hosts over the network.
local_uri() { echo "postgresql://$KUVRA_PG_ADMIN@/$1?host=$KUVRA_PG_SOCKET_DIR&port=$KUVRA_PG_PORT"; }
# The password travels in the environment, not on any command line.
export PGPASSWORD="$KUVRA_PG_PASSWORD"
host_uri() { echo "postgresql://$KUVRA_PG_ADMIN@$KUVRA_NET_DB_ADDRESS:$KUVRA_PG_PORT/$1"; }
psql_on() {  # DATABASE SQL... (notices, such as a database not there to drop, left out)
    database=$1
    shift
    PGOPTIONS="-c client_min_messages=warning" "$KUVRA_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$KUVRA_PG_SOCKET_DIR" -p "$KUVRA_PG_PORT" -U "$KUVRA_PG_ADMIN" \
        -d "$database" "$@"
}
now() { date +%s.%N; }
seconds_since() { echo "$(now) $1" | awk '{ printf "%.3f", $1 - $2 }'; }

echo "machine: $(nproc) cores, $(awk -F: '/model name/ { print $2; exit }' /proc/cpuinfo | sed 's/^ *//')," \
    "$(psql_on postgres -At -c 'SELECT version()' | cut -d' ' -f1-2)"

sqlite3 "$scratch/loans.db" <"$schema"
sqlite3 -cmd ".parameter set :loans $loans" "$scratch/loans.db" <"$bench_dir/generate.sql" >/dev/null
psql_on postgres -c "CREATE DATABASE generated"
"$kuvra" copy "$scratch/loans.db" "$(local_uri generated)" >/dev/null
psql_on generated -c "VACUUM ANALYZE"
echo "$loans loans and $(sqlite3 "$scratch/loans.db" 'SELECT count(*) FROM LIB') payments"
# The loans of the calls, in key order, as the library host reads them.
psql_on generated -At -c "SELECT KEY_A || ' ' || KEY_B || ' ' || CMP_CODE || ' ' || DATE || ' ' || Valor || ' ' ||
    PLAZO || ' ' || AMORTIZACION || ' ' || I || ' ' || Per_I || ' ' || PER_GR_K || ' ' ||
    CASE WHEN CALENDAR = '' THEN '-' ELSE CALENDAR END FROM MSP ORDER BY KEY_A, KEY_B LIMIT $calls" >"$scratch/calls.txt"

# Milliseconds a call: CALLS calls outside a view, then inside one view.
call_times() {
    rm -f "$scratch/commands"
    mkfifo "$scratch/commands"
    network exec "$net" h1 "$library_host" "$(host_uri generated)" "$scratch/trace" "$scratch/commands" \
        >"$scratch/calls.out" 2>&1 &
    driver=$!
    exec 3>"$scratch/commands"
    printf 'open\nfile %s\nbegin\nfile %s\nend\n' "$scratch/calls.txt" "$scratch/calls.txt" >&3
    exec 3>&-
    wait "$driver" || { cat "$scratch/calls.out" >&2; exit 1; }
    grep -q ' failed=0$' "$scratch/calls.out" || { cat "$scratch/calls.out" >&2; exit 1; }
    awk '/^file/ { split($2, c, "="); split($3, t, "="); printf " %9.3f", t[2] / c[2] }' "$scratch/calls.out"
}

# Seconds of `kuvra run --threads 2` on a fresh copy, from HOSTS hosts at once.
run_time() {  # HOSTS
    name=run$1
    psql_on postgres -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name TEMPLATE generated" -c "CHECKPOINT"
    start=$(now)
    pids=""
    i=1
    while [ "$i" -le "$1" ]; do
        network exec "$net" "h$i" "$kuvra" run "$(host_uri "$name")" --threads 2 --json >"$scratch/$name.$i" 2>&1 &
        pids="$pids $!"
        i=$((i + 1))
    done
    for pid in $pids; do wait "$pid" || { cat "$scratch/$name".* >&2; exit 1; }; done
    elapsed=$(seconds_since "$start")
    left=$(psql_on "$name" -At -c "SELECT count(*) FROM MSP WHERE Cuota IS NULL")
    [ "$left" -eq 0 ] || { echo "bench/network.sh: $left loans left without an installment" >&2; exit 1; }
    printf ' %8.2f' "$elapsed"
}

echo
echo "link          round trip ms (h1 h2 h3)   ms/call: outside  in a view   kuvra run s: 1 host  3 hosts"
for delay in direct $delays; do
    for host in h1 h2 h3; do
        if [ "$delay" = direct ]; then network undelay "$net" "$host"; else network delay "$net" "$host" "$delay"; fi
    done
    label=$delay
    [ "$delay" = direct ] || label="delay ${delay} ms"
    printf '%-13s' "$label"
    for host in h1 h2 h3; do printf ' %6.3f' "$(network rtt "$net" "$host")"; done
    printf '        '
    call_times
    printf '          '
    run_time 1
    run_time 3
    echo
done
