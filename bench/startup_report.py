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
READY_AIM_MS, WINDOW_AIM_MS = 1000.0, 1500.0
# Where the floor measured in the same rounds is above an aim, the aim is this many times the floor.
RELATIVE_AIM = 1.2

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


ready, window, empty, app = times_of("ready"), times_of("window"), times_of("empty"), times_of("app")

phases = {text: [] for _, text in MARKERS}
to_line = {"ready": [], "window": [], "empty": [], "app": []}  # start to the line, from the run's own stamps
logs = os.path.join(WORK, "logs")
for run in sorted(os.listdir(logs), key=int):
    with open(os.path.join(logs, run, "start")) as f:
        words = f.read().split()
    label, start = words[0], words[1]
    if label not in to_line:  # the untimed warm-up
        continue
    if len(words) > 2:
        to_line[label].append((float(words[2]) - float(start)) * 1000.0)
    if label in ("empty", "app") or not os.path.exists(os.path.join(logs, run, "log")):
        continue
    seen = set()
    with open(os.path.join(logs, run, "log"), errors="replace") as f:
        for line in f:
            for _, text in MARKERS:
                if text not in seen and text in line:
                    seen.add(text)
                    phases[text].append((log_time(line) - float(start)) * 1000.0)

print(f"whole processes over {ROUNDS} rounds, min / median / max ms: start to the line (the run's stamps);")
print("hyperfine's time of the whole run, which also ends the program, in brackets:")
print(f"  player, start to Ready:                      {spread(to_line['ready'])}  ({spread(ready)})")
print(f"  player, start to its window's first frame:   {spread(to_line['window'])}  ({spread(window)})")
print(f"  empty Qt Quick window, start to first frame: {spread(to_line['empty'])}  ({spread(empty)})")
print(f"  bare Qt application, start to its event loop: {spread(to_line['app'])}  ({spread(app)})")
print("player phases, median ms from the process start (runs) and the step from the line before:")
rows = [(statistics.median(phases[text]), name, len(phases[text])) for name, text in MARKERS if phases[text]]
previous = 0.0
for at, name, n in sorted(rows):
    print(f"  {at:7.1f} (+{at - previous:6.1f})  {name} ({n})")
    previous = at
machine = [b - a for a, b in zip(phases["Player state: starting kernel"], phases["Player state: starting android"])]
floor_empty = statistics.median(to_line["empty"])
floor_machine = statistics.median(machine) if machine else 0.0
print(f"stand-in machine, its kernel start to the guest's first call (median): {floor_machine:.1f} ms")
ready_ms, window_ms = statistics.median(to_line["ready"]), statistics.median(to_line["window"])
floor_app = statistics.median(to_line["app"])
floor_ready = floor_app + floor_machine
print(f"floor of Ready: bare Qt application {floor_app:.1f} ms + stand-in machine {floor_machine:.1f} ms = "
      f"{floor_ready:.1f} ms; Ready at {ready_ms / floor_ready:.2f}x")
print(f"floor of the window: empty Qt Quick window {floor_empty:.1f} ms; window at {window_ms / floor_empty:.2f}x")


def aim_line(what, ms, aim_ms, floor_ms, floor_name):
    """The aim's line: the absolute aim, or, when the floor measured in these rounds is itself above it
    (a loaded machine), at most RELATIVE_AIM times that floor."""
    if ms <= aim_ms or floor_ms < aim_ms:
        print(f"{what} {ms:.1f} ms (aim <= {aim_ms:.0f} ms): {'met' if ms <= aim_ms else 'missed'}")
        return
    ratio = ms / floor_ms
    print(f"{what} {ms:.1f} ms = {ratio:.2f}x {floor_name} {floor_ms:.1f} ms, which is above the {aim_ms:.0f} ms "
          f"aim (aim <= {RELATIVE_AIM:.1f}x): {'met' if ratio <= RELATIVE_AIM else 'missed'}")


aim_line("start to Ready", ready_ms, READY_AIM_MS, floor_ready, "its floor")
aim_line("start to the window's first frame", window_ms, WINDOW_AIM_MS, floor_empty, "the empty window")
