#!/usr/bin/env python3
"""Computes PSP NIDs and checks configs/nids.csv.

A PSP library function's NID is the first four bytes of the SHA-1 digest of
its name, read as a little-endian 32-bit number. A name made of its module, an
underscore and eight hexadecimal digits (scePower_EBD177D6) stands for a
function whose real name is unknown; its NID is those digits. A few functions
are exported under a NID the PSP assigned instead: their rows end in
",assigned", and the check holds that such a NID is not the name's hash.

    nid_tool.py nid NAME...          print the NID of each name
    nid_tool.py rows [FILE]          turn "module,name" lines (FILE or standard
                                     input) into "module,NID,name" rows
    nid_tool.py check [CSV]          check the table (default configs/nids.csv)
                                     and print its rows per module
"""

import hashlib
import re
import sys
from collections import OrderedDict
from pathlib import Path

DEFAULT_CSV = Path(__file__).resolve().parent.parent / "configs" / "nids.csv"

MODULE = re.compile(r"[A-Za-z0-9_]+")
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NID = re.compile(r"0x[0-9A-F]{8}")


def name_nid(name: str) -> int:
    return int.from_bytes(hashlib.sha1(name.encode("ascii")).digest()[:4], "little")


def expected_nid(module: str, name: str) -> int:
    unnamed = re.fullmatch(re.escape(module) + r"_([0-9A-Fa-f]{8})", name)
    if unnamed:
        return int(unnamed.group(1), 16)
    return name_nid(name)


def hex32(value: int) -> str:
    return "0x%08X" % value


def command_nid(names):
    for name in names:
        print(hex32(name_nid(name)), name)
    return 0


def command_rows(path):
    lines = Path(path).read_text().splitlines() if path else sys.stdin.read().splitlines()
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(",")]
        if len(parts) != 2 or not MODULE.fullmatch(parts[0]) or not NAME.fullmatch(parts[1]):
            print(f"line {number}: expected module,name: {line}", file=sys.stderr)
            return 1
        module, name = parts
        print(f"{module},{hex32(expected_nid(module, name))},{name}")
    return 0


def command_check(path):
    path = Path(path) if path else DEFAULT_CSV
    problems = []
    per_module = OrderedDict()
    seen_nids = {}
    seen_names = {}
    for number, raw in enumerate(path.read_bytes().decode("ascii").split("\n"), 1):
        line = raw[:-1] if raw.endswith("\r") else raw
        if not line or line.startswith("#"):
            continue
        where = f"{path}:{number}"
        parts = line.split(",")
        assigned = len(parts) == 4 and parts[3] == "assigned"
        if len(parts) != 3 and not assigned:
            problems.append(f"{where}: expected module,NID,name or module,NID,name,assigned")
            continue
        module, nid_text, name = parts[:3]
        if not MODULE.fullmatch(module) or not NID.fullmatch(nid_text) or not NAME.fullmatch(name):
            problems.append(f"{where}: malformed row {line!r}")
            continue
        nid = int(nid_text, 16)
        want = expected_nid(module, name)
        if assigned and nid == want:
            problems.append(f"{where}: {module}::{name} is marked assigned, but {nid_text} is its name's NID")
        elif not assigned and nid != want:
            problems.append(f"{where}: {module}::{name} has {nid_text}, its name gives {hex32(want)}")
        if (module, nid) in seen_nids:
            problems.append(f"{where}: {module} {nid_text} repeats line {seen_nids[(module, nid)]}")
        if (module, name) in seen_names:
            problems.append(f"{where}: {module}::{name} repeats line {seen_names[(module, name)]}")
        seen_nids.setdefault((module, nid), number)
        seen_names.setdefault((module, name), number)
        per_module[module] = per_module.get(module, 0) + 1
    for module, count in per_module.items():
        print(f"{module} {count}")
    print(f"{sum(per_module.values())} rows in {len(per_module)} modules")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) < 2 or argv[1] not in ("nid", "rows", "check"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if argv[1] == "nid":
        return command_nid(argv[2:])
    if argv[1] == "rows":
        return command_rows(argv[2] if len(argv) > 2 else None)
    return command_check(argv[2] if len(argv) > 2 else None)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
