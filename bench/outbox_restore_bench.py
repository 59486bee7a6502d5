#!/usr/bin/env python3
"""Start-up of the agent with a large outbox, as real processes on 127.0.0.1.

Each run: the agent, with the outbox on and movra-sink refusing every connection, keeps one
position report in radio-outbox and is stopped; the file is then filled with N copies of that
task in the history part (as a long catch-up during an outage leaves it). The agent starts again
against a movra-sink that answers, and the run reports the agent's peak resident size (VmHWM)
over its first seconds and the time from its start to the first POST of an observation that
movra-sink answered. Figures over the runs: min, median, max.

Usage: bench/outbox_restore_bench.py [--build build/release] [--runs 3] [--events 1000000]
                                     [--watch 20]
"""
import argparse
import pathlib
import sqlite3
import statistics
import sys
import time

import bench_rig
from bench_rig import read, wait_for


class Bench(bench_rig.ScratchRig):
    """A program directory in a scratch folder and the processes started for it."""

    def __init__(self, build):
        super().__init__(build, "mra-restorebench-", "RESTORE_BENCH_KEEP", stop_timeout=20)
        self.round = 0

    def start(self, refuse):
        """movra-sink (refusing or not), dispatch-sim with one radio and one fix, and the agent."""
        self.round += 1
        sink_port = self.start_sink(f"sink{self.round}", refuse)
        scenario = self.dir / "scenario.jsonl"
        bench_rig.write_scenario(scenario, 1.0, [1])
        sim_port = self.start_sim(f"sim{self.round}", 1, scenario)
        # Appended: the log of the first start stays beside the restore's.
        self.write_settings(sink_port, sim_port, log_mode="a", agent={"outbox": "on"})
        started = time.monotonic()
        agent = self.start_agent(f"agent{self.round}")
        return agent, started


def outbox_rows(path):
    if not path.exists():
        return 0
    db = sqlite3.connect(path, timeout=5)
    try:
        return db.execute("SELECT count(*) FROM outbox").fetchone()[0]
    except sqlite3.Error:
        return 0
    finally:
        db.close()


def fill(path, events):
    """Replaces the one kept task by `events` copies of it in the history part."""
    db = sqlite3.connect(path)
    try:
        row = db.execute("SELECT queued_at, radio_id, action, event_time, task FROM outbox LIMIT 1").fetchone()
        db.execute("DELETE FROM outbox")
        db.executemany("INSERT INTO outbox (part, queued_at, radio_id, action, event_time, task) "
                       "VALUES ('history', ?, ?, ?, ?, ?)", (row for _ in range(events)))
        db.commit()
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        db.close()


def one_run(build, events, watch):
    bench = Bench(build)
    try:
        agent, _ = bench.start(refuse=True)
        outbox = bench.prog / "radio-outbox"
        wait_for("a kept task", 60, lambda: outbox_rows(outbox) >= 1, agent)
        bench.stop_all()
        fill(outbox, events)

        agent, started = bench.start(refuse=False)
        first_post = None
        peak = 0
        deadline = started + watch
        while time.monotonic() < deadline:
            if agent.poll() is not None:
                raise RuntimeError(f"the agent ended with status {agent.returncode}: {read(bench.dir / 'agent2.err')}")
            peak = max(peak, bench_rig.status_kib(agent.pid, "VmHWM"))
            if first_post is None and bench_rig.answered_observations(bench.sink_log(f"sink{bench.round}")):
                first_post = time.monotonic() - started
            time.sleep(0.1)
        peak = max(peak, bench_rig.status_kib(agent.pid, "VmHWM"))
        if first_post is None:
            raise RuntimeError(f"no observation posted within {watch} s")
        return peak, first_post
    finally:
        bench.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--watch", type=float, default=20.0, help="seconds the agent is watched after its start")
    a = parser.parse_args()
    build = pathlib.Path(a.build).resolve()
    results = [one_run(build, a.events, a.watch) for _ in range(a.runs)]
    peaks = sorted(p / 1024 for p, _ in results)
    firsts = sorted(f for _, f in results)
    print(f"{a.events} queued events restored: peak resident min {peaks[0]:.1f} MiB, "
          f"median {statistics.median(peaks):.1f} MiB, max {peaks[-1]:.1f} MiB", flush=True)
    print(f"first POST after start: min {firsts[0]:.2f} s, median {statistics.median(firsts):.2f} s, "
          f"max {firsts[-1]:.2f} s", flush=True)


if __name__ == "__main__":
    sys.exit(main())
