#!/usr/bin/env bash
# Checks the private-/tmp wrapper: inside, /tmp holds only the bound trees and
# the folders the wrapper makes; what is made there is gone afterwards; the
# command's status comes through; without the privilege it skips, or fails
# under CI.
#   tests/private_tmp_test.sh WRAPPER
set -euo pipefail
wrapper=$1

outside=$(mktemp -d /tmp/private-tmp-test.XXXXXX)
stray=$(mktemp /tmp/private-tmp-stray.XXXXXX)
trap 'rm -rf "$outside" "$stray"' EXIT
mkdir -p "$outside/src/build" "$outside/bench" "$outside/unbound"
echo source >"$outside/src/marker"
echo bench >"$outside/bench/marker"

check_inside='
set -euo pipefail
bad() { echo "inside: $*" >&2; exit 1; }
top=$(cd /tmp && ls -A | sort | tr "\n" " ")
want=$(printf "%s\n" "$(basename "$OUTSIDE")" home named-run tmp | sort | tr "\n" " ")
[ "$top" = "$want" ] || bad "/tmp holds: $top"
[ "$(cd "$OUTSIDE" && ls -A | sort | tr "\n" " ")" = "bench src " ] || bad "an unbound folder shows"
[ "$(cat "$VANTOR_SOURCE_DIR/marker")" = source ] || bad "the source tree is not bound"
[ "$(cat "$BENCH_DIR/marker")" = bench ] || bad "the bench folder is not bound"
[ -d "$VANTOR_BUILD_DIR" ] || bad "the build tree is missing"
[ "$HOME" = /tmp/home ] || bad "HOME is $HOME"
[ "$TMPDIR" = /tmp/tmp ] || bad "TMPDIR is $TMPDIR"
[ "$XDG_RUNTIME_DIR" = /tmp/named-run ] && [ -d /tmp/named-run ] || bad "XDG_RUNTIME_DIR is $XDG_RUNTIME_DIR"
[ "$(stat -c %a /tmp/home)" = 700 ] || bad "the home folder is not private"
[ "$(stat -f -c %T /tmp)" = tmpfs ] || bad "/tmp is no tmpfs"
echo made >/tmp/made-inside
echo kept >"$VANTOR_SOURCE_DIR/made-inside"
exit 7
'

status=0
OUTSIDE=$outside VANTOR_SOURCE_DIR=$outside/src VANTOR_BUILD_DIR=$outside/src/build BENCH_DIR=$outside/bench \
  HOME=/root TMPDIR=/var/tmp XDG_RUNTIME_DIR=/tmp/named-run \
  "$wrapper" bash -c "$check_inside" || status=$?
if [ $status -eq 77 ]; then
  exit 77
fi
[ $status -eq 7 ] || { echo "the command's status came back as $status, not 7" >&2; exit 1; }
[ ! -e /tmp/made-inside ] || { rm -f /tmp/made-inside; echo "a file made inside /tmp is still there" >&2; exit 1; }
[ ! -e /tmp/named-run ] || { echo "the runtime folder was made in the machine's /tmp" >&2; exit 1; }
[ "$(cat "$outside/src/made-inside")" = kept ] || { echo "a write into a bound tree was lost" >&2; exit 1; }

# Without the privilege: skipped, or failed under CI.
if [ "$(id -u)" -eq 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$wrapper" 2>/dev/null; then
  for ci in "" 1; do
    status=0
    env -u CI ${ci:+CI=$ci} setpriv --reuid=65534 --regid=65534 --clear-groups "$wrapper" true 2>/dev/null || status=$?
    want=$([ -n "$ci" ] && echo 1 || echo 77)
    [ $status -eq "$want" ] || { echo "unprivileged with CI='$ci': status $status, not $want" >&2; exit 1; }
  done
fi
echo "private-tmp: all checks passed"
