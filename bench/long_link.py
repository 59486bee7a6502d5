#!/usr/bin/env python3
"""Delivery over a long link: the agent's observations per second when each round trip to Movra
takes RTT, with the live sender's [agent] connections and keep_alive, against the limit each
set-up allows; then the agent's CPU per delivery with keep-alive on loopback against the bare
fresh-TLS loop's CPU per POST.

movra-sink runs behind its delay relay (--rtt-ms): every chunk passed on RTT/2 after it arrived,
each way, a new connection's first byte RTT later still. dispatch-sim floods 2,000 radios, more
than any set-up delivers, so the live queue stays full. Per set-up, min / median / max of the
rounds, and the median against its limit:
  defaults (1 connection, a fresh one per post): 1 / (3 x RTT), TCP + TLS + the request
  connections = 32, keep_alive = off:           32 / (3 x RTT)   (goal: at least 0.8 of it)
  connections = 32, keep_alive = on:            32 / RTT         (goal: at least 0.8 of it)
The CPU part runs the bare loop and the agent (connections = 32, keep_alive = on, no delay) in
turns, as bench/throughput.py does (goal: agent CPU per delivery at most half the bare loop's).

Usage: bench/long_link.py [--build build/release] [--rounds 3] [--seconds 15] [--rtt-ms 50]
                          [--no-cpu]
Needs a built tree: cmake --build --preset release (targets movra-radio-agent, dispatch-sim,
movra-sink, bare_post_loop).
"""
import argparse
import os
import statistics
import subprocess
import sys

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--warmup", type=float, default=6)
    parser.add_argument("--rtt-ms", type=int, default=50)
    parser.add_argument("--no-cpu", action="store_true")
    args = parser.parse_args()

    bench = LongLinkBench(args)
    bench.install()
    rtt = args.rtt_ms / 1000
    try:
        bench.start_sink(args.rtt_ms)
        results = {name: [] for name, _, _ in SETUPS}
        for r in range(args.rounds):
            for name, options, per_rtt in SETUPS:
                bench.agent_options = options
                rate, cpu, _ = bench.run_agent(RADIOS, FLOOD_RATE, args.warmup, args.seconds)
                results[name].append(rate)
                print(f"round {r + 1}: {name:32s} {rate:7.1f}/s  ({rate / (per_rtt / rtt):4.2f} of the limit "
                      f"{per_rtt / rtt:.1f}/s)  {cpu * 1000:6.2f} ms CPU each", flush=True)
        print(f"deliveries per second at {args.rtt_ms} ms round trip, {RADIOS} radios flooding:")
        for name, _, per_rtt in SETUPS:
            limit = per_rtt / rtt
            median = statistics.median(results[name])
            print(f"  {name:32s} {summary(results[name])}   limit {limit:6.1f}/s, median {median / limit:4.2f} of it")

        if args.no_cpu:
            return
        bench.start_sink(0)
        bench.agent_options = {}
        bench.run_agent(25, 20, 3, 1)
        body = bench.body_file()
        rows = []
        for r in range(args.rounds):
            _, bare_cpu = bench.run_bare(args.seconds, body)
            bench.agent_options = {"connections": 32, "keep_alive": "on"}
            agent_rate, agent_cpu, _ = bench.run_agent(RADIOS, FLOOD_RATE, args.warmup, args.seconds)
            rows.append((agent_cpu, bare_cpu))
            print(f"round {r + 1}: agent kept alive {agent_rate:7.1f}/s {agent_cpu * 1000:6.3f} ms CPU each | "
                  f"bare fresh TLS {bare_cpu * 1000:6.3f} ms CPU each | ratio {agent_cpu / bare_cpu:5.2f}", flush=True)
        print("CPU on loopback:")
        print(f"  agent kept alive ms/delivery   {summary([a * 1000 for a, _ in rows])}")
        print(f"  bare fresh TLS ms/POST         {summary([b * 1000 for _, b in rows])}")
        print(f"  ratio agent/bare               {summary([a / b for a, b in rows])}   (goal <= 0.5)")
    except RuntimeError as e:  # movra-sink or dispatch-sim did not start
        sys.exit(f"long_link: {e}")
    finally:
        stop(bench.sink, timeout=15)


if __name__ == "__main__":
    main()
