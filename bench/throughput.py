#!/usr/bin/env python3
"""The agent end to end against a bare libcurl loop, on this machine, in one run.

Starts movra-sink once, then runs in turns (interleaved, so that a change in the machine's
load hits both sides alike):
  bare   bench/bare_post_loop posting one observation body again and again to the sink,
         a new handle and a fresh TLS connection per POST;
  agent  the installed agent in console mode against dispatch-sim flooding 1,000 radios at
         1.5 times the rate the bare loop reached, so that the live queue stays full; its
         status store lies in the program directory on the normal disk.
Prints, per round and as min / median / max: deliveries per second and CPU milliseconds per
delivery of each side and their ratios (goals: agent/bare rate >= 0.9, CPU <= 1.5).
Then runs the agent with 25 radios at 2 events per second and prints the latency from an event
leaving dispatch-sim (the fix's UTC time) to its body reaching the sink: median and p99.

Usage: bench/throughput.py [--build build/release] [--rounds 3] [--seconds 20]
                           [--latency-seconds 40] [--no-latency] [--agent BINARY]
                           [--perf PERF_DATA_FILE]
Needs a built tree: cmake --build --preset release (targets movra-radio-agent, dispatch-sim,
movra-sink, bare_post_loop).
"""
import argparse
import datetime
import json
import os
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import time

import bench_rig
from bench_rig import listening_port, stop

HERTZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HERTZ  # utime, stime


