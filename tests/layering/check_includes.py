#!/usr/bin/env python3
"""Holds the layering of docs/architecture.md ("Who may include whom"): reads
every #include line of src/ and tools/, quoted and angle-bracket alike,
resolves it the way the build does and fails on each one the including
folder or file may not take, and on every source file no rule covers.

Usage: check_includes.py SOURCE_DIR [--expect FILE]

SOURCE_DIR is the tree to read (the project, or a fixture laid out like it).
With --expect, the run succeeds only when it finds exactly the offending
lines FILE lists, one a line as printed: that is how a fixture shows the
check can fail. An angle-bracket name that is no file of the tree is a
system header and is not judged."""

import argparse
import re
import sys
from pathlib import Path

# Who may include whom: the table of docs/architecture.md. A key is a folder
# (ending in "/") or one file; an entry is a folder prefix (ending in "/") or
# one exact file, both relative to the source tree. A file may include what
# every key that covers it allows; a file key only adds to its folder's.
ALLOWED = {
    # The exported edge: the commands' C++ functions, the port's open and
    # close, the failure record, each call through ExportedCall.
    "src/api/": (
        "include/",
        "src/api/",
        "src/commands/commands.h",
        "src/diagnostics/exported_call.h",
        "src/diagnostics/failure.h",
        "src/port/port.h",
    ),
    "src/commands/": (
        "include/",
        "src/protocol/",
        "src/diagnostics/failure.h",
        "src/diagnostics/trace.h",
        "src/port/port.h",
        "src/commands/",
    ),
    "src/protocol/": (
        "include/",
        "src/protocol/",
        "src/diagnostics/",
        "src/port/port.h",
        "src/port/platform.h",
    ),
    "src/diagnostics/": (
        "include/",
        "src/diagnostics/",
        "src/port/platform.h",
    ),
    "src/port/": (
        "include/",
        "src/port/",
        "src/diagnostics/failure.h",
        "src/diagnostics/trace.h",
    ),
    # What only the project's tools need: the image fetch (through the same
    # edge as the exported image functions) and, for the simulator alone,
    # the codec.
    "src/tool_support/": (
        "include/",
        "src/tool_support/",
        "src/commands/image.h",
        "src/diagnostics/exported_call.h",
        "src/protocol/command_codes.h",
        "src/protocol/crc.h",
        "src/protocol/frame.h",
        "src/protocol/groups.h",
    ),
    # The simulator's serial line is set up by the converter's line code.
    "src/tool_support/serial_line.cpp": ("src/port/posix/line_speed.h",),
    # The shared library's one translation unit.
    "src/shared_library.cpp": (),
    # The platforms' CRC table files take the table's entries (constant
    # expressions, no code) from the protocol.
    "src/port/portable/crc_table_constant.cpp": ("src/protocol/crc.h",),
    "src/port/win32/crc_table.cpp": ("src/protocol/crc.h",),
    # What both tools share includes nothing of the library.
    "tools/common/": ("tools/common/",),
    # The host tool: the exported functions, the narrow tool header, and the
    # simulated bus it serves in-process.
    "tools/host/": (
        "include/",
        "tools/host/",
        "tools/common/",
        "src/tool_support/tool_support.h",
        "tools/sim/in_process_bus.h",
    ),
    # The MQTT gateway: the public interface, the in-process bus of
    # --simulate, and from the host tool only the one measurement record,
    # the result renderers and the 7-bit grey scale
    # (built as qx318_tool_records).
    "tools/mqtt/": (
        "include/",
        "tools/mqtt/",
        "tools/common/",
        "tools/sim/in_process_bus.h",
        "tools/host/measurement_record.h",
        "tools/host/results.h",
        "tools/host/image_file.h",
    ),
    # The simulator: the codec through its own header, and the fields the
    # replay reads from the trace.
    "tools/sim/": (
        "include/",
        "tools/sim/",
        "tools/common/",
        "src/tool_support/sim_support/sim_support.h",
        "src/diagnostics/trace_fields.h",
    ),
}

# Every source file of these trees must be covered by a key above: a new
# folder or file gets its rule when it is made.
GOVERNED_TREES = ("src/", "tools/")

