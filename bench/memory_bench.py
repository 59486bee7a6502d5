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
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOKEN = "bench-token-5d1e"
PASSWORD = "bench-pass-8c2a"
QUEUE_CAPACITY = 10000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def wait_for(what, timeout, done, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: the agent ended with status {proc.returncode}")
        time.sleep(0.2)
    raise RuntimeError(f"{what}: not within {timeout} s")


def read(path):
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def listening_port(proc, out_path, name):
    for _ in range(300):
        text = read(out_path)
        if text.startswith("listening on "):
            return int(text.split()[2].rsplit(":", 1)[1])
        if proc.poll() is not None:
            raise RuntimeError(f"{name} did not start: {read(out_path)}")
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not start")


def fix(device_id, when):
    return {"$type": "GPSInfo", "ObjectType": {"$enum": "ObjectType", "value": 2}, "DeviceID": device_id,
            "Latitude": 60.0 + 0.00001 * device_id, "Longitude": 24.9 + 0.00001 * device_id, "Altitude": 20,
            "Speed": 12.5, "Direction": 90, "Radius": 0.0, "Rssi": -70, "GpsSource": 1, "Locked": False,
            "InfoDate": {"$date": when, "kind": "Utc"}, "MapEvents": []}


class Run:
    """One agent against a fresh movra-sink and dispatch-sim in a scratch folder."""

    def __init__(self, build, radios, events, at, refuse):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="mra-membench-"))
        self.procs = []
        prog = self.dir / "prog"
        (prog / "trbonet" / "lib").mkdir(parents=True)
        (prog / "lib").mkdir()
        shutil.copy(build / "movra-radio-agent", prog / "movra-radio-agent")
        for module in (build / "trbonet" / "lib").iterdir():
            shutil.copy(module, prog / "trbonet" / "lib" / module.name)
        when = time.strftime("%Y-%m-%dT%H:%M:%S.0000000", time.gmtime())
        with open(self.dir / "scenario.jsonl", "w") as f:
            f.write('{"wait": "login"}\n')
            for i in range(events):
                args = {"GPSData": [fix(1 + i % radios, when)]}
                f.write(json.dumps({"at": at, "event": "DeviceLocationChanged", "args": args}) + "\n")
        env = {k: v for k, v in os.environ.items() if k not in ("VQR_SETTINGS", "MOVRA_SINK_TOKEN")}
        sink_args = [str(build / "tools" / "movra-sink"), "--token", TOKEN, "--ca-out", str(prog / "lib" / "cacert.pem"),
                     "--log", str(self.dir / "sink.jsonl")]
        if refuse:
            sink_args.append("--fault-refuse")
        sink = self.spawn(sink_args, "sink", env)
        sink_port = listening_port(sink, self.dir / "sink.out", "movra-sink")
        sim = self.spawn([str(build / "tools" / "dispatch-sim"), "--password", PASSWORD, "--port", "0", "--radios",
                          str(radios), "--seed", "7", "--quiet", "--scenario", str(self.dir / "scenario.jsonl")],
                         "sim", env)
        sim_port = listening_port(sim, self.dir / "sim.out", "dispatch-sim")
        (prog / "settings.ini").write_text(
            f"[movra_service]\nservice_url = https://127.0.0.1:{sink_port}\ntoken = {TOKEN}\nprovider_key = bench\n\n"
            f"[trbonet]\nhost = 127.0.0.1\nport = {sim_port}\nusername = agent\npassword = {PASSWORD}\n\n"
            "[loggers]\nkeys = root\n\n[handlers]\nkeys = file\n\n[formatters]\nkeys = standard\n\n"
            "[logger_root]\nlevel = INFO\nhandlers = file\n\n"
            "[handler_file]\nclass = FileHandler\nlevel = NOTSET\nformatter = standard\nargs = ('agent.log', 'w')\n\n"
            "[formatter_standard]\nformat = %(asctime)s %(levelname)s %(name)s: %(message)s\n")
        self.log = prog / "agent.log"
        self.agent = self.spawn([str(prog / "movra-radio-agent"), "console"], "agent", env)

    def spawn(self, argv, name, env):
        out = open(self.dir / f"{name}.out", "w")
        err = open(self.dir / f"{name}.err", "w")
        proc = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        self.procs.append(proc)
        return proc

    def answered_observations(self):
        lines = read(self.dir / "sink.jsonl").splitlines()
        return sum(1 for line in lines if '"status":200' in line and "observation" in line)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if not os.environ.get("MEMORY_BENCH_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)


def posted_once(build, radios):
    # The fixes come once the agent has had time to load the list (they are dropped before).
    run = Run(build, radios, radios, 15.0, refuse=False)
    try:
        wait_for("device list", 120, lambda: f"Loaded {radios} devices" in read(run.log), run.agent)
        wait_for("observations", 600, lambda: run.answered_observations() >= radios, run.agent)
        time.sleep(1)
        return rss_kib(run.agent.pid)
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
        before = rss_kib(run.agent.pid)
        wait_for("full queue", 300, lambda: "Event queue is full (handle_update)" in read(run.log), run.agent)
        time.sleep(1)
        return rss_kib(run.agent.pid) - before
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
