#!/usr/bin/env bash
# Builds everything and runs every suite: the Linux build, the Debian
# packages (built, checked, installed, used, purged), an optimised release
# build, the tools linked statically without the plot, the same suites
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threads suite under
# ThreadSanitizer, a short libFuzzer run of each fuzz target, the 32-bit QEMU
# guest run from a project under /tmp, the guest's 16550 UART refusing the
# driver's RS-485 mode, and both Windows DLLs with their
# suites under Wine and the Windows download. Installs what is missing first.
#
# Stages that do not need the whole machine run side by side (two cores):
#   1. dev                                   alone: its suites time bounded waits
#   2. debian      beside  release, then static-tools
#   3. asan        beside  tsan, then fuzz, then guest-under-tmp, guest-16550
#   4. windows                               alone: its suites run under Wine
# Each stage writes build/test-all/STAGE.log, printed when the stage ends with
# its status and time; every stage runs even when another failed, and the
# script fails when any did. At the end, any process the run started and left
# running (the tools, ser2net, mosquitto, Wine, QEMU) is listed, ended, and
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-packages.sh linux

# Every process the run starts carries this mark, so that the check at the
# end finds what the run left behind and nothing else of the machine's.
QX318_TEST_RUN="test-all-$$-$(date +%s)"
export QX318_TEST_RUN
# /proc/PID/stat's fifth field, read after the name's ")".
read -r -a own_stat <<<"$(sed 's/.*) //' /proc/$$/stat)"
process_group=${own_stat[2]}

logs=build/test-all
mkdir -p "$logs"
run_started=$(date +%s)
failed_stages=()
declare -A stage_pid stage_started

run_suites() {
  local preset=$1
  shift
  cmake --preset "$preset"
  cmake --build --preset "$preset" "$@"
  ctest --preset "$preset"
  # The fault soak ran among the suites; its figures, from CTest's log.
  grep -h "^fault soak:" "build/$preset/Testing/Temporary/LastTest.log" || true
}

# The optimised build of everything, warnings as errors: GCC warns about
# other things at -O3 than at the presets' -O2. Its suites are not run
# again: they are the dev stage's. One compiler at a time, beside the
# package stage.
release_then_static_tools() {
  echo "== release =="
  cmake --preset release
  cmake --build --preset release --parallel 1
  # The tools without cairo, linked statically, run.
  echo "== static tools =="
  JOBS=1 tests/packages/check-static-tools.sh
}

# The Debian packages built, checked by lintian, installed, used and purged.
debian_packages() {
  scripts/debian-packages.sh
  tests/packages/check-debian-packages.sh
}

# The threads suite under ThreadSanitizer (one compiler, beside asan), the
# fuzz targets' short run, then the guest from a project under /tmp: each
# needs one core at most.
tsan_fuzz_guest() {
  echo "== tsan =="
  cmake --preset tsan
  cmake --build --preset tsan --parallel 1
  ctest --preset tsan
  echo "== fuzz =="
  JOBS=1 scripts/fuzz-smoke.sh 30
  echo "== guest under /tmp =="
  tests/guest/check-project-under-tmp.sh
  echo "== the guest's 16550 and direction control =="
  tests/guest/check-16550-refusal.sh build/dev
}

stage_ended() {
  local name=$1 status=$2
  local seconds=$(( $(date +%s) - ${stage_started[$name]} ))
  if [ "$status" -eq 0 ]; then
    echo "== $name: passed in ${seconds}s =="
  else
    echo "== $name: FAILED (status $status) in ${seconds}s; its log: $logs/$name.log =="
    failed_stages+=("$name")
  fi
}

# A stage alone on the machine: its output shown as it comes, and kept.
run_stage() {
  local name=$1
  shift
  echo "== $name =="
  stage_started[$name]=$(date +%s)
  local status
  set +e
  ( set -e; "$@" ) 2>&1 | tee "$logs/$name.log"
  status=${PIPESTATUS[0]}
  set -e
  stage_ended "$name" "$status"
}

# A stage beside others: its output into its log, shown when it ends.
start_stage() {
  local name=$1
  shift
  echo "== $name: started beside others (log $logs/$name.log) =="
  stage_started[$name]=$(date +%s)
  ( set -e; "$@" ) >"$logs/$name.log" 2>&1 &
  stage_pid[$name]=$!
}

finish_stage() {
  local name=$1 status=0
  wait "${stage_pid[$name]}" || status=$?
  echo "== $name: its output =="
  cat "$logs/$name.log"
  stage_ended "$name" "$status"
}

run_stage dev run_suites dev

start_stage debian debian_packages
start_stage release-static release_then_static_tools
finish_stage debian
finish_stage release-static

start_stage asan run_suites asan --parallel 2
start_stage tsan-fuzz-guest tsan_fuzz_guest
finish_stage asan
finish_stage tsan-fuzz-guest

run_stage windows bash .ci/windows.sh

echo "== leftover processes =="
stage_started[leftovers]=$(date +%s)
leftover_status=0
scripts/leftover-processes.sh "$QX318_TEST_RUN" "$process_group" || leftover_status=$?
stage_ended leftovers "$leftover_status"

total=$(( $(date +%s) - run_started ))
echo "test-all: $(( total / 60 )) min $(( total % 60 )) s on $(nproc) cores"
if [ ${#failed_stages[@]} -ne 0 ]; then
  echo "test-all: FAILED stages: ${failed_stages[*]}" >&2
  exit 1
fi
echo "test-all: every stage passed"
