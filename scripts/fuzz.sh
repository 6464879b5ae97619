#!/usr/bin/env bash
# Runs every fuzz target of a `make fuzz` build for a bounded time each:
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# Each starts from its committed corpus (board/fuzz/corpus/TARGET, copied to
# BUILD_DIR/fuzz-corpus/TARGET, where new inputs are kept); an input that
# crashes a target is left in BUILD_DIR/fuzz-findings/TARGET/. Exit 1 when a
# target found something.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-fuzz}
seconds=${2:-60}
shift 2 2>/dev/null || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(image bmp script time gdb)

found=0
for t in "${targets[@]}"; do
  exe="$build/board/fuzz/velora-fuzz-$t"
  corpus="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  mkdir -p "$corpus" "$findings"
  cp -n board/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  log="$build/fuzz-$t.log"
  "$exe" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $t: nothing found (${runs:-no summary}, ${cov:-?}, corpus $(ls "$corpus" | wc -l) inputs)"
  else
    found=1
    echo "fuzz $t: FOUND a fault (exit $rc): $(ls "$findings" | head -3 | tr '\n' ' ') see $log"
  fi
done
exit $found
