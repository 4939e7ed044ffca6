#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU of the whole desktop program at rest. Two programs, each in its own
# working directory with 16 enabled sessions (8 RTP-MIDI, 8 NetUMP); session k
# of one is connected to session k of the other on 127.0.0.1, one side
# inviting and the other listening (each program invites in half of its
# sessions); no MIDI. Once every pair is open, over a window (default 30 s):
#   - each program's CPU as % of one core: utime + stime of all its threads
#     (/proc/PID/task/*/stat), what top -H shows summed;
#   - its threads grouped by name, with their CPU and wake-ups per second
#     (voluntary + involuntary context switches, /proc/PID/task/TID/status),
#     among them the engine's timer thread "orv-timer".
# The pairs are seen to open by watching loopback for the acceptances of the
# invitations (a packet socket: needs root; without it the script waits a
# fixed 20 s); the same watcher counts the datagrams between the programs and
# any BYE in the window. Called by scripts/bench.sh, which provides the JACK
# server (JACK_DEFAULT_SERVER) and the display (DISPLAY). Always exits 0;
# trouble is printed. Stops what it started by process id.
#   bench/program-cpu.sh APP [seconds]
set -u
app=$(realpath "$1") secs=${2:-30}
if [ ! -x "$app" ]; then echo "  the desktop program is not built ($app)"; exit 0; fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/tool.py" <<'EOF'
import os, random, signal, socket, struct, sys, time

