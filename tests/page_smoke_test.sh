#!/usr/bin/env bash
# The page's road against the real program, in a private /tmp: a fixture home
# with one project, `vantor --backend=http` started in it, the page opened in
# Debian's Chromium, a scan started and its results released through the page,
# the disk checked (web/tests/smoke/page-smoke.ts does the work).
#   tests/page_smoke_test.sh PRIVATE_TMP NODE PROGRAM WEB_DIR OUT_DIR
# Exit status: 0 passed; 77 skipped (no private /tmp, or no Chromium, outside
# CI); 1 failed.
set -euo pipefail
if [ $# -ne 5 ]; then
  echo "usage: page_smoke_test.sh PRIVATE_TMP NODE PROGRAM WEB_DIR OUT_DIR" >&2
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
    echo "page smoke: no Chromium at $chromium (run scripts/setup)" >&2
    exit 1
  fi
  echo "page smoke: no Chromium at $chromium; skipped" >&2
  exit 77
fi
[ -x "$program" ] || { echo "page smoke: no program at $program" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out/page-smoke-failure.png"

# The driver (node, Chromium) has folders of its own beside the program's
# fixture, which the script builds under $base.
base=/tmp/page-smoke
cd "$web"
HOME=$base/driver TMPDIR=$base/driver/tmp XDG_RUNTIME_DIR=$base/driver/run \
  PAGE_SMOKE_PROGRAM=$program PAGE_SMOKE_BASE=$base PAGE_SMOKE_OUT=$out \
  exec "$wrapper" "$node" node_modules/vite-node/vite-node.mjs tests/smoke/page-smoke.ts