def observations(path):
    """Answered observation POSTs in the sink's log so far, and the log's lines."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except FileNotFoundError:
        return 0, []
    n = sum(1 for line in lines if '\\"observation\\"' in line and '"status":200' in line)
    return n, lines


def parse_time(text):
    return datetime.datetime.fromisoformat(text)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.prog = os.path.join(self.build, "bench-run")
        self.token = secrets.token_hex(16)
        self.password = secrets.token_hex(12)
        self.sink = None

    def install(self):
        shutil.rmtree(self.prog, ignore_errors=True)
        subprocess.run(["cmake", "--install", self.build, "--prefix", self.prog], check=True,
                       stdout=subprocess.DEVNULL)
        if self.args.agent:
            shutil.copy2(self.args.agent, os.path.join(self.prog, "movra-radio-agent"))

    def start_sink(self):
        env = dict(os.environ, MOVRA_SINK_TOKEN=self.token)
        out = os.path.join(self.prog, "sink.out")
        self.sink_log = os.path.join(self.prog, "sink.jsonl")
        self.sink = subprocess.Popen(
            bench_rig.sink_argv(os.path.join(self.prog, "tools", "movra-sink"),
                                os.path.join(self.prog, "lib", "cacert.pem"), self.sink_log),
            stdout=open(out, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        self.sink_port = listening_port(self.sink, out, "movra-sink")

    def start_sim(self, radios, rate):
        env = dict(os.environ, DISPATCH_SIM_PASSWORD=self.password)
        out = os.path.join(self.prog, "sim.out")
        sim = subprocess.Popen(
            bench_rig.sim_argv(os.path.join(self.prog, "tools", "dispatch-sim"), radios, "--rate", str(rate)),
            stdout=open(out, "w"), stderr=open(os.path.join(self.prog, "sim.log"), "w"),
            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        return sim, listening_port(sim, out, "dispatch-sim")

    def write_settings(self, sim_port, level):
        bench_rig.write_private(os.path.join(self.prog, "settings.ini"), bench_rig.settings_text(
            self.sink_port, self.token, sim_port, self.password, level=level,
            log_format=bench_rig.EXAMPLE_LOG_FORMAT))

    def run_agent(self, radios, rate, warmup, seconds, level="INFO"):
        """(deliveries per second, CPU seconds per delivery, new sink log lines)"""
        sim, sim_port = self.start_sim(radios, rate)
        agent = None
        try:
            self.write_settings(sim_port, level)
            agent = subprocess.Popen([os.path.join(self.prog, "movra-radio-agent"), "console"], cwd=self.prog,
                                     stdout=open(os.path.join(self.prog, "agent.console.log"), "w"),
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            n_start, lines = observations(self.sink_log)
            first_line = len(lines)
            time.sleep(warmup)
            n0, _ = observations(self.sink_log)
            c0, t0 = cpu_seconds(agent.pid), time.monotonic()
            perf = None
            if self.args.perf and radios > 25:
                perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-g", "-o",
                                         self.args.perf, "-p", str(agent.pid)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            time.sleep(seconds)
            if perf is not None:
                perf.send_signal(signal.SIGINT)
                perf.wait()
            n1, lines = observations(self.sink_log)
            c1, t1 = cpu_seconds(agent.pid), time.monotonic()
            if agent.poll() is not None:
                sys.exit("throughput: the agent ended early; see agent.console.log and agent.log")
        finally:
            stop(agent, (signal.SIGINT, signal.SIGINT), timeout=15)
            stop(sim, timeout=15)
        delivered = n1 - n0
        if delivered <= 0:
            sys.exit("throughput: the agent delivered nothing; see agent.log")
        return delivered / (t1 - t0), (c1 - c0) / delivered, lines[first_line:]

    def run_bare(self, seconds, body_file):
        url = f"https://127.0.0.1:{self.sink_port}/api/v1.0/sensors/movraradioagent/bench/status"
        out = subprocess.run([os.path.join(self.build, "bench", "bare_post_loop"), url,
                              os.path.join(self.prog, "lib", "cacert.pem"), self.token, str(seconds), body_file],
                             check=True, capture_output=True, text=True).stdout
        m = re.search(r"posts=(\d+) seconds=([\d.]+) cpu_seconds=([\d.]+)", out)
        posts, wall, cpu = int(m.group(1)), float(m.group(2)), float(m.group(3))
        return posts / wall, cpu / posts

    def body_file(self):
        """One body the agent posted, for the bare loop to post."""
        path = os.path.join(self.prog, "body.json")
        _, lines = observations(self.sink_log)
        for line in reversed(lines):
            entry = json.loads(line)
            if '"observation"' in entry["body"]:
                with open(path, "w") as f:
                    f.write(entry["body"])
                return path
        sys.exit("throughput: no observation body to post")


def summary(values):
    return f"min {min(values):8.3f}  median {statistics.median(values):8.3f}  max {max(values):8.3f}"


def latencies(lines):
    """Milliseconds from a fix's UTC time to its body at the sink, position fixes only."""
    out = []
    for line in lines:
        entry = json.loads(line)
        if entry.get("status") != 200 or '"observation"' not in entry["body"]:
            continue
        body = json.loads(entry["body"])
        data = body.get("data", body)
        additional = data.get("additional", {})
        if additional.get("event_action") != "device_location_changed" or "recorded_at" not in data:
            continue
        delta = parse_time(entry["received_at"]) - parse_time(data["recorded_at"])
        out.append(delta.total_seconds() * 1000)
    return out


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    bench_rig.add_run_arguments(parser, seconds=20)
    parser.add_argument("--latency-seconds", type=float, default=40)
    parser.add_argument("--no-latency", action="store_true")
    parser.add_argument("--perf", help="record a perf profile (cpu-clock) of the agent into this file")
    parser.add_argument("--agent", help="run this agent binary instead of the built one (an older build, say)")
    args = parser.parse_args()

    bench = Bench(args)
    bench.install()
    try:
        bench.start_sink()
        # A short agent run gives the bare loop a real observation body to post.
        bench.run_agent(25, 20, 3, 1)
        body = bench.body_file()
        rows = []
        for r in range(args.rounds):
            bare_rate, bare_cpu = bench.run_bare(args.seconds, body)
            rate = max(50, int(bare_rate * 1.5))
            agent_rate, agent_cpu, _ = bench.run_agent(1000, rate, args.warmup, args.seconds)
            rows.append((agent_rate, bare_rate, agent_cpu, bare_cpu))
            print(f"round {r + 1}: agent {agent_rate:7.1f}/s {agent_cpu * 1000:6.2f} ms CPU each | "
                  f"bare {bare_rate:7.1f}/s {bare_cpu * 1000:6.2f} ms CPU each | "
                  f"rate ratio {agent_rate / bare_rate:5.2f} | CPU ratio {agent_cpu / bare_cpu:5.2f}", flush=True)
        print(f"agent deliveries/s      {summary([r[0] for r in rows])}")
        print(f"bare POSTs/s            {summary([r[1] for r in rows])}")
        print(f"agent CPU ms/delivery   {summary([r[2] * 1000 for r in rows])}")
        print(f"bare CPU ms/POST        {summary([r[3] * 1000 for r in rows])}")
        print(f"rate ratio agent/bare   {summary([r[0] / r[1] for r in rows])}   (goal >= 0.9)")
        print(f"CPU ratio agent/bare    {summary([r[2] / r[3] for r in rows])}   (goal <= 1.5)")
        if not args.no_latency:
            medians, p99s = [], []
            for r in range(args.rounds):
                _, _, lines = bench.run_agent(25, 2, 3, args.latency_seconds)
                ms = latencies(lines)
                if not ms:
                    sys.exit("throughput: no position fix reached the sink")
                medians.append(statistics.median(ms))
                p99s.append(percentile(ms, 99))
                print(f"latency round {r + 1}: {len(ms)} fixes, median {medians[-1]:.1f} ms, p99 {p99s[-1]:.1f} ms",
                      flush=True)
            print(f"latency median ms       {summary(medians)}")
            print(f"latency p99 ms          {summary(p99s)}")
    except RuntimeError as e:  # movra-sink or dispatch-sim did not start
        sys.exit(f"throughput: {e}")
    finally:
        stop(bench.sink, timeout=15)


if __name__ == "__main__":
    main()
