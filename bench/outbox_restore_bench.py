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
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from memory_bench import PASSWORD, TOKEN, fix, listening_port, read, wait_for  # noqa: E402


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


class Bench:
    """A program directory in a scratch folder and the processes started for it."""

    def __init__(self, build):
        self.build = build
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="mra-restorebench-"))
        self.prog = self.dir / "prog"
        (self.prog / "trbonet" / "lib").mkdir(parents=True)
        (self.prog / "lib").mkdir()
        shutil.copy(build / "movra-radio-agent", self.prog / "movra-radio-agent")
        for module in (build / "trbonet" / "lib").iterdir():
            shutil.copy(module, self.prog / "trbonet" / "lib" / module.name)
        self.env = {k: v for k, v in os.environ.items() if k not in ("VQR_SETTINGS", "MOVRA_SINK_TOKEN")}
        self.procs = []
        self.round = 0

    def spawn(self, argv, name):
        out = open(self.dir / f"{name}.out", "w")
        err = open(self.dir / f"{name}.err", "w")
        proc = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=self.env)
        self.procs.append(proc)
        return proc

    def start(self, refuse):
        """movra-sink (refusing or not), dispatch-sim with one radio and one fix, and the agent."""
        self.round += 1
        sink_args = [str(self.build / "tools" / "movra-sink"), "--token", TOKEN,
                     "--ca-out", str(self.prog / "lib" / "cacert.pem"), "--log", str(self.sink_log())]
        if refuse:
            sink_args.append("--fault-refuse")
        sink = self.spawn(sink_args, f"sink{self.round}")
        sink_port = listening_port(sink, self.dir / f"sink{self.round}.out", "movra-sink")
        scenario = self.dir / "scenario.jsonl"
        when = time.strftime("%Y-%m-%dT%H:%M:%S.0000000", time.gmtime())
        scenario.write_text('{"wait": "login"}\n'
                            f'{{"at": 1.0, "event": "DeviceLocationChanged", "args": {{"GPSData": [{json.dumps(fix(1, when))}]}}}}\n')
        sim = self.spawn([str(self.build / "tools" / "dispatch-sim"), "--password", PASSWORD, "--port", "0",
                          "--radios", "1", "--seed", "7", "--quiet", "--scenario", str(scenario)], f"sim{self.round}")
        sim_port = listening_port(sim, self.dir / f"sim{self.round}.out", "dispatch-sim")
        (self.prog / "settings.ini").write_text(
            f"[movra_service]\nservice_url = https://127.0.0.1:{sink_port}\ntoken = {TOKEN}\nprovider_key = bench\n\n"
            f"[trbonet]\nhost = 127.0.0.1\nport = {sim_port}\nusername = agent\npassword = {PASSWORD}\n\n"
            "[agent]\noutbox = on\n\n"
            "[loggers]\nkeys = root\n\n[handlers]\nkeys = file\n\n[formatters]\nkeys = standard\n\n"
            "[logger_root]\nlevel = INFO\nhandlers = file\n\n"
            "[handler_file]\nclass = FileHandler\nlevel = NOTSET\nformatter = standard\nargs = ('agent.log', 'a')\n\n"
            "[formatter_standard]\nformat = %(asctime)s %(levelname)s %(name)s: %(message)s\n")
        started = time.monotonic()
        agent = self.spawn([str(self.prog / "movra-radio-agent"), "console"], f"agent{self.round}")
        return agent, started

    def sink_log(self):
        return self.dir / f"sink{self.round}.jsonl"

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []

    def close(self):
        self.stop_all()
        if not os.environ.get("RESTORE_BENCH_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)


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
            peak = max(peak, status_kib(agent.pid, "VmHWM"))
            if first_post is None and any('"status":200' in line and "observation" in line
                                          for line in read(bench.sink_log()).splitlines()):
                first_post = time.monotonic() - started
            time.sleep(0.1)
        peak = max(peak, status_kib(agent.pid, "VmHWM"))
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
