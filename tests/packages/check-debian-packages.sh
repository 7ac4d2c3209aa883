#!/usr/bin/env bash
# Installs the three Debian packages that scripts/debian-packages.sh built
# into build/debian/, uses them as a user would, with no environment
# variable pointing anywhere, then purges them and checks that none of their
# files is left behind:
#   - a C program built with pkg-config, and one from a CMake project with
#     find_package(QX318_RS485), each say hello to qx318-sim;
#   - qx318 --version, man -w for both pages, qx318 demo, the completion;
#   - qx318-mqtt: its page, its unit (installed, not enabled), the sample
#     /etc/qx318/mqtt.yaml as a conffile that passes --check, its completion;
#   - the guides under /usr/share/doc/qx318-tools/, every link in them
#     resolving there, named by both manual pages;
#   - pip install ./python in a virtual environment loads the installed
#     library and says hello;
#   - the packages, the installed header and library, qx318 and the Python
#     package name one release; pkg-config prints only -lQX318_RS485.
# Needs root (or sudo) for apt-get. Usage: check-debian-packages.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

packages=(libqx318-rs485-1 libqx318-rs485-dev qx318-tools)
debs=(build/debian/*.deb)
if [ ${#debs[@]} -ne ${#packages[@]} ]; then
  echo "expected ${#packages[@]} packages in build/debian/, found: ${debs[*]}" >&2
  exit 1
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() {
  $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o DPkg::Lock::Timeout=600 -q "$@"
}

work=$(mktemp -d)
simulator_pid=""
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
cleanup() {
  [ -n "$simulator_pid" ] && kill "$simulator_pid" 2>/dev/null || true
  for package in "${packages[@]}"; do
    if installed "$package"; then
      apt_get remove --purge -y "${packages[@]}" >/dev/null || true
      break
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Tried on a system without them: an older install would hide what these
# packages lack.
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "$package is installed already; remove it first" >&2
    exit 1
  fi
done

# The packages, the installed library and header, the tools and the Python
# package all state the project's one release (CMakeLists.txt).
check_versions_agree() {
  echo "== versions =="
  local project stated=()
  project=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "$source_dir/CMakeLists.txt" | head -n 1)
  [ -n "$project" ] || { echo "no VERSION in CMakeLists.txt's project()" >&2; return 1; }
  for package in "${packages[@]}"; do
    stated+=("package $package: $(dpkg-query -W -f='${Version}' "$package")")
  done
  stated+=("pkg-config --modversion: $(clean pkg-config --modversion QX318_RS485)")
  cat >"$work/version.c" <<'C'
#include <stdio.h>

#include "QX318_RS485.h"

int main(void) {
  uint32_t number = 0;
  const char *text = QX318_GetLibraryVersion(&number);
  printf("header: %s\nlibrary: %s\n", QX318_RS485_VERSION_STRING, text);
  printf("numbers: %s\n", number == QX318_RS485_VERSION_NUMBER ? "equal" : "differ");
  return 0;
}
C
  # shellcheck disable=SC2046 # the flags are words
  clean cc "$work/version.c" $(clean pkg-config --cflags --libs QX318_RS485) -o "$work/version"
  local line
  while IFS= read -r line; do stated+=("C $line"); done < <(clean "$work/version")
  stated+=("$(clean qx318 --version | sed -n 2p)")
  stated+=("python: $(clean "$work/venv/bin/python" -c \
    'import qx318; print(qx318.__version__, qx318.library_version())')")
  printf '  %s\n' "${stated[@]}"
  local wrong=()
  for line in "${stated[@]}"; do
    case "$line" in
      *"numbers: equal") ;;
      "QX318_RS485 library $project (linked in)") ;;
      "python: $project $project") ;;
      *": $project") ;;
      *) wrong+=("$line") ;;
    esac
  done
  if [ ${#wrong[@]} -ne 0 ]; then
    printf 'not release %s: %s\n' "$project" "${wrong[@]}" >&2
    return 1
  fi
}

# The installed .pc file is written as the distribution's own are: pkg-config
# drops the system's include and library folders, so that nothing but the
# library remains.
check_pkg_config_flags() {
  echo "== pkg-config flags =="
  local flags
  # pkg-config ends its line with a space: the words are what count.
  read -r -a flags < <(clean pkg-config --cflags --libs QX318_RS485)
  echo "  pkg-config --cflags --libs QX318_RS485: ${flags[*]}"
  if [ "${flags[*]}" != "-lQX318_RS485" ]; then
    echo "pkg-config --cflags --libs QX318_RS485 prints '${flags[*]}', not '-lQX318_RS485'" >&2
    grep -v '^$' "$(clean pkg-config --variable=pcfiledir QX318_RS485)/QX318_RS485.pc" >&2
    return 1
  fi
}

echo "== install =="
apt_get install -y --no-install-recommends "${debs[@]/#/./}"
for package in "${packages[@]}"; do
  dpkg -L "$package" >"$work/$package.files"
done
# The library package's ldconfig trigger ran: the linker's cache has it.
if ! ldconfig -p | grep -q "libQX318_RS485.so.1 "; then
  echo "the dynamic linker's cache lacks libQX318_RS485.so.1 after the install" >&2
  exit 1
fi

# From here on, the environment a new login has: nothing that names the
# library, its headers or its packages.
clean_environment=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work" LC_ALL=C.UTF-8)
clean() { "${clean_environment[@]}" "$@"; }

echo "== simulator =="
# Started without the shell function: env replaces itself with the
# simulator, so that $! is the simulator's own PID, the one to end.
"${clean_environment[@]}" qx318-sim --link "$work/bus" >"$work/simulator.out" 2>&1 &
simulator_pid=$!
for _ in $(seq 50); do
  [ -e "$work/bus" ] && break
  sleep 0.1
done
[ -e "$work/bus" ] || { cat "$work/simulator.out" >&2; exit 1; }

echo "== pkg-config =="
# shellcheck disable=SC2046 # the flags are words
clean cc "$source_dir/tests/packages/hello/hello.c" \
  $(clean pkg-config --cflags --libs QX318_RS485) -o "$work/hello-pkg-config"
clean "$work/hello-pkg-config" "$work/bus"

echo "== find_package =="
clean cmake -S "$source_dir/tests/packages/hello" -B "$work/cmake-hello" -G Ninja >/dev/null
clean cmake --build "$work/cmake-hello" >/dev/null
clean "$work/cmake-hello/hello" "$work/bus"

echo "== tools =="
clean qx318 --version
# A simulated bus from the simulator library the tools package installs; the
# library's own package carries none.
clean qx318 --port simulate:1,3 --address 3 hello
clean "$work/hello-pkg-config" simulate:1
if grep -q simulator "$work/libqx318-rs485-1.files"; then
  echo "the library package carries a simulator:" >&2
  grep simulator "$work/libqx318-rs485-1.files" >&2
  exit 1
fi
clean man -w qx318
clean man -w qx318-sim
echo "== qx318-mqtt =="
clean qx318-mqtt --version
clean man -w qx318-mqtt
[ -f /usr/lib/systemd/system/qx318-mqtt.service ] || { echo "no qx318-mqtt.service" >&2; exit 1; }
grep -q "^SupplementaryGroups=dialout" /usr/lib/systemd/system/qx318-mqtt.service
# Installed, not enabled.
if compgen -G "/etc/systemd/system/*.wants/qx318-mqtt.service" >/dev/null; then
  echo "qx318-mqtt.service was enabled by the installation" >&2
  exit 1
fi
dpkg-query --showformat='${Conffiles}\n' --show qx318-tools | grep -q ' /etc/qx318/mqtt.yaml ' || {
  echo "/etc/qx318/mqtt.yaml is no conffile of qx318-tools" >&2
  exit 1
}
clean qx318-mqtt --check --config /etc/qx318/mqtt.yaml
[ -f /usr/share/bash-completion/completions/qx318-mqtt ] || { echo "no qx318-mqtt completion" >&2; exit 1; }
(cd "$work" && clean qx318 demo >"$work/demo.out")
tail -n 2 "$work/demo.out"
[ -s "$work/qx318-demo.png" ] || { echo "qx318 demo left no qx318-demo.png" >&2; exit 1; }
completion=$(clean bash -c 'source /usr/share/bash-completion/completions/qx318;
  COMP_WORDS=(qx318 measure --pl); COMP_CWORD=2; _qx318; echo "${COMPREPLY[*]}"')
[ "$completion" = "--plot" ] || { echo "completion of --pl: '$completion'" >&2; exit 1; }

echo "== guides =="
check_installed_guides() {
  local folder=/usr/share/doc/qx318-tools guide
  local wanted=(host-tool.md simulator.md arguments.md rs485.md CHANGELOG.md)
  [ -f "$source_dir/docs/mqtt.md" ] && wanted+=(mqtt.md)
  for guide in "${wanted[@]}"; do
    [ -s "$folder/$guide" ] || { echo "$folder/$guide is not installed" >&2; return 1; }
  done
  for package in libqx318-rs485-1 libqx318-rs485-dev; do
    [ -s "/usr/share/doc/$package/CHANGELOG.md" ] ||
      { echo "/usr/share/doc/$package/CHANGELOG.md is not installed" >&2; return 1; }
  done
  # Every link in them resolves within the folder.
  clean python3 "$source_dir/tests/packages/check_doc_links.py" "$folder"/*.md
  # Each manual page names them.
  for page in qx318 qx318-sim; do
    for guide in "${wanted[@]}"; do
      clean man "$page" 2>/dev/null | grep -q "$folder/$guide" ||
        { echo "man $page does not name $folder/$guide" >&2; return 1; }
    done
  done
}
check_installed_guides

echo "== python =="
clean python3 -m venv "$work/venv"
clean "$work/venv/bin/pip" install --quiet --no-index "$source_dir/python"
clean "$work/venv/bin/python" - "$work/bus" <<'PYTHON'
import sys

import qx318

with qx318.open_port(sys.argv[1], baud=115200) as port:
    hello = port.device(1).hello()
print(f"python: {qx318.load_library().path}: hello value1 {hello.value1}")
PYTHON

check_versions_agree
check_pkg_config_flags

kill "$simulator_pid"
wait "$simulator_pid" || true
if kill -0 "$simulator_pid" 2>/dev/null; then
  echo "qx318-sim (PID $simulator_pid) still runs after it was told to end" >&2
  exit 1
fi
simulator_pid=""

echo "== purge =="
apt_get remove --purge -y "${packages[@]}"
# Every path the packages listed is gone, unless another package owns it
# (the folders they share with the system); "/." is the root itself.
left=()
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  if [ -e "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
    left+=("$path")
  fi
done < <(cat "$work"/*.files | sort -u)
if [ ${#left[@]} -ne 0 ]; then
  printf 'left after the purge: %s\n' "${left[@]}" >&2
  exit 1
fi
if ldconfig -p | grep -q QX318_RS485; then
  echo "the dynamic linker's cache still names the library after the purge" >&2
  exit 1
fi
echo "installed, used and purged: ${packages[*]}"
