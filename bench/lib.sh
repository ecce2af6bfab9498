# Helpers for bench/cases scripts; sourced, never run.
# $BUILD is the optimised build folder, $BENCH_TOP the source tree.
# Every helper that measures fails (non-zero status, a line on stderr) when the
# measured program fails or reports a wrong output, so a case assigning its
# result (`ours=$(gbench ...)`) under `set -e` stops before it prints a ratio.

# Processors for the two ends of the local HTTP cases: the server (nginx or
# ours) runs on one, the client on the other, so neither migrates or shares.
BENCH_SERVER_CPU=${BENCH_SERVER_CPU:-2}
BENCH_CLIENT_CPU=${BENCH_CLIENT_CPU:-3}

# hold_on_client_cpu: holds the case's shell, and every program it starts from
# then on, on the client processor. For cases whose work is all processor time
# (their files in /dev/shm): left to roam, they shared processors with builds
# and the ratio moved between runs while each side's processor time held.
hold_on_client_cpu() {
  taskset -cp "$BENCH_CLIENT_CPU" $$ >/dev/null
}

# report NAME OURS REFERENCE UNIT [EXTRA...]: prints the benchmark's one line,
# with the words EXTRA (key=value) after the unit.
report() {
  python3 - "$@" <<'PY'
import sys
name, ours, ref, unit = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
if not (ours > 0 and ref > 0):
    sys.exit(f"{name}: no valid measurement (ours={ours} reference={ref})")
print(" ".join([f"{name} ratio={ours / ref:.3f} ours={ours:.6g} reference={ref:.6g} unit={unit}"]
               + sys.argv[5:]))
PY
}

# report_rounds NAME UNIT STATISTIC ROUNDS [EXTRA...]: the line of a case whose
# sides took turns (ROUNDS is what alternate_commands printed). STATISTIC
# "median" judges the ratio on the medians of the rounds and prints the best
# beside it; "best" the other way round. Peak memory, when it was sampled, is
# a second figure on the line: mem_ratio= ours_kb= reference_kb=.
report_rounds() {
  local name=$1 unit=$2 statistic=$3 best_o best_r median_o median_r kb_o kb_r memory
  read -r best_o best_r median_o median_r kb_o kb_r <<<"$4"
  shift 4
  memory=$(memory_words "$kb_o" "$kb_r") || return 1
  if [ "$statistic" = median ]; then
    report "$name" "$median_o" "$median_r" "$unit" \
      "$(side_words best "$best_o" "$best_r")" $memory "$@"
  else
    report "$name" "$best_o" "$best_r" "$unit" \
      "$(side_words median "$median_o" "$median_r")" $memory "$@"
  fi
}

# side_words LABEL OURS REFERENCE: "LABEL_ratio=R ours_LABEL=X reference_LABEL=Y".
side_words() {
  python3 -c 'import sys; l, o, r = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]); print(f"{l}_ratio={o / r:.3f} ours_{l}={o:.6g} reference_{l}={r:.6g}")' "$@"
}

# memory_words OURS_KB REFERENCE_KB: "mem_ratio=R ours_kb=X reference_kb=Y", or
# nothing when no memory was sampled (both 0).
memory_words() {
  [ "${1:-0}" != 0 ] || [ "${2:-0}" != 0 ] || return 0
  python3 -c 'import sys; o, r = int(sys.argv[1]), int(sys.argv[2]); print(f"mem_ratio={o / r:.3f} ours_kb={o} reference_kb={r}" if o > 0 and r > 0 else sys.exit(f"no valid memory figure (ours_kb={o} reference_kb={r})"))' "$1" "$2"
}

# fail NAME MESSAGE...: reports a wrong output on stderr and returns 1.
fail() {
  local name=$1
  shift
  echo "$name: $*" >&2
  return 1
}

# gbench PROGRAM FILTER [REPETITIONS]: the best repetition (default five) of the
# one Google Benchmark case of bench_PROGRAM matching FILTER, as real
# nanoseconds per iteration. Fails when the case reported an error (a wrong
# output) or did not run.
gbench() {
  gbench_best "$1" "${3:-5}" false "$2"
}

# gbench_pair PROGRAM OURS REFERENCE [REPETITIONS]: the best repetition
# (default five) of the cases of bench_PROGRAM matching the filters OURS and
# REFERENCE, run in one process with their repetitions in random interleaved
# order, so that a slow spell of the machine falls on both sides alike. Prints
# "OURS REFERENCE" in real nanoseconds per iteration; fails like gbench.
gbench_pair() {
  gbench_best "$1" "${4:-5}" true "$2" "$3"
}

