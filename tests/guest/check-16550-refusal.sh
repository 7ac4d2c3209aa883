#!/usr/bin/env bash
# Direction control on a real 16550 UART: the QEMU guest's ttyS0
# (scripts/in-32bit-guest.sh), driven by the 8250 driver, which has no RS-485
# mode for a plain 16550A. `qx318 --rs485 kernel` must fail the open with the
# driver's refusal and its advice; `--rs485 software` must open (the port has
# modem lines) and fail only for want of a device ("no answer"). The guest
# keeps its console on ttyS0 but runs the command's output through a file, so
# the port is free for the tool.
# Usage: check-16550-refusal.sh [BUILD_DIR]   (default build/dev, with qx318 built)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$source_dir/build/dev}" && pwd)"
tool="$build/tools/qx318"
[ -x "$tool" ] || { echo "16550 refusal: no $tool (build qx318 first)" >&2; exit 1; }

cd "$source_dir"
# shellcheck disable=SC2016 # $? is the guest's, expanded there
output=$(GUEST_TIMEOUT=${GUEST_TIMEOUT:-600} GUEST_MEMORY=${GUEST_MEMORY:-512} \
  scripts/in-32bit-guest.sh sh -c '
    for mode in kernel software; do
      "$0" --port /dev/ttyS0 --baud 9600 --rs485 "$mode" hello 2>&1 && status=0 || status=$?
      echo "$mode exit $status"
    done' "$tool")
echo "$output"

fail() { echo "16550 refusal: $*" >&2; exit 1; }
grep -qx "kernel exit 1" <<<"$output" || fail "--rs485 kernel did not fail with 1"
grep -q "cannot open the port.*the serial driver .*RS-485 mode (.*): use rs485 software, or an adapter that switches direction itself" \
  <<<"$output" || fail "--rs485 kernel did not give the driver's refusal and its advice"
grep -qx "software exit 1" <<<"$output" || fail "--rs485 software did not fail with 1"
[ "$(grep -c "cannot open the port" <<<"$output")" -eq 1 ] ||
  fail "--rs485 software was refused on a port with modem lines"
grep -q "address 1: no answer within" <<<"$output" ||
  fail "--rs485 software did not send the request (no \"no answer\")"
echo "16550 refusal: the driver's RS-485 mode refused with its reason, RTS switched by the tool"
