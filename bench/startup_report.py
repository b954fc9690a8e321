#!/usr/bin/env python3
"""The report of bench/startup.sh: whole-process times from hyperfine's rounds, the aims, and the phase
table read from the players' logs of the same runs.
  startup_report.py <work folder> <rounds>"""
import datetime
import json
import os
import statistics
import sys

WORK, ROUNDS = sys.argv[1], int(sys.argv[2])
# Each aim is a ratio to its floor measured in the same rounds: Ready at most 1.25x (one process making a bare
# Qt application and starting the stand-in machine at the same time, start to the later of its event loop
# and the guest's call that Ready waits for), the window's first frame at most 1.5x an empty Qt Quick
# window's. The figure is the median of the rounds' ratios.
READY_AIM, WINDOW_AIM = 1.25, 1.5
FAILED = False  # a row that could not be worked out; the exit status says so

# The log lines that mark the phases, in the order of the start-up.
MARKERS = [
    ("main entered (libraries loaded, static objects made)", "Player state : launched with args"),
    ("configuration read", "Initializing configuration ..."),
    ("QML engine made", "uiInit: QML engine created"),
    ("instance taken, cloud module starts", "Initializing cld ..."),
    ("interface starts (core thread started)", "Initializing ui ..."),
    ("core thread: hypervisor chosen", "Initializing hypervisor..."),
    ("core thread: machine's kernel starts", "Player state: starting kernel"),
    ("guest's first call (properties)", "Player state: starting android"),
    ("Ready (guest's first displayed activity)", "Player state: ready"),
    ("main window made (plr.qml loaded)", "plrSetInitialWindowGeometry"),
    ("graphics start", "Initializing graphics ..."),
    ("IPC server starts", "Initializing ipc ..."),
    ("start-up complete", "Initialization complete"),
    ("main window's first frame shown", "Main window: first frame shown"),
]


def log_time(line):
    return datetime.datetime.strptime(line[:28], "%Y-%m-%d %H:%M:%S.%f%z").timestamp()


def times_of(name):
    out = []
    for r in range(1, ROUNDS + 1):
        with open(os.path.join(WORK, f"round{r}.json")) as f:
            for result in json.load(f)["results"]:
                if result["command"] == name:
                    out += [t * 1000.0 for t in result["times"]]
    return out


def spread(values):
    return f"{min(values):7.1f} / {statistics.median(values):7.1f} / {max(values):7.1f}"


def cpu_of(name):
    """Processor time (user + system, all threads and children) of each run of the command, in ms."""
    out = []
    for r in range(1, ROUNDS + 1):
        with open(os.path.join(WORK, f"round{r}.json")) as f:
            for result in json.load(f)["results"]:
                if result["command"] == name:
                    out.append((result["user"] + result["system"]) * 1000.0)
    return out


ready, window, empty, floor = times_of("ready"), times_of("window"), times_of("empty"), times_of("floor")

phases = {text: [] for _, text in MARKERS}
to_line = {"ready": [], "window": [], "empty": [], "floor": []}  # from the runs' own stamps
# The floor's parts, from its process start (its own lines): the application's event loop, the guest's first
# call and the call Ready waits for.
FLOOR_PARTS = [("Application ready", "bare application, its event loop"),
               ("Guest's first call", "machine, the guest's first call"),
               ("Guest's displayed activity", "machine, the guest's displayed activity (Ready's call)")]
