#!/usr/bin/env python3
"""Checks the NuGet package that scripts/windows-sdk.sh packs beside the
Windows download:

- its listing: exactly the entries a NuGet client and a user are promised;
- the native DLLs: each one's machine type in its runtime's folder and, with
  --zip, the same bytes as the download's DLL of that architecture;
- the manifest: it parses and names the id, the version, the licence file
  and the readme, both of which the package holds; the relationship points
  at it; a content type covers every extension;
- the assembly: a .NET assembly named as the package, its XML documentation
  for the same assembly and documenting the calls;
- the licence and the README (which DLL an AnyCPU program with "Prefer
  32-bit" needs among what it says);
- with --library-dir and --qx318-sim: a C# program compiled with mcs against
  the packaged assembly alone, run with Mono against the Linux library and a
  simulated device (qx318-sim, and the port "simulate:7" inside the
  process), reads the release, the hello answer and a parameter,
  each the same as a C caller reads from the same simulated bus, and the
  values the simulator was started with; the assembly has the package's
  version.

Usage: check_nuget_package.py NUPKG VERSION [--zip ZIP]
                              [--library-dir DIR --qx318-sim SIM]"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
WITH_SIM = SOURCE / "tests" / "windows" / "with_qx318_sim.py"
CONSUMER = SOURCE / "tests" / "windows" / "nuget_consumer.cs"
C_REFERENCE = SOURCE / "tests" / "windows" / "nuget_c_reference.c"

PACKAGE_ID = "QX318.RS485"
TARGET_FOLDER = "net45"
ASSEMBLY = f"lib/{TARGET_FOLDER}/{PACKAGE_ID}.dll"
DOCS = f"lib/{TARGET_FOLDER}/{PACKAGE_ID}.xml"
NATIVE = {"x86": "runtimes/win-x86/native/QX318_RS485.dll",
          "x64": "runtimes/win-x64/native/QX318_RS485.dll"}
MACHINE = {"x86": 0x14C, "x64": 0x8664}
# A managed assembly built for any processor carries the x86 machine type.
ANY_CPU_MACHINE = 0x14C
CLR_DIRECTORY = 14
EXPECTED = {f"{PACKAGE_ID}.nuspec", "[Content_Types].xml", "_rels/.rels", ASSEMBLY, DOCS,
            "LICENSE.txt", "README.md", *NATIVE.values()}
MANIFEST_RELATIONSHIP = "http://schemas.microsoft.com/packaging/2010/07/manifest"

# The simulated device: an address other than the default and a bus shape
# other than the simulator's defaults, so that the hello answer shows each
# one came through; parameter 9 starts from a flash value that differs from
# the factory's.
ADDRESS, ROWS, ROW_LENGTH, PAIRS = 7, 5, 11, 4
PARAMETER, GROUPS, FLASH_VALUE = 9, 2, 4321
FLASH_STATE = """{
  "format": "qx318-sim-state",
  "version": 1,
  "devices": [
    {"address": %d, "angle": 0, "parameters": {"%d": {"groups": %d, "value": %d}}}
  ]
}
""" % (ADDRESS, PARAMETER, GROUPS, FLASH_VALUE)
RUN_TIMEOUT_SECONDS = 60
MCS = os.environ.get("QX318_MCS", "mcs")
MONO = os.environ.get("QX318_MONO", "mono")

failures = []


def fail(text):
    failures.append(text)


def local_name(element):
    return element.tag.rsplit("}", 1)[-1]


def child(element, name):
    """The first child of element called name, whatever its namespace."""
    return next((item for item in element if local_name(item) == name), None)


def extension(name):
    """What a content type's Extension attribute matches: _rels/.rels has
    the extension rels."""
    base = name.rsplit("/", 1)[-1]
    return base.rsplit(".", 1)[1].lower() if "." in base else ""


def pe_header(data):
    """(machine, CLR directory's address) of a PE file, or None."""
    try:
        if data[:2] != b"MZ":
            return None
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            return None
        (machine,) = struct.unpack_from("<H", data, pe + 4)
        optional = pe + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        directories = optional + (96 if magic == 0x10B else 112)
        (clr,) = struct.unpack_from("<I", data, directories + CLR_DIRECTORY * 8)
    except struct.error:  # cut short inside its headers
        return None
    return machine, clr


def check_native(package, zip_path, version):
    top = f"QX318_RS485-{version}-windows"
    download = zipfile.ZipFile(zip_path) if zip_path else None
    for arch, name in NATIVE.items():
        data = package.read(name)
        header = pe_header(data)
        if header is None or header[0] != MACHINE[arch]:
            fail(f"{name}: machine {header and hex(header[0])}, expected {MACHINE[arch]:#x}")
        elif header[1] != 0:
            fail(f"{name}: a .NET assembly, not the native DLL")
        if download and data != download.read(f"{top}/{arch}/QX318_RS485.dll"):
            fail(f"{name} is not the download's {arch} DLL")


def check_manifest(package, names, version):
    manifest = ElementTree.fromstring(package.read(f"{PACKAGE_ID}.nuspec"))
    metadata = child(manifest, "metadata")
    if metadata is None:
        fail("nuspec: no metadata")
        return
    def text(name):
        item = child(metadata, name)
        return None if item is None else (item.text or "").strip()
    if text("id") != PACKAGE_ID:
        fail(f"nuspec: id {text('id')!r}")
    if text("version") != version:
        fail(f"nuspec: version {text('version')!r}, expected {version!r}")
    for name in ("authors", "description"):
        if not text(name):
            fail(f"nuspec: no {name}")
    licence = child(metadata, "license")
    if licence is None or licence.get("type") != "file" or text("license") not in names:
        fail("nuspec: no licence file that the package holds")
    if text("readme") not in names:
        fail(f"nuspec: readme {text('readme')!r} is not in the package")
    if child(metadata, "repository") is not None:
        fail("nuspec: names a repository")
    rels = ElementTree.fromstring(package.read("_rels/.rels"))
    targets = [item.get("Target") for item in rels if item.get("Type") == MANIFEST_RELATIONSHIP]
    if targets != [f"/{PACKAGE_ID}.nuspec"]:
        fail(f"_rels/.rels: manifest relationship to {targets}")


def check_content_types(package, names):
    types = ElementTree.fromstring(package.read("[Content_Types].xml"))
    defaults = {item.get("Extension", "").lower() for item in types
                if local_name(item) == "Default" and item.get("ContentType")}
    overrides = {item.get("PartName") for item in types if local_name(item) == "Override"}
    uncovered = sorted(name for name in names if name != "[Content_Types].xml" and
                       extension(name) not in defaults and
                       f"/{name}" not in overrides)
    if uncovered:
        fail(f"[Content_Types].xml: no content type for {uncovered}")


def check_assembly(package):
    header = pe_header(package.read(ASSEMBLY))
    if header is None or header[1] == 0 or header[0] != ANY_CPU_MACHINE:
        fail(f"{ASSEMBLY}: not a managed assembly for any processor")
    docs = ElementTree.fromstring(package.read(DOCS))
    name = docs.findtext("assembly/name")
    if name != PACKAGE_ID:
        fail(f"{DOCS}: documents assembly {name!r}")
    members = {item.get("name", "") for item in docs.iter("member")
               if (item.findtext("summary") or "").strip()}
    for member in ("T:Qx318Rs485.Qx318", "T:Qx318Rs485.HelloAnswer",
                   "F:Qx318Rs485.Qx318Failure.NoAnswer"):
        if member not in members:
            fail(f"{DOCS}: no summary for {member}")
    if not any(member.startswith("M:Qx318Rs485.Qx318.QX318_HelloCmd(") for member in members):
        fail(f"{DOCS}: no summary for QX318_HelloCmd")


def check_texts(package):
    licence = package.read("LICENSE.txt").replace(b"\r\n", b"\n")
    if licence != (SOURCE / "LICENSE").read_bytes():
        fail("LICENSE.txt is not the project's licence")
    readme = " ".join(package.read("README.md").decode("utf-8").split())
    # An AnyCPU program with "Prefer 32-bit" runs 32-bit: the x64 DLL
    # would fail to load (BadImageFormatException).
    prefer_32_bit = re.search(r'"Prefer 32-bit"[^.]*?\b(x86|x64) DLL', readme)
    if not prefer_32_bit or prefer_32_bit.group(1) != "x86":
        fail('README.md: an AnyCPU program with "Prefer 32-bit" must be sent to the x86 DLL')


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT_SECONDS,
                          stdin=subprocess.DEVNULL, **options)


