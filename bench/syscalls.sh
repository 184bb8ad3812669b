#!/bin/sh
# System calls per KUVRA() call with the trace off, on one bound thread,
# inside and outside a view: strace -c -f counts every system call of the
# call driver run with 0 calls and with N calls (default 10000); the
# difference divided by N is the cost of one call. The loan is the typical
# one with its one scheduled payment, on a database in write-ahead-log mode
# as the host program makes it, and then in rollback-journal mode.
#
#   bench/syscalls.sh [N]
set -eu
. "$(dirname "$0")/common.sh"
calls=${1:-10000}
build_targets kuvra_call_driver
driver=$build/bench/kuvra_call_driver
make_scratch

make_database() {  # FILE JOURNAL_MODE
    sqlite3 "$1" <"$schema"
    sqlite3 "$1" <<SQL
INSERT INTO CMP (CODE, CPTO_K, CPTO_I) VALUES ('PR01', 'CUOTAS', 'TASAS');
INSERT INTO LIB (KEY_A, KEY_B, DATE, Valor, MARK) VALUES
    ('CLIENT-6', 'LOAN-01', '2024-03-15', 100000, 'X'),
    ('CLIENT-7', 'LOAN-01', '2024-07-15', 300000, 'X'),
    ('CLIENT-8', 'LOAN-01', '2024-05-15', 100000, 'X');
PRAGMA journal_mode = $2;
SQL
}

# Prints "TOTAL" and then one "NAME COUNT" line per system call.
count_calls() {  # DATABASE N view|plain
    strace -c -f -o "$scratch/strace.txt" "$driver" "$1" "$scratch/trace.txt" "$2" "$3" >"$scratch/out.txt"
    awk '$NF == "total" { print "TOTAL", $4; next }
         NF >= 5 && $1 ~ /^[0-9.]+$/ { print $NF, $4 }' \
        "$scratch/strace.txt"
}

report() {  # DATABASE MODE LABEL
    count_calls "$1" 0 "$2" >"$scratch/zero.txt"
    count_calls "$1" "$calls" "$2" >"$scratch/many.txt"
    installment=$(cat "$scratch/out.txt")
    awk -v n="$calls" -v label="$3" -v installment="$installment" '
        FNR == NR { zero[$1] = $2; next }
        { many[$1] = $2 }
        END {
            total = many["TOTAL"] - zero["TOTAL"]
            printf "%-44s %8.3f system calls per call (%d over %d calls; installment %s)\n", label, total / n, total, n, installment
            for (name in many) if (name != "TOTAL" && many[name] - zero[name] != 0)
                printf "    %-16s %8d  %8.3f per call\n", name, many[name] - zero[name], (many[name] - zero[name]) / n | "sort -k2,2nr"
            close("sort -k2,2nr")
        }' "$scratch/zero.txt" "$scratch/many.txt"
}

for journal in wal delete; do
    make_database "$scratch/$journal.db" "$journal" >/dev/null
    report "$scratch/$journal.db" view "trace off, inside a view ($journal):"
    report "$scratch/$journal.db" plain "trace off, outside a view ($journal):"
done
echo "targets: at most 2 per call inside a view, at most 6 outside one"