floor_parts = {text: [] for text, _ in FLOOR_PARTS}
logs = os.path.join(WORK, "logs")
for run in sorted(os.listdir(logs), key=int):
    with open(os.path.join(logs, run, "start")) as f:
        words = f.read().split()
    label, start = words[0], words[1]
    if label not in to_line:  # the untimed warm-up
        continue
    if len(words) > 2:
        to_line[label].append((float(words[2]) - float(start)) * 1000.0)
    if label == "floor":
        with open(os.path.join(logs, run, "log")) as f:
            for line in f:
                for text, _ in FLOOR_PARTS:
                    if line.startswith(text + " at "):
                        floor_parts[text].append((float(line.split()[-1]) - float(start)) * 1000.0)
        continue
    if label == "empty" or not os.path.exists(os.path.join(logs, run, "log")):
        continue
    seen = {}
    with open(os.path.join(logs, run, "log"), errors="replace") as f:
        for line in f:
            for _, text in MARKERS:
                if text not in seen and text in line:
                    seen[text] = (log_time(line) - float(start)) * 1000.0
                    phases[text].append(seen[text])

print(f"whole processes over {ROUNDS} rounds, min / median / max ms: start to the line (the run's stamps);")
print("hyperfine's time of the whole run, which also ends the program, in brackets:")
print(f"  player, start to Ready:                      {spread(to_line['ready'])}  ({spread(ready)})")
print(f"  player, start to its window's first frame:   {spread(to_line['window'])}  ({spread(window)})")
print(f"  empty Qt Quick window, start to first frame: {spread(to_line['empty'])}  ({spread(empty)})")
print(f"  floor of Ready, start to the later of both:  {spread(to_line['floor'])}  ({spread(floor)})")
for text, name in FLOOR_PARTS:
    if floor_parts[text]:
        print(f"    of which {name}: {spread(floor_parts[text])}")
print("processor time of the same runs (user + system, every thread, until the run was ended), median ms: "
      f"player to Ready {statistics.median(cpu_of('ready')):.0f}, player to its first frame "
      f"{statistics.median(cpu_of('window')):.0f}, empty window {statistics.median(cpu_of('empty')):.0f}, "
      f"floor of Ready {statistics.median(cpu_of('floor')):.0f}")
print("player phases, median ms from the process start (runs) and the step from the line before:")
rows = [(statistics.median(phases[text]), name, len(phases[text])) for name, text in MARKERS if phases[text]]
previous = 0.0
for at, name, n in sorted(rows):
    print(f"  {at:7.1f} (+{at - previous:6.1f})  {name} ({n})")
    previous = at
machine = [b - a for a, b in zip(phases["Player state: starting kernel"], phases["Player state: starting android"])]
if machine:
    print(f"in the player, its kernel start to the guest's first call (median): {statistics.median(machine):.1f} ms")
print(f"floor of Ready: bare Qt application and stand-in machine at the same time "
      f"{statistics.median(to_line['floor']):.1f} ms (median)")
print(f"floor of the window: empty Qt Quick window {statistics.median(to_line['empty']):.1f} ms (median)")


def ratio_line(what, figures, floors, aim, floor_name):
    """The aim's line: the median of the per-round ratios of a figure to its floor of the same round."""
    ratios = [a / b for a, b in zip(figures, floors) if b > 0]
    if not ratios:
        print(f"{what} / {floor_name}: FAILED (no round has both figures)")
        global FAILED
        FAILED = True
        return
    ratio = statistics.median(ratios)
    q = statistics.quantiles(ratios, n=4) if len(ratios) >= 2 else [ratio, ratio, ratio]
    print(f"{what} / {floor_name}: {ratio:.2f}x (aim <= {aim:.2f}x): {'met' if ratio <= aim else 'missed'}; "
          f"middle half {q[0]:.2f}-{q[2]:.2f}x over {len(ratios)} interleaved rounds, medians "
          f"{statistics.median(figures):.1f} ms / {statistics.median(floors):.1f} ms")


# Per round (each round runs ready, window, empty and floor once, in that order): Ready against the floor of
# that round, the window against the empty window.
ratio_line("start to Ready", to_line["ready"], to_line["floor"], READY_AIM, "its floor")
ratio_line("start to the window's first frame", to_line["window"], to_line["empty"], WINDOW_AIM, "the empty window")
sys.exit(1 if FAILED else 0)
