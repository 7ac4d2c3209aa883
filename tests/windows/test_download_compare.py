"""How check_repeatable_download.py tells two downloads apart: the first
member that differs, inside the wheels too, or what else differs. Archives
are made here, one difference each."""

import io
import unittest
import zipfile

from check_repeatable_download import differing_member

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def archive(members, times=None):
    """A zip of (name, bytes) in the given order, every time FIXED_TIME
    unless times names another."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as out:
        for name, data in members:
            out.writestr(zipfile.ZipInfo(name, (times or {}).get(name, FIXED_TIME)), data)
    return buffer.getvalue()


DLL = bytes(range(256)) * 4
WHEEL = archive([("qx318/__init__.py", b"x = 1\n"), ("qx318/QX318_RS485.dll", DLL)])
DOWNLOAD = [("top/README.txt", b"readme\r\n"), ("top/python/qx318-1-py3-none-win32.whl", WHEEL),
            ("top/x86/QX318_RS485.dll", DLL)]


def with_member(name, data):
    return [(n, data if n == name else d) for n, d in DOWNLOAD]


class FirstDifference(unittest.TestCase):
    def test_names_what_differs(self):
        stamped = DLL[:136] + b"\x01\x02\x03\x04" + DLL[140:]
        cases = [
            ("a member's bytes", archive(with_member("top/x86/QX318_RS485.dll", stamped)),
             "top/x86/QX318_RS485.dll differs from byte 136 (1024 and 1024 bytes)"),
            ("a member inside a wheel",
             archive(with_member("top/python/qx318-1-py3-none-win32.whl",
                                 archive([("qx318/__init__.py", b"x = 1\n"),
                                          ("qx318/QX318_RS485.dll", stamped)]))),
             "top/python/qx318-1-py3-none-win32.whl!qx318/QX318_RS485.dll differs from byte 136"),
            ("a member that is longer", archive(with_member("top/README.txt", b"readme\r\nmore")),
             "top/README.txt differs from byte 8 (8 and 12 bytes)"),
            ("a member more", archive(DOWNLOAD + [("top/stray.pyc", b"")]),
             "members differ: ['top/stray.pyc']"),
            ("the order", archive(list(reversed(DOWNLOAD))), "same names, other order"),
            ("a member's time",
             archive(DOWNLOAD, times={"top/README.txt": (2026, 12, 11, 15, 0, 0)}),
             "top/README.txt: same contents, other time"),
        ]
        reference = archive(DOWNLOAD)
        for name, other, expected in cases:
            with self.subTest(name):
                self.assertNotEqual(other, reference)
                self.assertIn(expected, differing_member(reference, other))


if __name__ == "__main__":
    unittest.main()
