#!/usr/bin/env python3
"""What idle players cost, read from /proc: each thread's processor time (the nanoseconds of its
schedstat) and its wake-ups (voluntary and involuntary switches of its status: each time it left the processor
and came back) over the same window, for every process named.
  idle_sample.py <seconds> <label> <pid> [<label> <pid> ...]
Prints each process's threads that ran or woke, by name, then one row per process against the aims:
its own threads (every thread but the simulated machine's, named "vm-...") at most 1 % of a core and
20 wake-ups a second in all, and every thread named (a thread that kept the program's name is not).
The simulated machine's threads stand in for the hypervisor and the guest, which run outside the
player: they are printed beside, not counted. Exits 1 when a row missed or could not be measured."""
import os
import sys
import time

CPU_AIM, WAKE_AIM = 1.0, 20.0  # per cent of one core; wake-ups a second, all the player's threads together


def threads(pid):
    """{tid: (name, processor nanoseconds, switches)} of a process; None when it has ended."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ran_ns = int(f.read().split()[0])
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        switches = 0
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                switches += int(line.split()[1])
        out[tid] = (name, ran_ns, switches)
    return out


def main():
    seconds = float(sys.argv[1])
    procs = list(zip(sys.argv[2::2], sys.argv[3::2]))
    before = {pid: threads(pid) for _, pid in procs}
    start = time.monotonic()
    time.sleep(seconds)
    after = {pid: threads(pid) for _, pid in procs}
    elapsed = time.monotonic() - start
    failed = False
    for label, pid in procs:
        a, b = before[pid], after[pid]
        if a is None or b is None:
            print(f"{label}: FAILED (process {pid} ended)")
            failed = True
            continue
        main_name = b.get(pid, ("?",))[0]
        own_cpu = own_wakes = vm_cpu = vm_wakes = 0.0
        unnamed = []
        rows = []
        for tid, (name, ran_ns, switches) in b.items():
            if tid != pid and name == main_name:
                unnamed.append(tid)
            if tid not in a:
                continue  # started during the window: its time is not all inside it
            cpu = (ran_ns - a[tid][1]) / 1e9 / elapsed * 100
            wakes = (switches - a[tid][2]) / elapsed
            if name.startswith("vm-"):
                vm_cpu += cpu
                vm_wakes += wakes
            else:
                own_cpu += cpu
                own_wakes += wakes
            if cpu >= 0.0005 or wakes >= 0.05:
                rows.append((wakes, cpu, tid, name))
        print(f"{label} (pid {pid}, {len(b)} threads, {elapsed:.0f} s):")
        for wakes, cpu, tid, name in sorted(rows, reverse=True):
            print(f"  {name:<16} {tid:>8}  {wakes:7.2f} wake-ups/s  {cpu * 0.6:6.3f} s of CPU a minute")
        cpu_ok, wake_ok = own_cpu <= CPU_AIM, own_wakes <= WAKE_AIM
        print(f"  {label}: the player's threads {own_cpu * 0.6:.3f} s of CPU a minute ({own_cpu:.2f} % of a core, "
              f"aim {CPU_AIM:g} %: {'met' if cpu_ok else 'missed'}), {own_wakes:.1f} wake-ups/s "
              f"(aim {WAKE_AIM:g}: {'met' if wake_ok else 'missed'}), unnamed threads: {len(unnamed)} "
              f"({'met' if not unnamed else 'missed: ' + ' '.join(unnamed)})")
        print(f"  {label}: the simulated machine's threads (vm-..., not counted) {vm_cpu * 0.6:.3f} s of CPU a minute, "
              f"{vm_wakes:.1f} wake-ups/s")
        failed = failed or not (cpu_ok and wake_ok and not unnamed)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
