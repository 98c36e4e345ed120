#!/usr/bin/env bash
# Checks how scripts/setup comes by a Node.js: Debian's nodejs and npm are
# installed when they are missing and apt's nodejs is 20.19 or newer, and
# setup stops, installing nothing, when none new enough is at hand. Runs a
# copy of the script with stand-ins for node, npm, apt-cache, apt-get,
# dpkg-query and sudo on a PATH of their own (nothing is installed).
#   tests/setup_node_test.sh SETUP
set -euo pipefail
setup=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/sys"
cp "$setup" "$work/tree/scripts/setup"
for tool in bash dirname sed grep id cat rm touch; do ln -s "$(command -v "$tool")" "$work/sys/$tool"; done

# The stand-ins of one case; node and npm are made only where the case has
# them, and the others answer from the environment the case runs setup in.
#   FAKE_NODE      the version node prints; empty: no node
#   FAKE_NPM       1: npm is there
#   FAKE_DEB_NODE  1: Debian's nodejs package is installed
#   FAKE_CANDIDATE, FAKE_CANDIDATE_UPDATED  apt's nodejs before and after apt-get update
make_stand_ins() {
  local bin=$1
  mkdir -p "$bin"
  cat >"$bin/apt-cache" <<'SH'
#!/bin/sh
candidate=$FAKE_CANDIDATE
[ -e "$FAKE_STATE/updated" ] && candidate=${FAKE_CANDIDATE_UPDATED:-$FAKE_CANDIDATE}
[ -n "$candidate" ] || exit 0
printf 'nodejs:\n  Installed: (none)\n  Candidate: %s\n' "$candidate"
SH
  cat >"$bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_STATE/log"
[ "$1" = update ] && touch "$FAKE_STATE/updated"
exit 0
SH
  cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
for last; do :; done
case "$last" in
  nodejs) [ "${FAKE_DEB_NODE:-}" = 1 ] || exit 1 ;;
  npm) exit 1 ;;
esac
printf 'install ok installed'
SH
  printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
  if [ -n "${FAKE_NODE:-}" ]; then printf '#!/bin/sh\necho "$FAKE_NODE"\n' >"$bin/node"; fi
  if [ "${FAKE_NPM:-}" = 1 ]; then printf '#!/bin/sh\nexit 0\n' >"$bin/npm"; fi
  chmod +x "$bin"/*
}

failures=0
# name | node | npm | Debian's nodejs installed | candidate | after update | status | Node packages installed | message
cases=(
  "node new enough|20.19.2|1|0|18.19.0||0||"
  "a newer major|22.1.0|1|0|||0||"
  "node too old|18.19.0|1|1|18.19.0||1||Node.js 18.19.0 is too old"
  "none, apt has 20.19|||0|20.19.2||0|nodejs npm|"
  "none, apt has 20.19 with an epoch|||0|1:20.19.2+dfsg-1||0|nodejs npm|"
  "none, apt has 20.18 only|||0|20.18.3||1||apt offers none (its nodejs is 20.18.3)"
  "none, lists read first|||0||20.19.2|0|nodejs npm|"
  "none, and apt has no nodejs|||0|||1||apt offers none;"
  "Debian's nodejs without npm|20.19.2||1|20.19.2||0|npm|"
  "another node without npm|20.19.2||0|20.19.2||1||npm is missing beside the Node.js"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name node npm deb_node candidate updated want_status want_install want_message <<<"$row"
  state=$work/state-${#name}-$RANDOM
  mkdir -p "$state"
  status=0
  FAKE_NODE=$node FAKE_NPM=$npm make_stand_ins "$state/bin"
  FAKE_NODE=$node FAKE_CANDIDATE=$candidate FAKE_CANDIDATE_UPDATED=$updated FAKE_DEB_NODE=$deb_node \
    FAKE_STATE=$state PATH="$state/bin:$work/sys" "$work/sys/bash" "$work/tree/scripts/setup" \
    >"$state/out" 2>&1 || status=$?
  # The Node packages of the install line (the others are all "installed").
  touch "$state/log"
  installed=$(sed -n 's/^apt-get install -y --no-install-recommends *//p' "$state/log" | head -n 1)
  problem=""
  [ "$status" = "$want_status" ] || problem+=" status $status, not $want_status;"
  [ "$installed" = "$want_install" ] || problem+=" installed '$installed', not '$want_install';"
  if [ "$want_status" != 0 ] && grep -q '^apt-get install' "$state/log"; then
    problem+=" installed packages before stopping;"
  fi
  if [ -n "$want_message" ] && ! grep -qF -- "$want_message" "$state/out"; then
    problem+=" no message '$want_message';"
  fi
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    echo "FAILED: $name:$problem"
    sed 's/^/    /' "$state/out"
  else
    echo "ok: $name"
  fi
done
[ "$failures" -eq 0 ]