def on_simulated_bus(sim, folder, command, environment=None):
    """command, given the bus's port, the address, the parameter and its
    groups, against one qx318-sim started from FLASH_STATE."""
    link = os.path.join(folder, "bus")
    state = os.path.join(folder, "flash.json")
    Path(state).write_text(FLASH_STATE, encoding="utf-8")
    harness = [sys.executable, str(WITH_SIM), "--link", link, "--qx318-sim", sim,
               "--state", state, f"--sim-option=--address={ADDRESS}",
               f"--sim-option=--rows={ROWS}", f"--sim-option=--row-length={ROW_LENGTH}",
               f"--sim-option=--pairs={PAIRS}", "--"]
    return run(harness + command + [link, str(ADDRESS), str(PARAMETER), str(GROUPS)],
               env=environment)


def built(command, what):
    result = run(command)
    if result.returncode != 0:
        fail(f"{what} did not build: {result.stdout}{result.stderr}")
    return result.returncode == 0


def check_run(package, version, library_dir, sim):
    """The packaged assembly used as a NuGet user uses it, against the C
    caller's view of the same simulated device."""
    with tempfile.TemporaryDirectory(prefix="qx318-nuget-") as folder:
        program = Path(folder) / "program"
        program.mkdir()
        (program / f"{PACKAGE_ID}.dll").write_bytes(package.read(ASSEMBLY))
        consumer = program / "nuget_consumer.exe"
        reference = Path(folder) / "nuget_c_reference"
        if not built([MCS, "-nologo", "-warnaserror+", f"-r:{program / (PACKAGE_ID + '.dll')}",
                      f"-out:{consumer}", str(CONSUMER)], "the C# program") or \
           not built([os.environ.get("CC", "cc"), "-std=c11", "-Wall", "-Werror",
                      f"-I{SOURCE / 'include'}", "-o", str(reference), str(C_REFERENCE),
                      f"-L{library_dir}", "-lQX318_RS485", f"-Wl,-rpath,{library_dir}"],
                     "the C reference"):
            return
        # Mono reads "QX318_RS485.dll" as libQX318_RS485.so and asks the
        # dynamic loader, which looks in LD_LIBRARY_PATH.
        environment = dict(os.environ, LD_LIBRARY_PATH=str(library_dir))
        csharp = on_simulated_bus(sim, folder, [MONO, str(consumer)], environment)
        c = on_simulated_bus(sim, folder, [str(reference)])
        # The same calls on the port "simulate:ADDRESS": a bus inside each
        # process, from the simulator library beside the library.
        inside = ["simulate:%d" % ADDRESS, str(ADDRESS), str(PARAMETER), str(GROUPS)]
        csharp_inside = run([MONO, str(consumer)] + inside, env=environment)
        c_inside = run([str(reference)] + inside)
    for who, result in (("C# program on simulate:", csharp_inside),
                        ("C reference on simulate:", c_inside)):
        if result.returncode != 0:
            fail(f"the {who} failed (status {result.returncode}): {result.stdout}{result.stderr}")
    if csharp_inside.stdout.splitlines()[1:] != c_inside.stdout.splitlines():
        fail(f"on simulate: the C# program read {csharp_inside.stdout.splitlines()[1:]}, "
             f"the C reference {c_inside.stdout.splitlines()}")
    for who, result in (("C# program", csharp), ("C reference", c)):
        if result.returncode != 0:
            fail(f"the {who} failed (status {result.returncode}): {result.stdout}{result.stderr}")
            return
    lines = csharp.stdout.splitlines()
    if lines[1:] != c.stdout.splitlines():
        fail(f"the C# program read {lines[1:]}, the C reference {c.stdout.splitlines()}")
    expected = [rf"assembly {re.escape(version)}", rf"library {re.escape(version)}",
                rf"hello \d+ \d+ \d+ {ROWS} {ROW_LENGTH} {PAIRS} {ADDRESS}",
                rf"parameter 0x{(GROUPS << 8) | PARAMETER:04x} {FLASH_VALUE}"]
    if len(lines) != len(expected) or not all(
            re.fullmatch(pattern, line) for pattern, line in zip(expected, lines)):
        fail(f"the C# program read {lines}, expected lines matching {expected}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("nupkg", type=Path)
    parser.add_argument("version")
    parser.add_argument("--zip", type=Path, help="the Windows download the DLLs must match")
    parser.add_argument("--library-dir", type=Path,
                        help="folder of a Linux build's libQX318_RS485.so")
    parser.add_argument("--qx318-sim", help="qx318-sim of a Linux build")
    args = parser.parse_args()
    if (args.library_dir is None) != (args.qx318_sim is None):
        parser.error("--library-dir and --qx318-sim go together")
    with zipfile.ZipFile(args.nupkg) as package:
        names = set(package.namelist())
        if names != EXPECTED:
            fail(f"listing differs: missing {sorted(EXPECTED - names)}, "
                 f"unexpected {sorted(names - EXPECTED)}")
        else:
            check_native(package, args.zip, args.version)
            check_manifest(package, names, args.version)
            check_content_types(package, names)
            check_assembly(package)
            check_texts(package)
            if args.library_dir:
                check_run(package, args.version, args.library_dir.resolve(), args.qx318_sim)
    if failures:
        sys.exit(f"{args.nupkg}:\n  " + "\n  ".join(failures))
    ran = ", and its assembly ran against the simulated device" if args.library_dir else ""
    print(f"{args.nupkg}: listing, DLLs, manifest, assembly and texts check out{ran}")


if __name__ == "__main__":
    main()
