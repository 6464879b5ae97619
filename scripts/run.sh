#!/usr/bin/env bash
# Runs the trip computer on the virtual board.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set, and the board can open its
# window there) the board opens its window and runs in real time: the keypad
# and the push buttons are driven with the mouse and the keyboard, UART0
# goes to stdout.
#
# Without one (also a DISPLAY that nothing answers on) it plays the demo ride
# headless (scripts/demo-ride.script):
# set-up to 12/05/26 09:15:00 and a 26-inch wheel, a ride whose speed the
# push buttons change, standby and back. UART0 goes to stdout and every
# stage is saved as a screenshot in build/demo. VELORA_HEADLESS=1 plays the
# demo even where there is a display.
set -euo pipefail
cd "$(dirname "$0")/.."

board=build/velora-board
image=build/velora.elf

if [ -z "${VELORA_HEADLESS:-}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # The board tries the display itself (bounded: an X server that takes the
  # connection and says nothing counts as none) and says why when it cannot.
  if timeout 15 "$board" --check-display; then
    exec "$board" "$image"
  fi
fi

demo=build/demo
mkdir -p "$demo"
rm -f "$demo"/*.png
echo "velora: no display, playing the demo ride headless (175 s of simulated time)" >&2
"$board" --headless --until 175s --script scripts/demo-ride.script "$image"
echo >&2
echo "velora: screenshots of the demo ride in $demo/:" >&2
for f in "$demo"/*.png; do
  echo "  $f" >&2
done
