"""`pip install` of a copy of python/ alone (links kept as links, as `cp -a`
keeps them) into a fresh virtual environment without a package index, then
the installed package, imported from elsewhere, talks to a simulated device
and names its own and the library's release. python/ holds no link out of
itself, and its LICENSE is the project's."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from simulated_bus import LIBRARY, SimulatedBus

SOURCE = Path(__file__).resolve().parents[2] / "python"
# The project's one version, passed in by the build (tests/python/CMakeLists.txt).
VERSION = os.environ.get("QX318_PROJECT_VERSION", "")

USE_INSTALLED = """
import sys, qx318
assert qx318.__file__.startswith(sys.prefix), qx318.__file__
with qx318.open_port(sys.argv[1]) as port:
    print(qx318.__version__, qx318.library_version(), port.device(3).hello().value3)
"""


class SelfContained(unittest.TestCase):
    def test_no_link_leads_out_of_the_folder(self):
        links = [path for path in SOURCE.rglob("*") if path.is_symlink()]
        self.assertEqual(links, [], "python/ must build from a copy of itself alone")

    def test_the_licence_is_the_projects(self):
        self.assertEqual((SOURCE / "LICENSE").read_bytes(),
                         (SOURCE.parent / "LICENSE").read_bytes(),
                         "python/LICENSE differs from the project's LICENSE: copy it over")


class InstallIntoVirtualEnvironment(unittest.TestCase):
    def test_install_and_use(self):
        self.assertTrue(VERSION, "QX318_PROJECT_VERSION names the project's version")
        folder = tempfile.TemporaryDirectory(prefix="qx318-venv-")
        self.addCleanup(folder.cleanup)
        scratch = Path(folder.name)
        # pip builds in the source folder: a copy keeps the checkout clean. A
        # link out of python/ would dangle in the copy, as it does for a user
        # who copies the folder alone.
        source = scratch / "source"
        shutil.copytree(SOURCE, source, symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))

        # The tools run without the sanitizer runtime the test may carry.
        tool_env = {k: v for k, v in os.environ.items()
                    if k not in ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS")}
        tool_env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        environment = scratch / "env"
        self.run_step([sys.executable, "-m", "venv", str(environment)], tool_env)
        python = str(environment / "bin" / "python")
        self.run_step([python, "-m", "pip", "install", "--no-index", str(source)], tool_env)

        run_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        run_env["QX318_LIBRARY"] = LIBRARY
        with SimulatedBus() as bus:
            done = self.run_step([python, "-c", USE_INSTALLED, bus.path], run_env, cwd=scratch)
        self.assertEqual(done.stdout.split(), [VERSION, VERSION, "3180003"])

    def run_step(self, command, env, cwd=None):
        done = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True,
                              timeout=240, check=False)
        self.assertEqual(done.returncode, 0, f"{command}\n{done.stdout}\n{done.stderr}")
        return done


if __name__ == "__main__":
    unittest.main()
