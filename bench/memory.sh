#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak resident size of the desktop program with 16 sessions enabled and
# connected (8 RTP-MIDI, 8 NetUMP), each inviting a listening session of one
# of two peer processes on 127.0.0.1; and with an empty configuration for
# comparison. Called by scripts/bench.sh, which provides the JACK server
# (JACK_DEFAULT_SERVER) and the display (DISPLAY).
#   bench/memory.sh APP PEER [seconds]
set -u
app=$(realpath "$1") peer=$(realpath "$2") secs=${3:-15}
if [ ! -x "$app" ]; then echo "  the desktop program is not built ($app)"; exit 0; fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # an even port p with p and p+1 free for UDP
  python3 - "$@" <<'EOF'
import random, socket, sys
taken = set(int(x) for x in sys.argv[1:])
while True:
    p = random.randrange(30000, 60000, 2)
    if p in taken or p + 1 in taken: continue
    try:
        for q in (p, p + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", q)); s.close()
    except OSError:
        continue
    print(p); break
EOF
}

measure() {  # measure DIR LABEL
  local dir=$1 label=$2
  (cd "$dir" && exec "$app" >"$dir/app.log" 2>&1) &
  local pid=$!
  pids+=("$pid")
  sleep "$secs"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "  $label: the program exited early:"; tail -5 "$dir/app.log"; return 1
  fi
  local hwm rss
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  printf "  %-44s peak resident %6d kB (%.1f MB), resident now %6d kB\n" "$label" "$hwm" \
    "$(awk -v k="$hwm" 'BEGIN { print k / 1024 }')" "$rss"
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  return 0
}

echo "== memory: peak resident size of the desktop program"
mkdir -p "$work/empty" "$work/full"
printf "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig>\n\t<sessions>\n\t</sessions>\n\t<directory>\n\t</directory>\n</orvalisconfig>\n" \
  >"$work/empty/config.xml"
measure "$work/empty" "empty configuration"

# 16 sessions: slots 1-8 RTP-MIDI, 9-16 NetUMP, each connected to peer entry
# k, a listening session of a peer process.
used=()
sessions="" peers="" specs0=() specs1=()
for k in $(seq 1 16); do
  mine=$(free_port "${used[@]}"); used+=("$mine")
  theirs=$(free_port "${used[@]}"); used+=("$theirs")
  mode=$(( k <= 8 ? 0 : 1 ))
  sessions+=$(printf '\t\t<session index="%d" name="Bench%d"  DNS="" enable="1" mode="%d" port="%d" connect="%d" />\n' "$k" "$k" "$mode" "$mine" "$k")$'\n'
  peers+=$(printf '\t\t<peer index="%d" name="Peer%d" address="127.0.0.1" passive="0" port="%d" />\n' "$k" "$k" "$theirs")$'\n'
  if [ $mode = 0 ]; then specs0+=("$theirs:$mine:0"); else specs1+=("$theirs:$mine:0"); fi
done
printf "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig>\n\t<sessions>\n%s\t</sessions>\n\t<directory>\n%s\t</directory>\n</orvalisconfig>\n" \
  "$sessions" "$peers" >"$work/full/config.xml"

# The peers answer a line "status" on stdin with their sessions' status codes.
for m in 0 1; do
  mkfifo "$work/peer$m.in"
  if [ $m = 0 ]; then specs=("${specs0[@]}"); else specs=("${specs1[@]}"); fi
  "$peer" $m "${specs[@]}" <"$work/peer$m.in" >"$work/peer$m.out" 2>&1 &
  pids+=($!)
  exec {fd}>"$work/peer$m.in"   # keeps the peer's stdin open
  eval "peerfd$m=$fd"
done
sleep 1
measure "$work/full" "16 sessions enabled and connected" &
mpid=$!
sleep $(( secs - 3 ))
echo status >&"$peerfd0"; echo status >&"$peerfd1"; sleep 0.5
s0=$(grep '^status' "$work/peer0.out" | tail -n 1); s1=$(grep '^status' "$work/peer1.out" | tail -n 1)
wait $mpid
open=$(echo "$s0 $s1" | tr ' ' '\n' | grep -c '^3$')
echo "  sessions open on the peer side while measured: $open of 16 ($s0 / $s1)"
