#!/usr/bin/env python3
"""scripts/check-layers on small trees of its own: each case writes a few
files that include one another, runs the script on them and expects its
verdict (the exit status and the line it prints, if any).

    tests/layers/check_layers_test.py SCRIPT
"""
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]

# (name, {file: the file it includes}, the fault line expected, or None)
CASES = [
    ("cli reaches the database through its interface",
     {"host/cli/cmd_x.cpp": "db/database.hpp"}, None),
    ("cli includes the server engine",
     {"host/cli/cmd_x.cpp": "db/pg/pg_connection.hpp"},
     "host/cli/cmd_x.cpp: includes host/db/pg/pg_connection.hpp: reaches into a database engine past db/'s interface"),
    ("run includes the file engine",
     {"host/run/file/new_piece.cpp": "db/sqlite/sqlite.hpp"},
     "host/run/file/new_piece.cpp: includes host/db/sqlite/sqlite.hpp: reaches into a database engine past db/'s interface"),
    ("a file still waiting to move behind db/",
     {"host/run/shared/run_ledger.cpp": "db/pg/pg_connection.hpp"}, None),
    ("explain may use what db/ offers",
     {"host/explain/page.cpp": "db/session_bounds.hpp"}, None),
    ("the decider includes both engines",
     {"host/db/database.cpp": "db/pg/pg_connection.hpp"}, None),
    ("db includes run",
     {"host/db/tables.cpp": "run/worker_pool.hpp"},
     "host/db/tables.cpp: includes host/run/worker_pool.hpp: runs up a layer"),
]

# Every file a case may include, so that the script resolves it.
TARGETS = ["host/db/database.hpp", "host/db/session_bounds.hpp", "host/db/pg/pg_connection.hpp",
           "host/db/sqlite/sqlite.hpp", "host/run/worker_pool.hpp"]


def verdict(files):
    with tempfile.TemporaryDirectory() as root:
        for path in TARGETS:
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            open(os.path.join(root, path), "w").close()
        for path, included in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as source:
                source.write(f'#include "{included}"\n')
        done = subprocess.run([SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout.strip()


failed = 0
for name, files, fault in CASES:
    status, printed = verdict(files)
    want = (1, fault) if fault else (0, "")
    if (status, printed) != want:
        failed += 1
        print(f"FAIL {name}: exit {status}, printed {printed!r}; expected exit {want[0]}, {want[1]!r}")
    else:
        print(f"ok   {name}")
sys.exit(1 if failed else 0)