# Where an include is looked for (a quoted one after the including file's
# own folder), in order: the include directories the build gives each tree
# (src/CMakeLists.txt puts src/ on the path of every target below it and
# qx318_codec brings include/; tools/CMakeLists.txt gives tools/,
# qx318_tool_support brings src/tool_support/ and qx318_sim_support, to the
# simulator alone, src/tool_support/sim_support/).
SEARCH_PATHS = {
    "src/": ("src/", "include/"),
    "tools/": ("tools/", "src/tool_support/", "src/tool_support/sim_support/", "include/"),
}

SOURCE_SUFFIXES = {".h", ".hpp", ".inc", ".c", ".cc", ".cpp", ".cxx"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')


def checked_folders():
    """The folders the table governs."""
    return sorted(key for key in ALLOWED if key.endswith("/"))


def governing_folder(path):
    """The most specific folder key that covers path; None when none does."""
    return max((key for key in checked_folders() if path.startswith(key)), key=len, default=None)


def is_covered(path):
    return any(path == key or (key.endswith("/") and path.startswith(key)) for key in ALLOWED)


def allowed_for(path):
    """Every entry a file at path may include."""
    entries = []
    for key, allowed in ALLOWED.items():
        if path == key or (key.endswith("/") and path.startswith(key)):
            entries.extend(allowed)
    return entries


def may_include(path, target):
    return any(target == entry or (entry.endswith("/") and target.startswith(entry))
               for entry in allowed_for(path))


def resolve(root, including, name, quoted):
    """The included file relative to root, looked for as the compiler does:
    a quoted name beside the including file first, then any along the tree's
    search paths. None when no such file exists (for an angle-bracket name,
    a system header)."""
    tree = next(key for key in SEARCH_PATHS if including.startswith(key))
    folders = [*([str(Path(including).parent) + "/"] if quoted else []), *SEARCH_PATHS[tree]]
    for folder in folders:
        candidate = (root / folder / name).resolve()
        if candidate.is_file():
            try:
                return candidate.relative_to(root).as_posix()
            except ValueError:
                return None  # outside the tree: nothing the table names
    return None


def includes(file):
    """(line number, included name, quoted) for every include of file."""
    for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), start=1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(2), match.group(1) == '"'


def uncovered_files(root):
    """Every source file of the governed trees that no rule covers."""
    offences = []
    for tree in GOVERNED_TREES:
        if not (root / tree).is_dir():
            continue
        for file in source_files(root, tree):
            path = file.relative_to(root).as_posix()
            if not is_covered(path):
                offences.append(f"{path}: no rule of the table covers it")
    return offences


def source_files(root, folder):
    if not (root / folder).is_dir():
        return []
    return sorted(file for file in (root / folder).rglob("*")
                  if file.is_file() and file.suffix in SOURCE_SUFFIXES)


def offending_lines(root):
    """The printed form of every include the table forbids, and of every
    include that names no file, which the table cannot judge."""
    offences = uncovered_files(root)
    files_seen = False
    for folder in checked_folders():
        files = source_files(root, folder)
        files_seen = files_seen or bool(files)
        for file in files:
            path = file.relative_to(root).as_posix()
            if governing_folder(path) != folder:
                continue  # a deeper folder's key judges it
            for number, name, quoted in includes(file):
                target = resolve(root, path, name, quoted)
                if target is None:
                    if quoted:
                        offences.append(f"{path}:{number}: includes {name}, "
                                        "which names no file of the tree")
                    continue  # a system header
                elif not may_include(path, target):
                    offences.append(f"{path}:{number}: includes {target}, "
                                    f"which {folder} may not")
    if not files_seen:
        offences.append("no source file found: nothing checked")
    return offences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source_dir", type=Path)
    parser.add_argument("--expect", type=Path,
                        help="the offending lines the tree must show, exactly")
    args = parser.parse_args()
    root = args.source_dir.resolve()
    offences = offending_lines(root)
    for offence in offences:
        print(offence)

    if args.expect is None:
        if offences:
            print(f"{len(offences)} include(s) break the layering of docs/architecture.md")
            return 1
        return 0

    expected = [line for line in args.expect.read_text(encoding="utf-8").splitlines() if line]
    if not expected:
        print(f"{args.expect}: lists no offending line: it would prove nothing")
        return 1
    missed = [line for line in expected if line not in offences]
    unexpected = [line for line in offences if line not in expected]
    for line in missed:
        print(f"not found: {line}")
    for line in unexpected:
        print(f"not expected: {line}")
    return 1 if missed or unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
