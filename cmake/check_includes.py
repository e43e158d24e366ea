#!/usr/bin/python3
"""Checks every #include of the modules against the module order (cmake/module_order.txt).

usage: check_includes.py SOURCE_ROOT ORDER_TABLE [--stamp FILE]

Each include of each source and header is resolved as the compiler resolves it: a quoted one
relative to the including file's folder first, then from the source root (every include folder of
the build is a folder of links into the source tree, so the root reaches all that they reach);
an angled one from the source root alone. The path is made real (".." and links), the file's
folder is its module, and the table says whether the including folder may use it. Includes that
reach no file of the tree (the system's and the libraries' headers) are the compiler's business.

Prints one line per include against the order (file, line, the include, where it leads and the
rule it breaks) and exits with 1; on success writes the stamp file, if one is named, for the build.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc", ".hh", ".ipp", ".inc")
# Test folders stand above every module: their files are not checked, and no module may include them.
TEST_FOLDERS = ("tests", "testing")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
GROUP_NAME = re.compile(r"[A-Z][A-Z0-9_]*")
GROUP = re.compile(r"^([A-Z][A-Z0-9_]*)\s*=\s*(.*)$")
RULE = re.compile(r"^([a-z0-9_./]+)\s*:\s*(.*)$")
EXCEPTION = re.compile(r"^except\s+(\S+)\s*->\s*(\S+)$")


class Table:
    def __init__(self, path):
        self.path = path
        self.allowed = {}  # folder -> set of folders it may include
        self.line_of = {}  # folder -> line of its rule
        self.exceptions = {}  # (file, included file) -> line
        groups = {}
        errors = []
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                m = GROUP.match(line)
                if m:
                    groups[m.group(1)] = self._expand(m.group(2).split(), groups, f"{path}:{number}", errors)
                    continue
                m = EXCEPTION.match(line)
                if m:
                    self.exceptions[(m.group(1), m.group(2))] = number
                    continue
                m = RULE.match(line)
                if m:
                    folder = m.group(1)
                    if folder in self.allowed:
                        errors.append(f"{path}:{number}: {folder} has a rule already (line {self.line_of[folder]})")
                    self.allowed[folder] = self._expand(m.group(2).split(), groups, f"{path}:{number}", errors)
                    self.line_of[folder] = number
                    continue
                errors.append(f"{path}:{number}: not a group, a rule or an exception: {line}")
        for folder, uses in self.allowed.items():
            for used in sorted(uses - set(self.allowed)):
                errors.append(f"{path}:{self.line_of[folder]}: {folder} may include {used}, which has no rule")
            uses.discard(folder)
        cycle = self._cycle()
        if cycle:
            errors.append(f"{path}:{self.line_of[cycle[0]]}: the order runs in a circle: {' -> '.join(cycle)}")
        if errors:
            raise SystemExit("\n".join(errors))

    def _cycle(self):
        """A list of folders each of which may include the next, back to the first; or None."""
        state = {}  # folder -> "open" while its uses are walked, "done" after

        def walk(folder, trail):
            state[folder] = "open"
            for used in sorted(self.allowed.get(folder, ())):
                if state.get(used) == "open":
                    return trail[trail.index(used):] + [used]
                if used not in state:
                    found = walk(used, trail + [used])
                    if found:
                        return found
            state[folder] = "done"
            return None

        for folder in sorted(self.allowed):
            if folder not in state:
                found = walk(folder, [folder])
                if found:
                    return found
        return None

    @staticmethod
    def _expand(words, groups, where, errors):
        out = set()
        for w in words:
            if GROUP_NAME.fullmatch(w):
                if w not in groups:
                    errors.append(f"{where}: no group {w} above this line")
                out |= groups.get(w, set())
            else:
                out.add(w)
        return out


def sources(root, table):
    """The checked files (relative to root), and the folders holding sources but no rule."""
    files, unknown = [], []
    tops = sorted({folder.split("/", 1)[0] for folder in table.allowed})
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in TEST_FOLDERS and not d.startswith("."))
            folder = os.path.relpath(dirpath, root)
            found = sorted(f for f in filenames if f.endswith(SOURCE_SUFFIXES))
            if not found:
                continue
            if folder not in table.allowed:
                unknown.append(folder)
                continue
            files += [os.path.join(folder, f) for f in found]
    return files, unknown


def resolve(root, including, kind, name):
    """The real path of the file an include names, or None when it names no file of the tree."""
    bases = [os.path.dirname(os.path.join(root, including))] if kind == '"' else []
    for base in bases + [root]:
        candidate = os.path.join(base, name)
        if os.path.isfile(candidate):
            real = os.path.realpath(candidate)
            return real if real.startswith(root + os.sep) else None
    return None


def main(argv):
    args = argv[1:]
    stamp = None
    if "--stamp" in args:
        i = args.index("--stamp")
        stamp = args[i + 1]
        del args[i : i + 2]
    if len(args) != 2:
        raise SystemExit(__doc__)
    root = os.path.realpath(args[0])
    table = Table(os.path.realpath(args[1]))
    table_name = os.path.relpath(table.path, root) if table.path.startswith(root + os.sep) else table.path

    files, unknown = sources(root, table)
    problems = [f"{folder}: holds sources but has no rule in {table_name}" for folder in unknown]
    used = set()
    for path in files:
        folder = os.path.dirname(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, name = m.group(1), m.group(2)
                real = resolve(root, path, kind, name)
                if real is None:
                    continue
                target = os.path.relpath(real, root)
                target_folder = os.path.dirname(target)
                if target_folder == folder or target_folder in table.allowed[folder]:
                    continue
                if (path, target) in table.exceptions:
                    used.add((path, target))
                    continue
                written = f"#include {kind}{name}{'>' if kind == '<' else kind}"
                if target_folder in table.allowed:
                    why = f"{folder} may not include {target_folder} ({table_name}:{table.line_of[folder]})"
                else:
                    why = f"{target_folder} is no module that {folder} may include ({table_name})"
                problems.append(f"{path}:{number}: {written} is {target}: {why}")
    for (path, target), number in sorted(table.exceptions.items(), key=lambda e: e[1]):
        if (path, target) not in used:
            problems.append(f"{table_name}:{number}: the exception {path} -> {target} is no longer needed: remove it")

    if problems:
        print("\n".join(problems), file=sys.stderr)
        print(f"{len(problems)} problem(s) with the module order of {table_name}", file=sys.stderr)
        return 1
    if stamp:
        with open(stamp, "w") as f:
            f.write(f"{len(files)} files checked\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
