#!/usr/bin/env python3
"""Builds the Windows download twice from clean build folders and checks that
the two zips, and the two NuGet packages beside them, are the same bytes;
when they are not, names the first member that differs (inside a wheel, the
wheel's member too) and where.

    check_repeatable_download.py [--keep FOLDER]

Both builds run scripts/windows-sdk.sh in the same fresh folder (a clean
build, its zip kept, the folder emptied, the second build), so that the
build folder's path cannot be what differs. ccache is off: a cached object
would hide a compiler that does not repeat itself.
"""
import argparse
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
NESTED_ARCHIVES = (".whl", ".zip", ".nupkg")


def build_download(build_root: Path) -> dict:
    """One clean build of the download under build_root: {file name: bytes}
    of its zip and its NuGet package."""
    shutil.rmtree(build_root, ignore_errors=True)
    started = time.monotonic()
    environment = dict(os.environ, BUILD_ROOT=str(build_root), CCACHE_DISABLE="1")
    # The configure steps' warnings (no simulator for the Wine tests) are
    # noise here: shown only when the build fails.
    run = subprocess.run([str(SOURCE / "scripts" / "windows-sdk.sh")], cwd=SOURCE,
                         env=environment, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"scripts/windows-sdk.sh failed (status {run.returncode}):\n{run.stderr}")
    zip_path = Path(run.stdout.strip().splitlines()[-1])
    if not zip_path.is_absolute():
        zip_path = SOURCE / zip_path
    data = {path.name: path.read_bytes()
            for path in [zip_path, *zip_path.parent.glob("*.nupkg")]}
    shutil.rmtree(build_root)
    print(f"clean build of the download: {time.monotonic() - started:.0f}s "
          f"(load average {os.getloadavg()[0]:.1f})", flush=True)
    return data


def first_difference(first: bytes, second: bytes) -> int:
    """The offset of the first byte that differs (the shorter one's length
    when one is the other's beginning)."""
    for offset, (a, b) in enumerate(zip(first, second)):
        if a != b:
            return offset
    return min(len(first), len(second))


def differing_member(first: bytes, second: bytes, where: str = "") -> str:
    """Says which member of two archives differs first, going into archives
    inside them, or what else tells the archives apart."""
    with zipfile.ZipFile(io.BytesIO(first)) as a, zipfile.ZipFile(io.BytesIO(second)) as b:
        names_a, names_b = a.namelist(), b.namelist()
        if names_a != names_b:
            only = sorted(set(names_a) ^ set(names_b))
            return f"{where}members differ: {only or 'same names, other order'}"
        for name in names_a:
            info_a, info_b = a.getinfo(name), b.getinfo(name)
            data_a, data_b = a.read(name), b.read(name)
            if data_a != data_b:
                if name.endswith(NESTED_ARCHIVES):
                    return differing_member(data_a, data_b, f"{where}{name}!")
                return (f"{where}{name} differs from byte {first_difference(data_a, data_b)} "
                        f"({len(data_a)} and {len(data_b)} bytes)")
            if (info_a.date_time, info_a.external_attr, info_a.compress_type) != \
                    (info_b.date_time, info_b.external_attr, info_b.compress_type):
                return f"{where}{name}: same contents, other time, mode or compression"
    return f"{where}archive framing differs from byte {first_difference(first, second)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", type=Path,
                        help="write both builds' files there (first-NAME, second-NAME) to "
                             "compare by hand")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qx318-repeat-") as folder:
        build_root = Path(folder) / "build"
        first = build_download(build_root)
        second = build_download(build_root)
    if args.keep:
        args.keep.mkdir(parents=True, exist_ok=True)
        for name in first:
            (args.keep / f"first-{name}").write_bytes(first[name])
        for name in second:
            (args.keep / f"second-{name}").write_bytes(second[name])
    if sorted(first) != sorted(second) or len(first) != 2:
        print(f"the two builds made {sorted(first)} and {sorted(second)}: "
              "expected one zip and one package each", file=sys.stderr)
        return 1
    status = 0
    for name in sorted(first):
        if first[name] == second[name]:
            print(f"two clean builds of {name}: the same {len(first[name])} bytes")
        else:
            print(f"two clean builds of {name} differ: "
                  f"{differing_member(first[name], second[name])}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
