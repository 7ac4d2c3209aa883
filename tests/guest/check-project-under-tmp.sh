#!/usr/bin/env bash
# The 32-bit QEMU guest (scripts/in-32bit-guest.sh) run from a project that
# lies under /tmp, as a fresh clone there does: the guest mounts a tmpfs of
# its own on /tmp, which must not hide the project. A small command instead
# of the Windows suites (the guest is slow under software emulation): it reads
# a file the host wrote into the project, writes one back, and names the
# folder it ran in; the host then finds the file the guest wrote.
# Usage: check-project-under-tmp.sh
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"

project=$(mktemp -d /tmp/qx318-guest-project.XXXXXX)
trap 'rm -rf "$project"' EXIT
# What the guest's script needs of the project: itself, its init and the
# package installer.
mkdir -p "$project/scripts/guest" "$project/work"
cp "$source_dir/scripts/in-32bit-guest.sh" "$source_dir/scripts/ensure-packages.sh" "$project/scripts/"
cp "$source_dir/scripts/guest/init" "$project/scripts/guest/"
echo "written by the host" >"$project/work/from-host"

cd "$project/work"
# shellcheck disable=SC2016 # $(pwd) is the guest's, expanded there
output=$(GUEST_TIMEOUT=${GUEST_TIMEOUT:-600} GUEST_MEMORY=${GUEST_MEMORY:-512} \
  "$project/scripts/in-32bit-guest.sh" sh -c \
  'cat from-host; echo "written by the guest" >from-guest; echo "guest ran in $(pwd)"')
echo "$output"

fail() { echo "guest under /tmp: $*" >&2; exit 1; }
grep -qx "written by the host" <<<"$output" || fail "the guest did not see the host's file"
grep -qx "guest ran in $project/work" <<<"$output" || fail "the guest ran elsewhere than $project/work"
[ "$(cat "$project/work/from-guest" 2>/dev/null)" = "written by the guest" ] ||
  fail "the file the guest wrote is not in the project on the host"
echo "guest under /tmp: the project at $project stayed visible and writable"
