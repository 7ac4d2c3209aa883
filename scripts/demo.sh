#!/usr/bin/env bash
# Builds the host tool and the simulator, then runs `qx318 demo`: a
# simulated bus on a pseudo-terminal in the same process, driven through the
# real library and the real POSIX converter. The demo's picture
# (qx318-demo.png) lands in the folder this script was run from, and
# build/dev/tools/qx318-sim is ready for the README's next steps. Installs
# what building the two tools needs and is missing first, and no test tool:
# on a fresh machine it configures build/dev without the suites and the
# benchmarks (whose packages scripts/test-all.sh installs); where build/dev
# was configured with them already, it keeps them.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
source_dir=$PWD

scripts/ensure-packages.sh build
if grep -qx "QX318_BUILD_TESTS:BOOL=ON" build/dev/CMakeCache.txt 2>/dev/null; then
  cmake --preset dev >/dev/null
else
  cmake --preset dev -DQX318_BUILD_TESTS=OFF -DQX318_BUILD_BENCH=OFF >/dev/null
fi
cmake --build --preset dev --target qx318 qx318-sim
cd "$caller_dir"
"$source_dir/build/dev/tools/qx318" demo
