#!/usr/bin/env python3
"""The time line of bench/startup_trace.sh: the player's main thread from its start to the main window's
first frame, in slices of 50 ms, from perf's samples (2 kHz, so each is half a millisecond of running) and
its switches off the processor (asleep, waiting for the disk, or taken off a processor it still wanted),
with the player's log lines of each slice.
  startup_trace.py <perf script output> <Player.log> <wall clock minus monotonic clock, seconds> [player pid]
The recording may hold other processes (a recording of every processor): the player is the given pid, else
the first KV-Player process in it."""
import collections
import datetime
import os
import re
import sys

SLICE = 0.050
SAMPLE_MS = 0.5
LINE = re.compile(r"^\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")
END_TEXT = "Main window: first frame shown"

perf_path, log_path, offset = sys.argv[1], sys.argv[2], float(sys.argv[3])
events = []
with open(perf_path, errors="replace") as f:
    for raw in f:
        m = LINE.match(raw)
        if m:
            comm, pid, tid, at, event, rest = m.groups()
            events.append((float(at) + offset, comm, int(pid), int(tid), event, rest))
main = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else \
    next((pid for at, comm, pid, tid, event, rest in events if comm == "KV-Player" and pid == tid), None)
if main is None:
    sys.exit("no sample of the player's main thread")
start = min(at for at, comm, pid, tid, event, rest in events if pid == main)


def log_time(line):
    return datetime.datetime.strptime(line[:28], "%Y-%m-%d %H:%M:%S.%f%z").timestamp()


log_lines = []
end = None
with open(log_path, errors="replace") as f:
    for line in f:
        try:
            at = log_time(line)
        except ValueError:
            continue
        log_lines.append((at, line[29:].strip()))
        if end is None and END_TEXT in line:
            end = at
if end is None:
    end = max(at for at, *_ in events)

running = collections.defaultdict(collections.Counter)  # slice -> dso -> samples
symbols = collections.Counter()
dsos = collections.Counter()
waiting = collections.defaultdict(collections.Counter)  # slice -> state -> seconds
off_since, off_state = None, None


def add_wait(a, b, state):
    while a < b:
        k = int((a - start) / SLICE)
        edge = start + (k + 1) * SLICE
        if edge <= a:  # rounding put a on the slice's edge
            k, edge = k + 1, edge + SLICE
        waiting[k][state] += min(b, edge) - a
        a = min(b, edge)


STATE_NAMES = {"S": "asleep", "D": "disk", "R": "preempted", "R+": "preempted"}
for at, comm, pid, tid, event, rest in events:
    if at > end:
        break
    if tid != main:
        continue
    k = int((at - start) / SLICE)
    if event == "cpu-clock":
        dso = re.findall(r"\(([^()]*)\)\s*$", rest)
        dso = os.path.basename(dso[0]) if dso else "?"
        sym = re.sub(r"\s*\([^()]*\)\s*$", "", rest).strip()
        sym = re.sub(r"^[0-9a-f]+\s*", "", sym) or "?"  # the address perf prints before the symbol
        running[k][dso] += 1
        dsos[dso] += 1
        symbols[(sym, dso)] += 1
for at, comm, pid, tid, event, rest in events:
    if at > end or event != "sched:sched_switch":
        continue
    prev = re.search(r"prev_pid=(\d+).*?prev_state=(\S+)", rest)
    nxt = re.search(r"next_pid=(\d+)", rest)
    if prev and int(prev.group(1)) == main:
        off_since, off_state = at, STATE_NAMES.get(prev.group(2), "asleep")
    elif nxt and int(nxt.group(1)) == main and off_since is not None:
        add_wait(off_since, at, off_state)
        off_since = None
if off_since is not None:
    add_wait(off_since, end, off_state)

slices = int((end - start) / SLICE) + 1
print(f"main thread {main}, from its first event to the first frame: {(end - start) * 1000:.0f} ms")
print("slice ms | ran ms (top libraries) | asleep / preempted / disk ms | log lines")
li = 0
for k in range(slices):
    a = start + k * SLICE
    top = ", ".join(f"{d} {n * SAMPLE_MS:.0f}" for d, n in running[k].most_common(3))
    w = waiting[k]
    lines = []
    while li < len(log_lines) and log_lines[li][0] < a + SLICE:
        lines.append(log_lines[li][1][:90])
        li += 1
    print(f"{k * SLICE * 1000:5.0f} | {sum(running[k].values()) * SAMPLE_MS:4.0f} ({top}) | "
          f"{w['asleep'] * 1000:3.0f} / {w['preempted'] * 1000:3.0f} / {w['disk'] * 1000:3.0f}")
    for text in lines:
        print(f"      | {text}")
total = collections.Counter()
for w in waiting.values():
    total.update(w)
print(f"\nin all: ran {sum(dsos.values()) * SAMPLE_MS:.0f} ms, asleep {total['asleep'] * 1000:.0f} ms, "
      f"preempted {total['preempted'] * 1000:.0f} ms, disk {total['disk'] * 1000:.0f} ms")
print("libraries, ms of the main thread's running:")
for d, n in dsos.most_common(15):
    print(f"  {n * SAMPLE_MS:7.1f}  {d}")
print("functions, ms:")
for (s, d), n in symbols.most_common(30):
    print(f"  {n * SAMPLE_MS:7.1f}  {s[:70]}  ({d})")
