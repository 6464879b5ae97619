#!/usr/bin/env bash
# Installs the Debian packages the build needs. `install-deps.sh run`: only
# what building and running the board and the firmware takes; without an
# argument (or `test`) also what the tests and the benchmark need and the
# outside tools the tests drive (gdb-multiarch, sigrok-cli, GTKWave's
# vcd2fst, Xvfb, python3 for reading the JUnit reports) and the benchmark
# times its hot-path loop on (qemu-system-arm); `--fuzz` also clang and
# libFuzzer for `make fuzz`.
# Only installs what is missing; uses sudo when not run as root.
set -euo pipefail

run_packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  libunicorn-dev libelf-dev libpng-dev libsdl2-dev libcli11-dev libfmt-dev
  libcapstone-dev
  libxbyak-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool python3
  gdb-multiarch sigrok-cli gtkwave
  qemu-system-arm
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  # `make fuzz`: clang and its libFuzzer runtime too.
  --fuzz) packages=("${run_packages[@]}" "${test_packages[@]}" clang libclang-rt-dev) ;;
  *) echo "usage: $0 [run|test|--fuzz]" >&2; exit 2 ;;
esac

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
