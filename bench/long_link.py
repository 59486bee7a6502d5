#!/usr/bin/env python3
"""Delivery over a long link: the agent's observations per second when each round trip to Movra
takes RTT, with the live sender's [agent] connections and keep_alive, against the limit each
set-up allows; then the agent's CPU per delivery with keep-alive on loopback against the bare
fresh-TLS loop's CPU per POST.

movra-sink runs behind its delay relay (--rtt-ms): every chunk passed on RTT/2 after it arrived,
each way, a new connection's first byte RTT later still. dispatch-sim floods 2,000 radios with
position fixes at 1,500 a second (--random-mix: its random mix of events), more than any set-up
delivers, so the live queue stays full. Per set-up, min / median / max of the
rounds, and the median against its limit:
  defaults (1 connection, a fresh one per post): 1 / (3 x RTT), TCP + TLS + the request
  connections = 32, keep_alive = off:           32 / (3 x RTT)   (goal: at least 0.8 of it)
  connections = 32, keep_alive = on:            32 / RTT         (goal: at least 0.8 of it)
The CPU part runs the bare loop and the agent (connections = 32, keep_alive = on, no delay) in
turns, as bench/throughput.py does (goal: agent CPU per delivery at most half the bare loop's).
The dispatch part measures the agent's CPU per DeviceLocationChanged event from its socket to
the live queue: Movra refuses every connection, so the sender only waits, and dispatch-sim sends
2,000 events per second; the events are counted by the agent's own metrics.

Usage: bench/long_link.py [--build build/release] [--rounds 3] [--seconds 15] [--rtt-ms 50]
                          [--parts dispatch,rtt,cpu] [--random-mix] [--dispatch-perf FILE]
Needs a built tree: cmake --build --preset release (targets movra-radio-agent, dispatch-sim,
movra-sink, bare_post_loop).
"""
import argparse
import json
import os
import re
import socket
import time
import urllib.request
import statistics
import subprocess
import sys

import signal

import bench_rig
import throughput
from bench_rig import listening_port, stop

RADIOS = 2000
FLOOD_RATE = 1500


