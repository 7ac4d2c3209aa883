#!/usr/bin/env python3
"""Checks that a DLL and the PDB beside it belong together and that the PDB
is of use to a debugger:

- the DLL's debug directory holds a CodeView (RSDS) record naming the PDB by
  its file name alone, with the GUID and age the PDB itself carries;
- every function of the export list is a public symbol and a procedure of
  the PDB, at the address the DLL's export table gives;
- the line table maps each of those procedures' first instruction to a
  source file and line.

Usage: check_pdb.py --dll QX318_RS485.dll --pdb QX318_RS485.pdb
                    --exports QX318_RS485.def [--pdbutil P] [--readobj R]
Prints one line per export (name, source file, line) and exits 0, or prints
what is wrong and exits 1."""

import argparse
import re
import shutil
import subprocess
import sys
import uuid
from dataclasses import dataclass
from pathlib import Path


class Mismatch(Exception):
    """The DLL and the PDB do not agree, or the PDB lacks what it must hold."""


@dataclass(frozen=True)
class Procedure:
    segment: int
    offset: int
    size: int


@dataclass(frozen=True)
class LineBlock:
    source: str
    segment: int
    start: int
    end: int
    first_line: int


def llvm_tool(name):
    """Debian installs LLVM's tools as name-<version> and, from the llvm
    package, as plain name; either serves."""
    found = shutil.which(name)
    if found:
        return found
    for folder in sorted(Path("/usr/lib").glob("llvm-*/bin"), reverse=True):
        if (folder / name).exists():
            return str(folder / name)
    raise SystemExit(f"{name} not found (Debian package llvm)")


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise Mismatch(f"{' '.join(command)} failed: {result.stderr.strip()}")
    return result.stdout


def export_names(def_file):
    """The names after EXPORTS, without ordinals, flags or comments."""
    names, in_exports = [], False
    for raw in Path(def_file).read_text(encoding="utf-8").splitlines():
        line = raw.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper().startswith("EXPORTS"):
            in_exports = True
            continue
        if in_exports:
            names.append(line.split()[0].split("@")[0])
    return names


def codeview_record(readobj, dll):
    """(GUID, age, file name) of the DLL's CodeView debug directory entry."""
    dump = run([readobj, "--coff-debug-directory", str(dll)])
    match = re.search(r"PDBGUID: \(([0-9A-F ]+)\)\s+PDBAge: (\d+)\s+PDBFileName: (\S*)", dump)
    if not match:
        raise Mismatch(f"{dll}: no CodeView record in the debug directory")
    raw = bytes.fromhex(match.group(1).replace(" ", ""))
    return uuid.UUID(bytes_le=raw), int(match.group(2)), match.group(3)


def pdb_identity(pdbutil, pdb):
    """(GUID, age) from the PDB's info stream."""
    dump = run([pdbutil, "dump", "-summary", str(pdb)])
    guid = re.search(r"GUID: \{([0-9A-Fa-f-]+)\}", dump)
    age = re.search(r"^\s*Age: (\d+)", dump, re.MULTILINE)
    if not guid or not age:
        raise Mismatch(f"{pdb}: no GUID or age in its summary")
    return uuid.UUID(guid.group(1)), int(age.group(1))


def public_functions(pdbutil, pdb):
    """Names of the public symbols flagged as functions, undecorated: the
    32-bit build's __stdcall publics carry _ and @<argument bytes>."""
    dump = run([pdbutil, "dump", "-publics", str(pdb)])
    names = set()
    for name, flags in re.findall(r"S_PUB32 \[[^\]]*\] `([^`]*)`\s+flags = ([^,]*),", dump):
        if "function" in flags:
            names.add(re.sub(r"^_(.*?)(@\d+)?$", r"\1", name) if name.startswith("_") else name)
    return names


def procedures(pdbutil, pdb):
    """Global procedures by name: where their code starts and how long it is."""
    dump = run([pdbutil, "dump", "-symbols", str(pdb)])
    found = {}
    pattern = (r"S_GPROC32 \[[^\]]*\] `([^`]*)`\s+parent = \d+, end = \d+, "
               r"addr = (\d+):(\d+), code size = (\d+)")
    for name, segment, offset, size in re.findall(pattern, dump):
        found.setdefault(name, Procedure(int(segment), int(offset), int(size)))
    return found


