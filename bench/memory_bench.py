#!/usr/bin/env python3
"""Resident size of the agent with a large fleet, as real processes on 127.0.0.1.

For each fleet size N: dispatch-sim with N radios sends one fix per radio after the agent
logs in; once movra-sink has answered every observation, the agent's resident size (VmRSS) is
read. Then, with a fleet of the queue's capacity: movra-sink refuses every connection, so the
fixes stay on the live queue until it is full; the size added is the resident size then minus
the size just before the fixes came. Each figure is taken in three runs (min, median, max).

Usage: bench/memory_bench.py [--build build/release] [--runs 3] [--radios 1000,10000]
                             [--queue 10000]
"""
import argparse
import pathlib
import statistics
import sys
import time

import bench_rig
from bench_rig import read, wait_for

QUEUE_CAPACITY = 10000


class Run(bench_rig.ScratchRig):
    """One agent against a fresh movra-sink and dispatch-sim in a scratch folder."""

    def __init__(self, build, radios, events, at, refuse):
        super().__init__(build, "mra-membench-", "MEMORY_BENCH_KEEP")
        bench_rig.write_scenario(self.dir / "scenario.jsonl", at, (1 + i % radios for i in range(events)))
        sink_port = self.start_sink("sink", refuse)
        sim_port = self.start_sim("sim", radios, self.dir / "scenario.jsonl")
        self.write_settings(sink_port, sim_port)
        self.log = self.prog / "agent.log"
        self.agent = self.start_agent("agent")

    def answered_observations(self):
        return bench_rig.answered_observations(self.sink_log("sink"))


def posted_once(build, radios):
    # The fixes come once the agent has had time to load the list (they are dropped before).
    run = Run(build, radios, radios, 15.0, refuse=False)
    try:
        wait_for("device list", 120, lambda: f"Loaded {radios} devices" in read(run.log), run.agent)
        wait_for("observations", 600, lambda: run.answered_observations() >= radios, run.agent)
        time.sleep(1)
        return bench_rig.status_kib(run.agent.pid, "VmRSS")
    finally:
        run.close()


def full_queue(build, capacity):
    # A few events beyond the capacity, so that the queue is known to be full.
    run = Run(build, capacity, capacity + 50, 15.0, refuse=True)
    try:
        wait_for("device list", 120, lambda: f"Loaded {capacity} devices" in read(run.log), run.agent)
        time.sleep(2)
        if "sending device-event" in read(run.log) or "Event queue is full" in read(run.log):
            raise RuntimeError("the fixes came before the size was taken; raise the delay")
        before = bench_rig.status_kib(run.agent.pid, "VmRSS")
        wait_for("full queue", 300, lambda: "Event queue is full (handle_update)" in read(run.log), run.agent)
        time.sleep(1)
        return bench_rig.status_kib(run.agent.pid, "VmRSS") - before
    finally:
        run.close()


def summary(name, kib):
    mib = sorted(k / 1024 for k in kib)
    print(f"{name}: min {mib[0]:.1f} MiB, median {statistics.median(mib):.1f} MiB, max {mib[-1]:.1f} MiB", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--radios", default="1000,10000")
    parser.add_argument("--queue", type=int, default=QUEUE_CAPACITY, help="0 skips the queue measurement")
    a = parser.parse_args()
    build = pathlib.Path(a.build).resolve()
    for n in (int(x) for x in a.radios.split(",") if x):
        summary(f"resident after {n} radios posted once", [posted_once(build, n) for _ in range(a.runs)])
    if a.queue:
        summary(f"added by a full live queue ({a.queue} events)", [full_queue(build, a.queue) for _ in range(a.runs)])


if __name__ == "__main__":
    sys.exit(main())
