#!/usr/bin/env bash
# Installs the Debian packages the board and the firmware build need, and the
# outside tools the tests drive (gdb-multiarch, sigrok-cli, GTKWave's vcd2fst)
# and the benchmark times its hot-path loop on (qemu-system-arm).
# Only installs what is missing; uses sudo when not run as root.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  libunicorn-dev libelf-dev libpng-dev libsdl2-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool
  gdb-multiarch sigrok-cli gtkwave
  qemu-system-arm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
