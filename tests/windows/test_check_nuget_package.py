"""scripts/pack-nuget.py and tests/windows/check_nuget_package.py without
the Windows build: a package packed from stand-in DLLs (PE headers of each
architecture) and the declarations compiled here passes the check, its
assembly run against the Linux library and qx318-sim; each fault a package
could have makes the check fail and say what is wrong.

Environment: QX318_LIBRARY_DIR (folder of libQX318_RS485.so), QX318_SIM
(qx318-sim), QX318_MCS (mcs; default: mcs)."""

import datetime
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
PACK = SOURCE / "scripts" / "pack-nuget.py"
CHECK = SOURCE / "tests" / "windows" / "check_nuget_package.py"
DECLARATIONS = SOURCE / "examples" / "csharp" / "Qx318.cs"
VERSION = "1.0.0.1"
PACKAGE = "QX318.RS485"
ASSEMBLY = f"lib/net45/{PACKAGE}.dll"
NATIVE = {"x86": "runtimes/win-x86/native/QX318_RS485.dll",
          "x64": "runtimes/win-x64/native/QX318_RS485.dll"}
MCS = os.environ.get("QX318_MCS", "mcs")
LIBRARY_DIR = os.environ.get("QX318_LIBRARY_DIR", "")
SIMULATOR = os.environ.get("QX318_SIM", "")
TIMEOUT_SECONDS = 120


def stand_in_dll(machine, optional_magic):
    """The headers of a PE file of one architecture, nothing behind them."""
    data = bytearray(512)
    data[:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x84, machine)
    struct.pack_into("<H", data, 0x80 + 24, optional_magic)
    return bytes(data)


def pack(folder, declarations, version=VERSION):
    """A package of stand-in DLLs and the declarations in declarations."""
    folder.mkdir(exist_ok=True)
    source = folder / "Qx318.cs"
    source.write_text(declarations, encoding="utf-8")
    x86, x64 = folder / "x86.dll", folder / "x64.dll"
    x86.write_bytes(stand_in_dll(0x14C, 0x10B))
    x64.write_bytes(stand_in_dll(0x8664, 0x20B))
    licence = folder / "LICENSE.txt"
    licence.write_bytes((SOURCE / "LICENSE").read_bytes().replace(b"\n", b"\r\n"))
    package = folder / f"{PACKAGE}.{version}.nupkg"
    subprocess.run([sys.executable, str(PACK), "--version", version, "--x86", str(x86),
                    "--x64", str(x64), "--declarations", str(source), "--mcs", MCS,
                    "--licence", str(licence),
                    "--readme", str(SOURCE / "packaging" / "nuget" / "README.md"), str(package)],
                   check=True, capture_output=True, timeout=TIMEOUT_SECONDS)
    return package.read_bytes()


def rewritten(package, change):
    """The package with change applied to its {name: bytes}."""
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        entries = {name: archive.read(name) for name in archive.namelist()}
    change(entries)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return out.getvalue()


def replaced(name, old, new):
    def change(entries):
        if old not in entries[name]:
            raise AssertionError(f"{name} holds no {old!r} to replace")
        entries[name] = entries[name].replace(old, new)
    return change


def removed(name):
    def change(entries):
        del entries[name]
    return change


def swapped(first, second):
    def change(entries):
        entries[first], entries[second] = entries[second], entries[first]
    return change


class PackageCheck(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="qx318-nuget-check-")
        folder = Path(cls.folder.name)
        cls.declarations = DECLARATIONS.read_text(encoding="utf-8")
        cls.package = pack(folder / "first", cls.declarations)
        # A layout slip in the declarations: the hello answer's 32-bit serial
        # number read as 16 bits.
        slipped = pack(folder / "slipped", cls.declarations.replace(
            "[FieldOffset(4)] public uint Value3;", "[FieldOffset(4)] public ushort Value3;"))
        with zipfile.ZipFile(io.BytesIO(slipped)) as archive:
            cls.slipped_assembly = archive.read(ASSEMBLY)
        newer = pack(folder / "newer", cls.declarations, version="1.0.0.2")
        with zipfile.ZipFile(io.BytesIO(newer)) as archive:
            cls.newer_assembly = archive.read(ASSEMBLY)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self, package, with_run):
        path = Path(self.folder.name) / "checked.nupkg"
        path.write_bytes(package)
        command = [sys.executable, str(CHECK), str(path), VERSION]
        if with_run:
            command += ["--library-dir", LIBRARY_DIR, "--qx318-sim", SIMULATOR]
        return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT_SECONDS)

    def test_packed_package_passes_and_its_assembly_runs(self):
        result = self.check(self.package, with_run=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("its assembly ran against the simulated device", result.stdout)

    def test_packing_repeats_byte_for_byte(self):
        # From another folder: no path may reach the package.
        again = pack(Path(self.folder.name) / "second", self.declarations)
        self.assertEqual(again, self.package)
        # The same bytes within the zip format's two-second clock prove
        # little on their own: no entry may carry the time it was packed at.
        with zipfile.ZipFile(io.BytesIO(again)) as archive:
            times = {info.date_time for info in archive.infolist()}
            modes = {info.external_attr for info in archive.infolist()}
        self.assertEqual(len(times), 1, times)
        self.assertLess(datetime.datetime(*times.pop()),
                        datetime.datetime.now() - datetime.timedelta(days=1))
        self.assertEqual(modes, {0o644 << 16})

    def test_each_fault_fails_the_check(self):
        nuspec = f"{PACKAGE}.nuspec"
        # (fault, change to the package, whether the run is checked, what
        # the failure must say)
        cases = [
            ("x64 DLL missing", removed(NATIVE["x64"]), False,
             f"missing ['{NATIVE['x64']}']"),
            ("DLLs in each other's folder", swapped(NATIVE["x86"], NATIVE["x64"]), False,
             f"{NATIVE['x86']}: machine 0x8664"),
            ("another version in the manifest",
             replaced(nuspec, f"<version>{VERSION}<".encode(), b"<version>1.0.0.2<"), False,
             "nuspec: version '1.0.0.2'"),
            ("no licence in the manifest",
             replaced(nuspec, b'<license type="file">', b'<license type="expression">'), False,
             "nuspec: no licence file"),
            ("a readme the package does not hold",
             replaced(nuspec, b"<readme>README.md<", b"<readme>docs/README.md<"), False,
             "nuspec: readme 'docs/README.md'"),
            ("no content type for DLLs",
             replaced("[Content_Types].xml", b'Extension="dll"', b'Extension="exe"'), False,
             "no content type for ['lib/net45/QX318.RS485.dll'"),
            ("README sends Prefer 32-bit to x64",
             replaced("README.md", b"needs the x86 DLL", b"needs the x64 DLL"), False,
             '"Prefer 32-bit" must be sent to the x86 DLL'),
            ("declarations with a layout slip",
             replaced(ASSEMBLY, self.package_entry(ASSEMBLY), self.slipped_assembly),
             True, "the C# program read"),
            ("an assembly of another version",
             replaced(ASSEMBLY, self.package_entry(ASSEMBLY), self.newer_assembly), True,
             "['assembly 1.0.0.2', 'library 1.0.0.1'"),
        ]
        for fault, change, with_run, message in cases:
            with self.subTest(fault):
                result = self.check(rewritten(self.package, change), with_run)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(message, result.stderr)

    def package_entry(self, name):
        with zipfile.ZipFile(io.BytesIO(self.package)) as archive:
            return archive.read(name)


if __name__ == "__main__":
    unittest.main()
