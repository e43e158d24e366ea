#!/usr/bin/python3
"""Writes the C++ table of the web build that the server carries inside its executable.

usage: embed_web.py DIST_DIR OUT_CPP

Every file below DIST_DIR becomes one entry (path relative to DIST_DIR with "/" separators, bytes,
SHA-256, modification and creation times), sorted by path in byte order. A missing DIST_DIR gives an
empty table. OUT_CPP is rewritten only when its content changes, so that an unchanged build does
not recompile.
"""
import hashlib
import os
import sys


def main():
    dist, out = sys.argv[1], sys.argv[2]
    entries = []
    if os.path.isdir(dist):
        for root, _dirs, files in os.walk(dist):
            for name in files:
                full = os.path.join(root, name)
                rel = os.path.relpath(full, dist).replace(os.sep, "/")
                entries.append((rel.encode(), full))
    entries.sort(key=lambda e: e[0])

    lines = ['#include "server/web_assets/assets.hpp"', "", "namespace zelvora_server::web_assets {", "namespace {"]
    table = []
    for i, (rel, full) in enumerate(entries):
        with open(full, "rb") as f:
            data = f.read()
        st = os.stat(full)
        body = ",".join(str(b) for b in data) or "0"
        lines.append(f"alignas(16) const unsigned char d{i}[] = {{{body}}};")
        path_lit = rel.decode("utf-8").replace("\\", "\\\\").replace('"', '\\"')
        table.append(
            f'  {{"{path_lit}", d{i}, {len(data)}, "{hashlib.sha256(data).hexdigest()}", '
            f"{int(st.st_mtime)}, {int(st.st_ctime)}}},"
        )
    if table:
        lines.append("const Entry kEntries[] = {")
        lines.extend(table)
        lines.append("};")
        lines.append("}  // namespace")
        lines.append("std::span<const Entry> entries() { return kEntries; }")
    else:
        lines.append("}  // namespace")
        lines.append("std::span<const Entry> entries() { return {}; }")
    lines.append("}  // namespace zelvora_server::web_assets")
    text = "\n".join(lines) + "\n"

    try:
        with open(out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
