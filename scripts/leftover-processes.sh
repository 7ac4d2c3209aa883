#!/usr/bin/env bash
# Lists the processes a test run left behind, ends them and fails when there
# were any. A process belongs to the run when it carries the run's mark in its
# environment (QX318_TEST_RUN, inherited even by servers that detach into a
# session of their own: wineserver, a daemonised mosquitto) or when it is in
# the run's process group (a program started with `env -i`, which drops the
# mark). Only the programs the suites start are looked for: the tools, the
# servers, Wine and its Windows programs, QEMU.
#
# Usage: leftover-processes.sh MARK PROCESS_GROUP
# Environment: LEFTOVER_GRACE_SECONDS (how long a process may take to end on
# its own after the run, default 10: wineserver lingers 3 s after its last
# client).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 MARK PROCESS_GROUP" >&2
  exit 2
fi
mark="QX318_TEST_RUN=$1"
group="$2"
watched='^(qx318|qx318-sim|qx318-mqtt|ser2net|mosquitto|wine.*|.*\.exe|qemu-system-.*)$'

# The run's processes among the watched programs, one "PID NAME ARGUMENTS"
# line each. /proc/PID/stat's fifth field is the process group; the name in
# its second may hold spaces, so the fields are read after its ")".
survivors() {
  local proc pid name stat fields
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [ "$pid" = "$$" ] && continue
    name=$(cat "$proc/comm" 2>/dev/null) || continue
    [[ "$name" =~ $watched ]] || continue
    stat=$(cat "$proc/stat" 2>/dev/null) || continue
    read -r -a fields <<<"${stat##*) }"
    if [ "${fields[2]}" = "$group" ] ||
       tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "$mark"; then
      echo "$pid $name $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)"
    fi
  done
}

deadline=$(( $(date +%s) + ${LEFTOVER_GRACE_SECONDS:-10} ))
left=$(survivors)
while [ -n "$left" ] && [ "$(date +%s)" -lt "$deadline" ]; do
  sleep 1
  left=$(survivors)
done

if [ -z "$left" ]; then
  echo "leftover processes: none"
  exit 0
fi
echo "LEFTOVER PROCESSES started by the run and still running (ended now):" >&2
printf '  %s\n' "$left" >&2
while read -r pid _; do
  kill "$pid" 2>/dev/null || true
done <<<"$left"
exit 1