def ports(n):
    """n distinct even ports p, each with p and p + 1 free for UDP."""
    out = set()
    while len(out) < n:
        p = random.randrange(30000, 60000, 2)
        if p in out: continue
        try:
            for q in (p, p + 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", q)); s.close()
        except OSError:
            continue
        out.add(p)
    print(" ".join(str(p) for p in sorted(out)))

def sniff(pairs_given):
    """Watches loopback; prints 'open K', 'bye K' and 'dgram T' (monotonic time)
    lines for the pairs given as K:PORT1:PORT2:MODE."""
    pairs = {}   # port -> pair number
    need = {}    # pair -> set of (port, port) acceptances still to see
    for entry in pairs_given:
        k, a, b, mode = (int(x) for x in entry.split(":"))
        socks = [(a, b)] if mode == 1 else [(a, b), (a + 1, b + 1)]
        need[k] = set(frozenset(s) for s in socks)
        for p, q in socks: pairs[p] = k; pairs[q] = k
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.bind(("lo", 0x0800))
    s.settimeout(0.2)  # SIGTERM is seen within this, even with no traffic
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    while True:
        try: data, addr = s.recvfrom(65535)
        except socket.timeout: continue
        if addr[2] == socket.PACKET_OUTGOING: continue  # loopback shows each datagram twice
        if len(data) < 28 or data[9] != 17: continue
        ihl = (data[0] & 15) * 4
        sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
        k = pairs.get(sport)
        if k is None or pairs.get(dport) != k: continue
        body = data[ihl + 8:]
        print("dgram %.3f" % time.monotonic(), flush=True)
        accept = body[:4] == b"\xff\xffOK" or (body[:4] == b"MIDI" and body[4:5] == b"\x10")
        bye = body[:4] == b"\xff\xffBY" or (body[:4] == b"MIDI" and body[4:5] == b"\xf0")
        if accept and need[k]:
            need[k].discard(frozenset((sport, dport)))
            if not need[k]: print("open %d %.3f" % (k, time.monotonic()), flush=True)
        if bye: print("bye %d %.3f" % (k, time.monotonic()), flush=True)

def read(path):
    try:
        with open(path) as f: return f.read()
    except OSError:
        return None

def snap(pids):
    """The monotonic time; per program: proc PID TICKS (all its threads, ended
    ones too); per thread: PID TID TICKS SWITCHES NAME, where TICKS is utime +
    stime and NAME is marked (main) for the main thread and (rt) for a
    real-time one (SCHED_FIFO or SCHED_RR: the JACK process threads)."""
    print("time %.6f" % time.monotonic())
    for pid in pids:
        stat = read("/proc/%s/stat" % pid)
        if stat is not None:
            f = stat[stat.rindex(")") + 2:].split()
            print("proc", pid, int(f[11]) + int(f[12]))
        try: tids = os.listdir("/proc/%s/task" % pid)
        except OSError: continue
        for tid in tids:
            stat = read("/proc/%s/task/%s/stat" % (pid, tid))
            status = read("/proc/%s/task/%s/status" % (pid, tid))
            comm = read("/proc/%s/task/%s/comm" % (pid, tid))
            if stat is None or status is None or comm is None: continue
            f = stat[stat.rindex(")") + 2:].split()   # fields from the 3rd on
            ticks = int(f[11]) + int(f[12])           # utime, stime: fields 14, 15
            policy = int(f[38])                       # field 41
            sw = sum(int(l.split()[1]) for l in status.splitlines()
                     if l.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            name = comm.strip().replace(" ", "_")
            if tid == pid: name += "(main)"
            elif policy in (1, 2): name += "(rt)"
            print(pid, tid, ticks, sw, name)

def load(path):
    t, procs, threads = 0.0, {}, {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if w[0] == "time": t = float(w[1])
            elif w[0] == "proc": procs[w[1]] = int(w[2])
            else: threads[(w[0], w[1])] = (int(w[2]), int(w[3]), w[4])
    return t, procs, threads

def report(before, after, hz, labels):
    t0, p0, a = load(before)
    t1, p1, b = load(after)
    wall, hz = t1 - t0, float(hz)
    total = 0.0
    for label in labels:
        num, pid = label.split(":")
        mine = {tid: v for (p, tid), v in b.items() if p == pid}
        gone = sorted(v[2] for (p, tid), v in a.items() if p == pid and (p, tid) not in b)
        groups = {}
        for tid, (ticks, sw, name) in mine.items():
            ticks0, sw0, _ = a.get((pid, tid), (0, 0, name))  # a thread born in the window: all of it
            g = groups.setdefault(name, [0, 0.0, 0.0])
            g[0] += 1; g[1] += 100.0 * (ticks - ticks0) / hz / wall; g[2] += (sw - sw0) / wall
        cpu = sum(g[1] for g in groups.values()); total += cpu
        timer = [g for name, g in groups.items() if name.startswith("orv-timer")]
        print("  program %s (pid %s): %6.2f %% of one core over its %d threads; orv-timer %s wake-ups/s"
              % (num, pid, cpu, len(mine),
                 " + ".join("%.0f" % g[2] for g in timer) if timer else "? (no such thread)"))
        if pid in p0 and pid in p1:
            print("      (process counter, ended threads included: %.2f %% of one core)"
                  % (100.0 * (p1[pid] - p0[pid]) / hz / wall))
        if gone: print("      threads that ended in the window: %s" % " ".join(gone))
        print("      %-22s %5s %14s %11s" % ("threads by name", "count", "% of one core", "wake-ups/s"))
        for name, (n, c, w) in sorted(groups.items(), key=lambda x: (-x[1][1], -x[1][2], x[0])):
            print("      %-22s %5d %14.2f %11.0f" % (name, n, c, w))
    print("  both programs: %.2f %% of one core (window %.1f s, %d clock ticks per second)"
          % (total, wall, hz))

cmd = sys.argv[1]
if cmd == "ports": ports(int(sys.argv[2]))
elif cmd == "sniff": sniff(sys.argv[2:])
elif cmd == "snap": snap(sys.argv[2:])
elif cmd == "report": report(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
EOF
tool() { python3 "$work/tool.py" "$@"; }

echo "== program CPU at rest: 2 programs x 16 connected sessions (8 RTP-MIDI, 8 NetUMP), no MIDI"
# Pair k: sessions 1-8 RTP-MIDI, 9-16 NetUMP; program 1 invites in the odd
# pairs, program 2 in the even ones. Each session's directory entry k is the
# other program's session k (a listener's entry is marked passive).
read -r -a ports <<<"$(tool ports 32)"
if [ "${#ports[@]}" != 32 ]; then echo "  could not find free UDP ports"; exit 0; fi
mkdir -p "$work/p1" "$work/p2"
s1="" s2="" d1="" d2="" pair_args=()
for k in $(seq 1 16); do
  a=${ports[$(( 2 * k - 2 ))]} b=${ports[$(( 2 * k - 1 ))]}
  mode=$(( k <= 8 ? 0 : 1 ))
  inv1=$(( k % 2 ))
  line='\t\t<session index="%d" name="Cpu%d" DNS="" enable="1" mode="%d" port="%d" connect="%d" />\n'
  s1+=$(printf "$line" "$k" "$k" "$mode" "$a" "$k")$'\n'
  s2+=$(printf "$line" "$k" "$k" "$mode" "$b" "$k")$'\n'
  line='\t\t<peer index="%d" name="Far%d" address="127.0.0.1" passive="%d" port="%d" />\n'
  d1+=$(printf "$line" "$k" "$k" $(( 1 - inv1 )) "$b")$'\n'
  d2+=$(printf "$line" "$k" "$k" "$inv1" "$a")$'\n'
  pair_args+=("$k:$a:$b:$mode")
done
config() {  # config SESSIONS DIRECTORY
  printf "<?xml version='1.0' encoding='utf-8'?>\n<orvalisconfig>\n\t<sessions>\n%s\t</sessions>\n\t<directory>\n%s\t</directory>\n</orvalisconfig>\n" "$1" "$2"
}
config "$s1" "$d1" >"$work/p1/config.xml"
config "$s2" "$d2" >"$work/p2/config.xml"

sniffing=0
python3 "$work/tool.py" sniff "${pair_args[@]}" >"$work/sniff.log" 2>"$work/sniff.err" &
pids+=($!)
sleep 0.5
if kill -0 "${pids[0]}" 2>/dev/null; then sniffing=1
else echo "  cannot watch loopback ($(tail -n 1 "$work/sniff.err")): waiting a fixed 20 s"; fi

started=$(date +%s.%N)
app_pids=()
for n in 1 2; do
  (cd "$work/p$n" && exec "$app" >"$work/p$n/app.log" 2>&1) &
  pids+=($!); app_pids+=($!)
done

alive() {
  local ok=0
  for n in 1 2; do
    if ! kill -0 "${app_pids[$((n - 1))]}" 2>/dev/null; then
      echo "  program $n exited:"; tail -n 5 "$work/p$n/app.log" | sed 's/^/    /'; ok=1
    fi
  done
  return $ok
}

# Wait until every pair is open (at most 40 s), then 5 s more: past the first
# clock exchanges of RTP-MIDI, to the steady state.
opened=0
if [ $sniffing = 1 ]; then
  for _ in $(seq 1 400); do
    opened=$(grep -c '^open ' "$work/sniff.log")
    [ "$opened" -ge 16 ] && break
    alive >/dev/null || break
    sleep 0.1
  done
  waited=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  echo "  sessions open: $opened of 16 pairs after $waited s (acceptances seen on loopback)"
  sleep 5
else
  sleep 20
fi
if ! alive; then exit 0; fi

tool snap "${app_pids[@]}" >"$work/before"
sleep "$secs"
tool snap "${app_pids[@]}" >"$work/after"
if ! alive; then echo "  (a program exited during the window: figures below are partial)"; fi

if [ $sniffing = 1 ]; then
  t0=$(awk '/^time/ {print $2}' "$work/before") t1=$(awk '/^time/ {print $2}' "$work/after")
  awk -v t0="$t0" -v t1="$t1" '
    $1 == "dgram" && $2 >= t0 && $2 <= t1 { d++ }
    $1 == "bye" && $3 >= t0 && $3 <= t1 { b++ }
    END { printf "  in the window: %d datagrams between the programs (%.1f per second), %d BYE\n",
          d, d / (t1 - t0), b }' "$work/sniff.log"
fi
echo "  window $secs s; CPU from utime + stime of every thread; wake-ups are context switches"
tool report "$work/before" "$work/after" "$(getconf CLK_TCK)" "1:${app_pids[0]}" "2:${app_pids[1]}" \
  || echo "  the report failed"
exit 0