class LongLinkBench(throughput.Bench):
    def __init__(self, args):
        super().__init__(args)
        self.args.agent = None
        self.args.perf = None
        self.agent_options = {}
        self.dispatch_perf = args.dispatch_perf
        # Position fixes only instead of dispatch-sim's random mix of events.
        self.fixes_only = False

    def start_sink(self, rtt_ms=0):
        """movra-sink, behind the delay relay when rtt_ms is not 0."""
        stop(self.sink, timeout=15)
        env = dict(os.environ, MOVRA_SINK_TOKEN=self.token)
        out = os.path.join(self.prog, "sink.out")
        self.sink_log = os.path.join(self.prog, "sink.jsonl")
        argv = bench_rig.sink_argv(os.path.join(self.prog, "tools", "movra-sink"),
                                   os.path.join(self.prog, "lib", "cacert.pem"), self.sink_log)
        if rtt_ms:
            argv += ["--rtt-ms", str(rtt_ms)]
        self.sink = subprocess.Popen(argv, stdout=open(out, "w"), stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        self.sink_port = listening_port(self.sink, out, "movra-sink")

    def fixes_scenario(self, radios, rate, seconds):
        """A scenario of position fixes only, round the fleet at `rate`, from 3 s after the login."""
        scenario = os.path.join(self.prog, "fixes.jsonl")
        when = time.strftime("%Y-%m-%dT%H:%M:%S.0000000", time.gmtime())
        with open(scenario, "w") as f:
            f.write('{"wait": "login"}\n')
            for i in range(int(rate * seconds)):
                args = {"GPSData": [bench_rig.fix(1 + i % radios, when)]}
                f.write(json.dumps({"at": 3 + i / rate, "event": "DeviceLocationChanged", "args": args}) + "\n")
        return scenario

    def start_sim(self, radios, rate, scenario=None):
        if scenario is None and self.fixes_only:
            scenario = self.fixes_scenario(radios, rate, self.args.warmup + self.args.seconds + 15)
        if scenario is None:
            return super().start_sim(radios, rate)
        env = dict(os.environ, DISPATCH_SIM_PASSWORD=self.password)
        out = os.path.join(self.prog, "sim.out")
        argv = bench_rig.sim_argv(os.path.join(self.prog, "tools", "dispatch-sim"), radios, "--rate", "0",
                                  "--scenario", scenario)
        sim = subprocess.Popen(argv, stdout=open(out, "w"), stderr=open(os.path.join(self.prog, "sim.log"), "w"),
                               stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        return sim, listening_port(sim, out, "dispatch-sim")

    def dispatch_cpu(self, seconds, rate=2000):
        """CPU milliseconds per DeviceLocationChanged event read, with Movra refusing."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            status_port = s.getsockname()[1]
        self.agent_options = {"status_listen": f"127.0.0.1:{status_port}"}
        sim, sim_port = self.start_sim(RADIOS, 0, self.fixes_scenario(RADIOS, rate, seconds + 12))
        agent = None
        try:
            self.write_settings(sim_port, "INFO")
            agent = subprocess.Popen([os.path.join(self.prog, "movra-radio-agent"), "console"], cwd=self.prog,
                                     stdout=open(os.path.join(self.prog, "agent.console.log"), "w"),
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

            def events():
                try:
                    text = urllib.request.urlopen(
                        f"http://127.0.0.1:{status_port}/metrics", timeout=5).read().decode()
                except OSError:  # not listening yet
                    return 0.0
                text = text if text else urllib.request.urlopen(f"http://127.0.0.1:{status_port}/metrics", timeout=5).read().decode()
                m = re.search(r'movra_radio_agent_dispatch_events_total\{event="DeviceLocationChanged"\} (\S+)', text)
                return float(m.group(1)) if m else 0.0

            bench_rig.wait_for("first events", 60, lambda: events() > 0, agent)
            time.sleep(2)
            e0, c0 = events(), throughput.cpu_seconds(agent.pid)
            perf = None
            if self.dispatch_perf:
                perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "--call-graph", "dwarf",
                                         "-o", self.dispatch_perf, "-p", str(agent.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.dispatch_perf = None
            time.sleep(seconds)
            if perf is not None:
                perf.send_signal(signal.SIGINT)
                perf.wait()
            e1, c1 = events(), throughput.cpu_seconds(agent.pid)
        finally:
            stop(agent, (signal.SIGINT, signal.SIGINT), timeout=15)
            stop(sim, timeout=15)
        return (c1 - c0) / (e1 - e0), (e1 - e0) / seconds

    def write_settings(self, sim_port, level):
        bench_rig.write_private(os.path.join(self.prog, "settings.ini"), bench_rig.settings_text(
            self.sink_port, self.token, sim_port, self.password, level=level,
            log_format=bench_rig.EXAMPLE_LOG_FORMAT, agent=self.agent_options))


def summary(values):
    return f"min {min(values):8.2f}  median {statistics.median(values):8.2f}  max {max(values):8.2f}"


SETUPS = [
    ("defaults", {}, 1 / 3),
    ("connections=32 keep_alive=off", {"connections": 32, "keep_alive": "off"}, 32 / 3),
    ("connections=32 keep_alive=on", {"connections": 32, "keep_alive": "on"}, 32),
]


def dispatch(bench, args):
    stop(bench.sink, timeout=15)
    # Movra refuses: nothing is delivered, the queue fills and stays full.
    env = dict(os.environ, MOVRA_SINK_TOKEN=bench.token)
    out = os.path.join(bench.prog, "sink.out")
    bench.sink = subprocess.Popen(
        bench_rig.sink_argv(os.path.join(bench.prog, "tools", "movra-sink"), os.path.join(bench.prog, "lib", "cacert.pem"),
                            os.path.join(bench.prog, "sink.jsonl"), refuse=True),
        stdout=open(out, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    bench.sink_port = listening_port(bench.sink, out, "movra-sink")
    rows = []
    for r in range(args.rounds):
        cpu, rate = bench.dispatch_cpu(args.seconds)
        rows.append(cpu * 1e6)
        print(f"round {r + 1}: dispatch side {rate:7.1f} events/s, {cpu * 1e6:7.1f} us CPU each", flush=True)
    print(f"dispatch side, us CPU per DeviceLocationChanged   {summary(rows)}")
    stop(bench.sink, timeout=15)
    bench.sink = None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    bench_rig.add_run_arguments(parser, seconds=15)
    parser.add_argument("--rtt-ms", type=int, default=50)
    parser.add_argument("--parts", default="dispatch,rtt,cpu",
                        help="which parts to run, of dispatch, rtt and cpu (all by default)")
    parser.add_argument("--random-mix", action="store_true",
                        help="flood the long link with dispatch-sim's random mix of events, not position fixes")
    parser.add_argument("--dispatch-perf", help="record a perf profile of the dispatch part's first round here")
    args = parser.parse_args()

    bench = LongLinkBench(args)
    bench.install()
    parts = set(args.parts.split(","))
    try:
        if "dispatch" in parts:
            dispatch(bench, args)
        if "rtt" in parts:
            long_link(bench, args)
        if "cpu" in parts:
            loopback_cpu(bench, args)
    except RuntimeError as e:  # movra-sink or dispatch-sim did not start
        sys.exit(f"long_link: {e}")
    finally:
        stop(bench.sink, timeout=15)


def long_link(bench, args):
    rtt = args.rtt_ms / 1000
    bench.start_sink(args.rtt_ms)
    # Position fixes, each one an observation: the random mix's list reloads would spend the
    # two cores this machine shares with movra-sink's TLS on work that delivers nothing.
    bench.fixes_only = not args.random_mix
    results = {name: [] for name, _, _ in SETUPS}
    for r in range(args.rounds):
        for name, options, per_rtt in SETUPS:
            bench.agent_options = options
            rate, cpu, _ = bench.run_agent(RADIOS, FLOOD_RATE, args.warmup, args.seconds)
            results[name].append(rate)
            print(f"round {r + 1}: {name:32s} {rate:7.1f}/s  ({rate / (per_rtt / rtt):4.2f} of the limit "
                  f"{per_rtt / rtt:.1f}/s)  {cpu * 1000:6.2f} ms CPU each", flush=True)
    print(f"deliveries per second at {args.rtt_ms} ms round trip, {RADIOS} radios flooding "
          f"({'the random mix' if args.random_mix else 'position fixes'}):")
    for name, _, per_rtt in SETUPS:
        limit = per_rtt / rtt
        median = statistics.median(results[name])
        print(f"  {name:32s} {summary(results[name])}   limit {limit:6.1f}/s, median {median / limit:4.2f} of it")

def loopback_cpu(bench, args):
    bench.start_sink(0)
    bench.agent_options = {}
    bench.run_agent(25, 20, 3, 1)
    body = bench.body_file()
    # Position fixes only, each one an observation as each of the bare loop's POSTs is; then
    # dispatch-sim's random mix, where a percent of the events reload the whole device list
    # and many make no observation.
    for workload, fixes_only in (("position fixes", True), ("random mix", False)):
        bench.fixes_only = fixes_only
        rows = []
        for r in range(args.rounds):
            _, bare_cpu = bench.run_bare(args.seconds, body)
            bench.agent_options = {"connections": 32, "keep_alive": "on"}
            agent_rate, agent_cpu, _ = bench.run_agent(RADIOS, FLOOD_RATE, args.warmup, args.seconds)
            rows.append((agent_cpu, bare_cpu))
            print(f"round {r + 1}, {workload}: agent kept alive {agent_rate:7.1f}/s {agent_cpu * 1000:6.3f} ms CPU each | "
                  f"bare fresh TLS {bare_cpu * 1000:6.3f} ms CPU each | ratio {agent_cpu / bare_cpu:5.2f}", flush=True)
        print(f"CPU on loopback, {workload} at {FLOOD_RATE}/s:")
        print(f"  agent kept alive ms/delivery   {summary([a * 1000 for a, _ in rows])}")
        print(f"  bare fresh TLS ms/POST         {summary([b * 1000 for _, b in rows])}")
        print(f"  ratio agent/bare               {summary([a / b for a, b in rows])}   (goal <= 0.5)")
    bench.fixes_only = False

if __name__ == "__main__":
    main()