def line_blocks(pdbutil, pdb):
    """Every block of the line table with the source file it belongs to."""
    dump = run([pdbutil, "dump", "-l", str(pdb)])
    blocks, source = [], None
    lines = dump.splitlines()
    for index, line in enumerate(lines):
        file_match = re.match(r"^(\S.*) \((?:MD5|SHA1|SHA256|None)", line)
        if line.startswith("Mod "):
            source = None
        elif file_match:
            source = file_match.group(1)
        block = re.match(r"^\s+([0-9A-F]{4}):([0-9A-F]{8})-([0-9A-F]{8}), line/addr entries", line)
        if block and source and index + 1 < len(lines):
            first = re.match(r"^\s+(\d+) ", lines[index + 1])
            if first:
                blocks.append(LineBlock(source, int(block.group(1), 16), int(block.group(2), 16),
                                        int(block.group(3), 16), int(first.group(1))))
    return blocks


def export_rvas(readobj, dll):
    dump = run([readobj, "--coff-exports", str(dll)])
    return {name: int(rva, 16)
            for name, rva in re.findall(r"Name: (\S+)\s+RVA: 0x([0-9A-Fa-f]+)", dump)}


def section_rvas(readobj, dll):
    """Virtual address of each section, by its 1-based number."""
    dump = run([readobj, "--sections", str(dll)])
    rvas = re.findall(r"Number: (\d+)\s+Name: \S+ \([^)]*\)\s+VirtualSize: \S+\s+"
                      r"VirtualAddress: 0x([0-9A-Fa-f]+)", dump)
    return {int(number): int(rva, 16) for number, rva in rvas}


def check_identity(readobj, pdbutil, dll, pdb):
    guid, age, name = codeview_record(readobj, dll)
    pdb_guid, pdb_age = pdb_identity(pdbutil, pdb)
    problems = []
    if name != Path(pdb).name:
        problems.append(f"the DLL names {name!r}, not {Path(pdb).name!r} beside it")
    if guid != pdb_guid:
        problems.append(f"the DLL's record has GUID {guid}, the PDB {pdb_guid}: "
                        "they come from different links")
    if age != pdb_age:
        problems.append(f"the DLL's record has age {age}, the PDB {pdb_age}")
    return problems


def check_exports(readobj, pdbutil, dll, pdb, exports):
    """Problems, and for each export found whole: (name, source, line)."""
    publics = public_functions(pdbutil, pdb)
    procs = procedures(pdbutil, pdb)
    blocks = line_blocks(pdbutil, pdb)
    rvas = export_rvas(readobj, dll)
    sections = section_rvas(readobj, dll)
    problems, located = [], []
    for name in exports:
        if name not in publics:
            problems.append(f"{name}: no public function symbol in the PDB")
        proc = procs.get(name)
        if proc is None:
            problems.append(f"{name}: no procedure symbol in the PDB")
            continue
        address = sections.get(proc.segment, -1) + proc.offset
        exported = rvas.get(name)
        if exported != address:
            where = "nothing" if exported is None else f"RVA {exported:#x}"
            problems.append(f"{name}: the PDB puts it at RVA {address:#x}, the DLL exports {where}")
        block = next((b for b in blocks if b.segment == proc.segment
                      and b.start <= proc.offset < b.end), None)
        if block is None:
            problems.append(f"{name}: no source lines in the PDB")
            continue
        located.append((name, block.source, block.first_line))
    return problems, located


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dll", required=True)
    parser.add_argument("--pdb", required=True)
    parser.add_argument("--exports", required=True, help="the .def export list")
    parser.add_argument("--pdbutil", default=None)
    parser.add_argument("--readobj", default=None)
    args = parser.parse_args(argv)
    pdbutil = args.pdbutil or llvm_tool("llvm-pdbutil")
    readobj = args.readobj or llvm_tool("llvm-readobj")
    exports = export_names(args.exports)
    if not exports:
        print(f"{args.exports}: no exports listed", file=sys.stderr)
        return 1
    try:
        problems = check_identity(readobj, pdbutil, args.dll, args.pdb)
        export_problems, located = check_exports(readobj, pdbutil, args.dll, args.pdb, exports)
    except Mismatch as error:
        print(error, file=sys.stderr)
        return 1
    problems += export_problems
    for name, source, line in located:
        print(f"{name}: {source}:{line}")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"{Path(args.pdb).name}: matches {Path(args.dll).name}, "
          f"{len(located)} exports with lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
