"""tests/windows/check_pdb.py on the DLL and PDB just built: the pair passes,
and each way a DLL and a PDB can fail to belong together, or a PDB can fail a
debugger, makes the check fail and say what is wrong.

Environment: QX318_DLL, QX318_PDB (the pair built together), QX318_EXPORTS
(the .def export list)."""

import contextlib
import io
import os
import shutil
import struct
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_pdb  # noqa: E402

DLL = Path(os.environ.get("QX318_DLL", ""))
PDB = Path(os.environ.get("QX318_PDB", ""))
EXPORTS = Path(os.environ.get("QX318_EXPORTS", ""))


def codeview_offset(data):
    """Where the DLL's CodeView record starts: its RSDS signature, followed
    by the GUID (16 bytes), the age (4) and the PDB's name."""
    offset = data.find(b"RSDS")
    if offset < 0 or data.find(b"RSDS", offset + 1) >= 0:
        raise AssertionError("expected exactly one CodeView record in the DLL")
    return offset


def another_link(data):
    """The record of a rebuild whose code changed: another GUID."""
    offset = codeview_offset(data) + 4
    data[offset] ^= 0xFF


def later_age(data):
    offset = codeview_offset(data) + 20
    age = struct.unpack_from("<I", data, offset)[0]
    struct.pack_into("<I", data, offset, age + 1)


def other_file_name(data):
    """Same length, so that nothing behind the record moves."""
    offset = codeview_offset(data) + 24
    end = data.index(b"\0", offset)
    name = bytes(data[offset:end])
    data[offset:end] = name.replace(b".pdb", b".pdx")


class CheckPdb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A pair that was not built is a failure, not a reason to skip.
        for variable, path in (("QX318_DLL", DLL), ("QX318_PDB", PDB), ("QX318_EXPORTS", EXPORTS)):
            if not path.is_file():
                raise AssertionError(f"{variable}={path}: no such file")

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="qx318-pdb-")
        self.addCleanup(shutil.rmtree, folder)
        self.folder = Path(folder)
        self.dll = self.folder / DLL.name
        self.pdb = self.folder / PDB.name
        self.exports = self.folder / EXPORTS.name
        shutil.copyfile(DLL, self.dll)
        shutil.copyfile(PDB, self.pdb)
        shutil.copyfile(EXPORTS, self.exports)

    def run_check(self):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = check_pdb.main(["--dll", str(self.dll), "--pdb", str(self.pdb),
                                     "--exports", str(self.exports)])
        return status, out.getvalue(), err.getvalue()

    def test_the_pair_built_together_passes_with_a_source_line_for_each_export(self):
        status, out, err = self.run_check()
        self.assertEqual(status, 0, err)
        names = check_pdb.export_names(EXPORTS)
        for name in names:
            self.assertRegex(out, rf"(?m)^{name}: \S+\.(cpp|c):\d+$")

    def test_a_dll_whose_record_does_not_match_the_pdb_fails(self):
        cases = [
            ("PDB of another link", another_link, "different links"),
            ("PDB of an earlier age", later_age, "age"),
            ("record naming another file", other_file_name, "names 'QX318_RS485.pdx'"),
        ]
        for label, damage, complaint in cases:
            with self.subTest(label):
                data = bytearray(DLL.read_bytes())
                damage(data)
                self.dll.write_bytes(data)
                status, _, err = self.run_check()
                self.assertEqual(status, 1)
                self.assertIn(complaint, err)

    def test_an_export_the_pdb_does_not_describe_fails(self):
        with self.exports.open("a", encoding="utf-8") as listing:
            listing.write("    QX318_NotInThisBuild\n")
        status, _, err = self.run_check()
        self.assertEqual(status, 1)
        self.assertIn("QX318_NotInThisBuild: no public function symbol in the PDB", err)
        self.assertIn("QX318_NotInThisBuild: no procedure symbol in the PDB", err)

    def test_a_missing_pdb_fails(self):
        self.pdb.unlink()
        status, _, err = self.run_check()
        self.assertEqual(status, 1)
        self.assertIn(f"{self.pdb} failed", err)


if __name__ == "__main__":
    unittest.main()
