#!/usr/bin/env python3
"""The handlers read the request, call their module and answer: they hold no SQL statement and
reach no database connection of their own, so that a statement, its rule and its tests live in one
module. Read from the sources, as the build's include check reads their includes.

usage: handlers_test.py SOURCE_DIR [FOLDER]   (FOLDER: the handlers' folder, default server/api)
Exits 1 and names each offending line when a handler holds a statement or reaches the database."""
import pathlib
import re
import sys

# A statement begins a string literal's text (or follows a "(" within it); the database is reached
# through the pool or the db:: types.
STATEMENT = re.compile(r'"\s*\(?\s*(SELECT|INSERT|UPDATE|DELETE|REPLACE|WITH)\s')
DATABASE = re.compile(r'\bpool\s*->|\bdb::|\bsqlite3_')


def faults(folder):
    files = sorted(p for p in folder.iterdir() if p.suffix in (".cpp", ".hpp"))
    if not files:
        yield f"{folder}: no handler sources found"
    for path in files:
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{path.name}:{n}: {line.strip()}"
            if STATEMENT.search(line):
                yield "a statement in a handler: " + where
            if DATABASE.search(line):
                yield "a handler reaches the database: " + where


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1]) / (sys.argv[2] if len(sys.argv) > 2 else "server/api")
    found = list(faults(folder))
    for fault in found:
        print(fault)
    if found:
        return 1
    print(f"handlers in {folder} hold no statement and reach no database")
    return 0


if __name__ == "__main__":
    sys.exit(main())
