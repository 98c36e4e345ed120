#!/usr/bin/env bash
# A run of the real program through its page, in a private /tmp: fixture
# homes built in code, `vantor --backend=http` started in them, the page
# driven in Debian's Chromium by web/tests/smoke/NAME.e2e.ts:
#   road  from a scan through a release and a restore to settings that last
#         over a restart
#   kill  the program killed during releases and restores, then started
#         again in the same home
#   fullDisk  the program on a full disk: the home a small tmpfs
#   outcomes  the results after a release, an item the engine cannot move,
#         a restore whose original place exists again
#   stop  a release stopped while it still prepares: nothing moves
#   scanList  a quick scan's every accepted path in the scanning view's list
#   screenshot  the results view after a scan, as the README shows it
#   tests/page_run_test.sh NAME PRIVATE_TMP NODE PROGRAM WEB_DIR OUT_DIR
# Exit status: 0 passed; 77 skipped (no private /tmp, no Chromium or a
# missing privilege, outside CI); 1 failed.
set -euo pipefail
if [ $# -ne 6 ]; then
  echo "usage: page_run_test.sh NAME PRIVATE_TMP NODE PROGRAM WEB_DIR OUT_DIR" >&2
  exit 2
fi
name=$1
# Absolute, since the driver runs from the page's folder.
wrapper=$(realpath -e -- "$2")
node=$3
program=$(realpath -m -- "$4")
web=$(realpath -e -- "$5")
out=$(realpath -m -- "$6")
driver=tests/smoke/$name.e2e.ts

chromium=${VANTOR_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  if [ -n "${CI:-}" ]; then
    echo "page $name: no Chromium at $chromium (run scripts/setup)" >&2
    exit 1
  fi
  echo "page $name: no Chromium at $chromium; skipped" >&2
  exit 77
fi
[ -x "$program" ] || { echo "page $name: no program at $program" >&2; exit 1; }
[ -f "$web/$driver" ] || { echo "page $name: no driver $web/$driver" >&2; exit 2; }
mkdir -p "$out"
rm -f "$out/page-$name-failure.png"

# The driver (node, Chromium) has folders of its own beside the fixtures,
# which it builds under $base. No display or session bus of the caller's
# reaches the program or the browser.
base=/tmp/page-$name
cd "$web"
exec env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME=$base/driver TMPDIR=$base/driver/tmp XDG_RUNTIME_DIR=$base/driver/run \
  PAGE_NAME="page-$name" PAGE_PROGRAM="$program" PAGE_BASE=$base/fixtures PAGE_OUT="$out" \
  "$wrapper" "$node" node_modules/vite-node/vite-node.mjs "$driver"
