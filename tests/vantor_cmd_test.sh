#!/usr/bin/env bash
# Checks the command tool end to end in a private /tmp: a development-cache
# scan of a small home prints its events before its answer, an unknown
# command and a bad line are answered, a folder and a link reach the
# opener, and the tool ends once every call is answered.
#   tests/vantor_cmd_test.sh PRIVATE_TMP TOOL
set -euo pipefail
wrapper=$1
tool=$2

body='
set -euo pipefail
bad() { echo "vantor-cmd test: $*" >&2; exit 1; }
home=$HOME
mkdir -p "$home/code/site/node_modules/dep" "$TMPDIR"
echo "{}" >"$home/code/site/package.json"
head -c 4096 /dev/zero >"$home/code/site/node_modules/dep/index.js"
out=$(printf "%s\n" \
  "{\"id\":1,\"cmd\":\"development_cache_scan\",\"args\":{\"request\":{\"roots\":[\"$home/code\"],\"categories\":[\"NodeFrontend\"]}}}" \
  "{\"id\":2,\"cmd\":\"no_such_command\"}" \
  "not json" |
  "$TOOL" --home "$home" --temp-root "$TMPDIR" --temp "$TMPDIR")
last=$(grep -n "^{\"id\":1," <<<"$out" | cut -d: -f1)
[ -n "$last" ] || bad "no answer to the scan: $out"
[ "$(sed -n "${last}p" <<<"$out" | grep -c "\"ok\":true")" = 1 ] || bad "the scan failed: $out"
events=$(head -n "$((last - 1))" <<<"$out" | grep -o "^{\"event\":\"[^\"]*\"" | sort -u | tr "\n" " ")
want="{\"event\":\"development-cache-scan:complete\" {\"event\":\"development-cache-scan:progress\" {\"event\":\"scheduled-scan:history-updated\" "
[ "$events" = "$want" ] || bad "events before the answer: $events"
[ "$(tail -n "+$((last + 1))" <<<"$out" | grep -c "^{\"event\"")" = 0 ] || bad "an event after the answer: $out"
grep -qx "{\"id\":2,\"ok\":false,\"error\":\"Command no_such_command not found\"}" <<<"$out" ||
  bad "the unknown command: $out"
grep -q "node_modules" <<<"$out" || bad "the cache was not found: $out"

# The opener: a fake that writes down what it was given.
opened=$TMPDIR/opened
printf "#!/bin/sh\nprintf \"%%s\\\\n\" \"\$1\" >>%s\n" "$opened" >"$TMPDIR/opener"
chmod +x "$TMPDIR/opener"
out=$(printf "%s\n" \
  "{\"id\":1,\"cmd\":\"open_path\",\"args\":{\"request\":{\"path\":\"$home/code/site\"}}}" \
  "{\"id\":2,\"cmd\":\"open_external_url\",\"args\":{\"request\":{\"url\":\"https://docs.example.org/guide\"}}}" |
  "$TOOL" --home "$home" --temp-root "$TMPDIR" --temp "$TMPDIR" --opener "$TMPDIR/opener" \
    --web-host-1 docs.example.org)
for id in 1 2; do
  grep -qx "{\"id\":$id,\"ok\":true,\"value\":null}" <<<"$out" || bad "open call $id: $out"
done
# The openers run on their own, each as it was started: wait for both, in
# either order.
want=$(printf "%s\n%s" "$home/code/site" "https://docs.example.org/guide" | sort)
for _ in $(seq 100); do
  [ "$(sort "$opened" 2>/dev/null)" = "$want" ] && break
  sleep 0.1
done
[ "$(sort "$opened" 2>/dev/null)" = "$want" ] || bad "the opener was given: $(cat "$opened" 2>/dev/null)"
'
TOOL=$tool exec "$wrapper" bash -c "$body"
