# Helpers of the paced benchmarks; sourced, never run (after bench/lib.sh).
# A veth pair joins the case's namespace ("client", 10.77.0.1) to a namespace
# of its own ("server", 10.77.0.2, held by a sleeping process), each end shaped
# with a token bucket to PACED_RATE (default 50mbit) on its way out, so both
# directions run at the link's pace as a player's line would.
PACED_RATE=${PACED_RATE:-50mbit}
PACED_CLIENT=10.77.0.1
PACED_SERVER=10.77.0.2
PACED_NS_PID=
PACED_IN_SERVER=()

# paced_link_up: makes the pair and shapes it.
paced_link_up() {
  unshare --net sleep infinity &
  PACED_NS_PID=$!
  PACED_IN_SERVER=(nsenter --net="/proc/$PACED_NS_PID/ns/net")
  sleep 0.2
  ip link add pc0 type veth peer name ps0 netns "$PACED_NS_PID"
  ip addr add "$PACED_CLIENT/24" dev pc0
  ip link set pc0 up
  paced_server ip link set lo up
  paced_server ip addr add "$PACED_SERVER/24" dev ps0
  paced_server ip link set ps0 up
  tc qdisc add dev pc0 root tbf rate "$PACED_RATE" burst 32kb latency 50ms
  paced_server tc qdisc add dev ps0 root tbf rate "$PACED_RATE" burst 32kb latency 50ms
  ip link show pc0 | grep -q 'state UP' || sleep 0.5
}

# paced_link_down: removes the pair and ends the server namespace.
paced_link_down() {
  ip link del pc0 2>/dev/null || true
  if [ -n "$PACED_NS_PID" ]; then
    kill "$PACED_NS_PID" 2>/dev/null || true
    wait "$PACED_NS_PID" 2>/dev/null || true
  fi
}

# paced_server COMMAND...: runs COMMAND in the server namespace. For a server
# in the background use "${PACED_IN_SERVER[@]}" COMMAND &, so that $! is the
# server's own process (nsenter becomes it).
paced_server() {
  "${PACED_IN_SERVER[@]}" "$@"
}

# paced_link_seconds BYTES: the time the link needs for BYTES of TCP payload:
# each 1,448-byte segment (1,500-byte packets with the timestamp option) takes
# 1,514 bytes of the bucket.
paced_link_seconds() {
  python3 - "$1" "$PACED_RATE" <<'PY'
import re, sys
size, rate = int(sys.argv[1]), sys.argv[2]
m = re.fullmatch(r'(\d+(?:\.\d+)?)(k|m|g)?bit', rate)
bits = float(m.group(1)) * {None: 1, 'k': 1e3, 'm': 1e6, 'g': 1e9}[m.group(2)]
print(size * 8 / bits * 1514 / 1448)
PY
}

# cpu_run OUT COMMAND...: runs COMMAND (its output passes through) and writes
# "CPU WALL" to OUT: its processor seconds (user + system, with its threads
# and waited children) and its wall seconds. Returns COMMAND's status.
cpu_run() {
  python3 -c '
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[2:])
_, status, usage = os.wait4(child.pid, 0)
with open(sys.argv[1], "w") as out:
    out.write("%f %f\n" % (usage.ru_utime + usage.ru_stime, time.monotonic() - start))
sys.exit(os.waitstatus_to_exitcode(status))' "$@"
}

# cpu_of PID: the processor seconds a running process has used so far (all its
# threads, ended ones included).
cpu_of() {
  python3 - "$1" <<'PY'
import os, sys
fields = open('/proc/%s/stat' % sys.argv[1]).read().rsplit(')', 1)[1].split()
print((int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK'))
PY
}

# per_gib SECONDS BYTES: SECONDS per GiB of BYTES.
per_gib() {
  python3 -c 'import sys; print(float(sys.argv[1]) * 2**30 / int(sys.argv[2]))' "$1" "$2"
}
