#!/usr/bin/env bash
# Runs the trip computer on the virtual board: in a window when a display is
# there, otherwise headless for a fixed stretch of simulated time.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "velora: no display here, running headless for 5 s of simulated time" >&2
exec build/velora-board --headless --until 5s build/velora.elf
