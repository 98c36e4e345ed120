#!/usr/bin/env bash
# The user's road through the real program, in a private /tmp: fixture homes
# built in code, `vantor --backend=http` started in them, the page driven in
# Debian's Chromium from a scan through a release and a restore to settings
# that last over a restart (web/tests/smoke/road.e2e.ts does the work).
#   tests/page_road_test.sh PRIVATE_TMP NODE PROGRAM WEB_DIR OUT_DIR
# Exit status: 0 passed; 77 skipped (no private /tmp, or no Chromium, outside
# CI); 1 failed.
set -euo pipefail
if [ $# -ne 5 ]; then
  echo "usage: page_road_test.sh PRIVATE_TMP NODE PROGRAM WEB_DIR OUT_DIR" >&2
  exit 2
fi
# Absolute, since the driver runs from the page's folder.
wrapper=$(realpath -e -- "$1")
node=$2
program=$(realpath -m -- "$3")
web=$(realpath -e -- "$4")
out=$(realpath -m -- "$5")

chromium=${VANTOR_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  if [ -n "${CI:-}" ]; then
    echo "page road: no Chromium at $chromium (run scripts/setup)" >&2
    exit 1
  fi
  echo "page road: no Chromium at $chromium; skipped" >&2
  exit 77
fi
[ -x "$program" ] || { echo "page road: no program at $program" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out/page-road-failure.png"

# The driver (node, Chromium) has folders of its own beside the fixtures,
# which it builds under $base. No display or session bus of the caller's
# reaches the program or the browser.
base=/tmp/page-road
cd "$web"
exec env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME=$base/driver TMPDIR=$base/driver/tmp XDG_RUNTIME_DIR=$base/driver/run \
  PAGE_ROAD_PROGRAM="$program" PAGE_ROAD_BASE=$base/fixtures PAGE_ROAD_OUT="$out" \
  "$wrapper" "$node" node_modules/vite-node/vite-node.mjs tests/smoke/road.e2e.ts