# gbench_best PROGRAM REPETITIONS INTERLEAVE FILTER...: runs the cases of
# bench_PROGRAM matching any FILTER in one process (their repetitions in random
# order when INTERLEAVE is true) and prints, for each FILTER in turn, the best
# repetition of the cases it matches.
gbench_best() {
  local program=$1 repetitions=$2 interleave=$3 json log status=0 filter
  shift 3
  filter=$(printf '|(%s)' "$@")
  log=$(mktemp)
  json=$("$BUILD/bench/bench_$program" --benchmark_filter="${filter:1}" \
    --benchmark_format=json --benchmark_repetitions="$repetitions" --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving="$interleave" 2>"$log") || status=$?
  if [ "$status" -ne 0 ]; then
    echo "bench_$program $*: the program failed (status $status)" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  python3 -c '
import json, re, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") != "aggregate"]
bad = [b for b in runs if b.get("error_occurred")]
if bad:
    sys.stderr.write(open(sys.argv[1]).read())
    sys.exit("%s: %s" % (bad[0]["name"], bad[0].get("error_message", "error")))
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
best = []
for pattern in sys.argv[2:]:
    times = [b["real_time"] * scale[b["time_unit"]] for b in runs if re.search(pattern, b["name"])]
    if not times:
        sys.exit("no benchmark matched " + pattern)
    best.append(str(min(times)))
print(" ".join(best))' "$log" "$@" <<<"$json" || status=1
  rm -f "$log"
  return $status
}

# seconds COMMAND...: wall-clock seconds of one run of a command (which must
# succeed).
seconds() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
result = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
elapsed = time.perf_counter() - start
if result.returncode != 0:
    sys.exit(f"{' '.join(sys.argv[1:])} failed with status {result.returncode}")
print(elapsed)
PY
}

# alternate_commands N OURS REFERENCE: runs the commands OURS and REFERENCE
# (each a function or program name, with plain words as arguments, printing one
# number) in turn, N times, and prints "BEST_OURS BEST_REFERENCE MEDIAN_OURS
# MEDIAN_REFERENCE KB_OURS KB_REFERENCE" (report_rounds reads it), so a slow
# spell of the machine falls on both sides alike. Each side goes first in every
# other round: on a virtual machine the second run of a pair is the likelier to
# meet a fast spell. With BENCH_MEMORY=1 each run's processes are sampled
# (bench/peak_memory.py) and the KB figures are the largest resident set, summed
# over the side's processes, of any of that side's runs; otherwise both are 0.
# Every round's figures go to the error output.
alternate_commands() {
  local n=$1 run t ours="" ref="" kb_ours=0 kb_ref=0
  local -a ours_command ref_command
  read -ra ours_command <<<"$2"
  read -ra ref_command <<<"$3"
  for run in $(seq 1 "$n"); do
    if [ $((run % 2)) -eq 1 ]; then
      measured_run ours_command kb_ours || return 1
      ours="$ours $t"
    fi
    measured_run ref_command kb_ref || return 1
    ref="$ref $t"
    if [ $((run % 2)) -eq 0 ]; then
      measured_run ours_command kb_ours || return 1
      ours="$ours $t"
    fi
  done
  echo "rounds: ours$ours; reference$ref" >&2
  python3 -c '
import statistics, sys
ours, ref = (sys.argv[1].split(), sys.argv[2].split())
ours, ref = [float(x) for x in ours], [float(x) for x in ref]
print(min(ours), min(ref), statistics.median(ours), statistics.median(ref), sys.argv[3], sys.argv[4])' \
    "$ours" "$ref" "$kb_ours" "$kb_ref"
}

# measured_run COMMAND_ARRAY KB_VARIABLE: runs the command held in the array
# named COMMAND_ARRAY with its output in t (of the caller); with BENCH_MEMORY=1
# raises the variable named KB_VARIABLE to the run's peak memory.
measured_run() {
  local -n cmd=$1 kb=$2
  local file watcher peak shell=$BASHPID
  if [ "${BENCH_MEMORY:-0}" != 1 ]; then
    t=$("${cmd[@]}") || return 1
    return 0
  fi
  file=$(mktemp)
  rm -f "$file"
  python3 "$BENCH_TOP/bench/peak_memory.py" watch "$shell" "$file" &
  watcher=$!
  while [ ! -s "$file" ] && kill -0 "$watcher" 2>/dev/null; do sleep 0.01; done
  t=$("${cmd[@]}") || { kill "$watcher"; wait "$watcher" || true; rm -f "$file"; return 1; }
  kill "$watcher"
  wait "$watcher" || true
  peak=$(cat "$file")
  rm -f "$file"
  [ "$peak" -gt "$kb" ] && kb=$peak
  return 0
}

# alternate N PROGRAM OURS REFERENCE: alternate_commands over single runs of
# the bench_PROGRAM cases matching the filters OURS and REFERENCE
# (nanoseconds).
alternate() {
  alternate_commands "$1" "gbench $2 $3 1" "gbench $2 $4 1"
}
