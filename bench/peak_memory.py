#!/usr/bin/env python3
"""Peak memory of a process tree, in KiB, for the bench/cases scripts.

  peak_memory.py watch PID FILE   samples the resident set (VmRSS) summed over
                                  PID's descendants (not PID itself, nor this
                                  sampler) every 20 ms until SIGTERM, then
                                  writes the largest sum to FILE. FILE holds
                                  "0" once sampling has begun.
  peak_memory.py pss PID...       prints the proportional set size (Pss of
                                  /proc/PID/smaps_rollup) summed over the PIDs
                                  and all their descendants.
"""
import os
import signal
import sys
import time


def children(pid):
    """The direct children of pid, from every thread's children list."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.extend(int(c) for c in f.read().split())
    except OSError:
        pass  # the process ended meanwhile
    return found


def descendants(pid):
    out, todo = [], children(pid)
    while todo:
        child = todo.pop()
        out.append(child)
        todo.extend(children(child))
    return out


def field_kb(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
    except OSError:
        pass  # ended, or a kernel thread without the field
    return 0


def watch(root, path):
    me = os.getpid()
    peak = 0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with open(path, "w") as f:
        f.write("0\n")
    while not stop:
        total = sum(field_kb(f"/proc/{p}/status", "VmRSS:") for p in descendants(root) if p != me)
        peak = max(peak, total)
        time.sleep(0.02)
    with open(path, "w") as f:
        f.write(f"{peak}\n")


def pss(roots):
    pids = set()
    for root in roots:
        pids.add(root)
        pids.update(descendants(root))
    print(sum(field_kb(f"/proc/{p}/smaps_rollup", "Pss:") for p in pids))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "watch":
        watch(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) >= 3 and sys.argv[1] == "pss":
        pss([int(p) for p in sys.argv[2:]])
    else:
        sys.exit(__doc__)


main()
