#!/usr/bin/env python3
"""The status endpoint under attack: while one attack runs against the agent's status endpoint,
/health is asked every 0.5 s with a 1 s limit, and the polls answered in time are counted.

The attacks are made here with plain sockets, so nothing needs installing:
  slowloris  CONNECTIONS connections, each sending its request head a few bytes at a time and
             never finishing it; a closed one is opened again at once
  slowread   CONNECTIONS connections, each asking for /metrics with a tiny receive window and
             reading a few bytes a second
  flood      a process opening connections as fast as it can and holding them silent
  metrics    FLOOD_WORKERS threads asking for /metrics back to back
With --tools, the same by slowhttptest (slowloris, slow read) and wrk (/metrics) where they are
installed. The agent runs against movra-sink and dispatch-sim (bench_rig), which keeps sending
events, so that the agent's deliveries during the attacks show it kept working.

Usage: bench/status_attack.py [--build build/release] [--seconds 20] [--connections 1000]
                              [--attacks slowloris,slowread,flood,metrics] [--tools]
Prints per attack the polls answered in 1 s of those made, the slowest poll, and the agent's
resident memory, open files and threads before and after.
"""
import argparse
import os
import pathlib
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_rig  # noqa: E402
from bench_rig import read, wait_for  # noqa: E402

POLL_EVERY = 0.5
POLL_LIMIT = 1.0


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def agent_figures(pid):
    """Resident memory (KiB), open files and threads of the agent now."""
    return {"rss_kib": bench_rig.status_kib(pid, "VmRSS"), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": len(os.listdir(f"/proc/{pid}/task"))}


def ask_health(port):
    """The seconds /health took to answer completely, or None when it did not within the limit."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=POLL_LIMIT) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while True:
                left = POLL_LIMIT - (time.monotonic() - start)
                if left <= 0:
                    return None
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return None
    took = time.monotonic() - start
    ok = answer.startswith(b"HTTP/1.1 200") or answer.startswith(b"HTTP/1.1 503")
    return took if ok and took <= POLL_LIMIT else None


class Poller(threading.Thread):
    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stop = threading.Event()
        self.results = []

    def run(self):
        while not self.stop.is_set():
            started = time.monotonic()
            self.results.append(ask_health(self.port))
            self.stop.wait(max(0.0, POLL_EVERY - (time.monotonic() - started)))


class SocketAttack(threading.Thread):
    """Keeps `count` connections open, each driven by step(); one opened again as soon as the
    server closes it."""

    def __init__(self, port, count, stop):
        super().__init__(daemon=True)
        self.port, self.count, self.stop = port, count, stop
        self.sel = selectors.DefaultSelector()
        self.opened = 0

    def open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.prepare(s)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        self.opened += 1
        self.sel.register(s, selectors.EVENT_READ, {"sent": 0, "next": time.monotonic()})

    def prepare(self, s):
        pass

    def run(self):
        while not self.stop.is_set():
            while len(self.sel.get_map()) < self.count and not self.stop.is_set():
                self.open_one()
            now = time.monotonic()
            for key, _ in self.sel.select(timeout=0.05):
                if not self.on_readable(key.fileobj, key.data):
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
            for key in list(self.sel.get_map().values()):
                if key.data["next"] <= now and not self.step(key.fileobj, key.data, now):
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()

    def on_readable(self, s, data):
        try:
            return bool(s.recv(4096))
        except BlockingIOError:
            return True
        except OSError:
            return False

    def step(self, s, data, now):
        return True


class Slowloris(SocketAttack):
    HEAD = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n"

    def step(self, s, data, now):
        piece = self.HEAD[data["sent"]:data["sent"] + 3] if data["sent"] < len(self.HEAD) else b"X-a: b\r\n"
        try:
            s.send(piece)
        except BlockingIOError:
            pass
        except OSError:
            return False
        data["sent"] += len(piece)
        data["next"] = now + 1.0
        return True


class SlowRead(SocketAttack):
    def prepare(self, s):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256)

    def step(self, s, data, now):
        if data["sent"] == 0:
            try:
                s.send(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                data["sent"] = 1
            except BlockingIOError:
                return True
            except OSError:
                return False
        data["next"] = now + 1.0
        return True

    def on_readable(self, s, data):
        # A few bytes a second: the answer waits in the server's buffers.
        if data["next"] > time.monotonic():
            return True
        try:
            return bool(s.recv(16))
        except BlockingIOError:
            return True
        except OSError:
            return False


def flood(port, stop, hold=4000):
    """Opens connections as fast as it can and holds the newest `hold` of them, silent."""
    held = []
    while not stop.is_set():
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            time.sleep(0.01)
            continue
        held.append(s)
        if len(held) > hold:
            held.pop(0).close()
    for s in held:
        s.close()


def metrics_flood(port, stop):
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(request)
                while s.recv(65536):
                    pass
        except OSError:
            time.sleep(0.01)


def python_attack(name, port, connections, workers):
    stop = threading.Event()
    if name == "slowloris":
        threads = [Slowloris(port, connections, stop)]
    elif name == "slowread":
        threads = [SlowRead(port, connections, stop)]
    elif name == "flood":
        threads = [threading.Thread(target=flood, args=(port, stop), daemon=True)]
    else:
        threads = [threading.Thread(target=metrics_flood, args=(port, stop), daemon=True) for _ in range(workers)]
    for t in threads:
        t.start()

    def end():
        stop.set()
        for t in threads:
            t.join(10)
    return end


def tool_attack(name, port, connections, seconds, log):
    url = f"http://127.0.0.1:{port}"
    if name == "slowhttptest-slowloris":
        argv = ["slowhttptest", "-H", "-c", str(connections), "-r", "1000", "-i", "10", "-l", str(int(seconds) + 5),
                "-u", url + "/health"]
    elif name == "slowhttptest-slowread":
        argv = ["slowhttptest", "-X", "-c", str(connections), "-r", "1000", "-w", "8", "-y", "16", "-n", "5",
                "-z", "8", "-l", str(int(seconds) + 5), "-u", url + "/metrics"]
    else:
        argv = ["wrk", "-t", "2", "-c", "200", "-d", f"{int(seconds) + 5}s", url + "/metrics"]
    proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def end():
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
    return end


class Agent(bench_rig.ScratchRig):
    def __init__(self, build):
        super().__init__(build, "mra-status-attack-", "STATUS_ATTACK_KEEP")
        sink_port = self.start_sink("sink", False)
        argv = bench_rig.sim_argv(build / "tools" / "dispatch-sim", 25, "--seed", "7", "--rate", "5",
                                  password=bench_rig.PASSWORD)
        sim = self.spawn(argv, "sim")
        sim_port = bench_rig.listening_port(sim, self.dir / "sim.out", "dispatch-sim")
        self.write_settings(sink_port, sim_port, agent={"status_listen": "127.0.0.1:0"})
        self.agent = self.start_agent("agent")
        log = self.prog / "agent.log"
        wait_for("the status endpoint", 60, lambda: "Status endpoint listening on" in read(log), self.agent)
        self.port = int(re.search(r"Status endpoint listening on 127\.0\.0\.1:(\d+)", read(log)).group(1))

    def delivered(self):
        return bench_rig.answered_observations(self.sink_log("sink"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=8, help="threads of the /metrics flood")
    parser.add_argument("--attacks", default="slowloris,slowread,flood,metrics")
    parser.add_argument("--tools", action="store_true", help="also slowhttptest and wrk, where installed")
    args = parser.parse_args()
    raise_file_limit()
    attacks = [a for a in args.attacks.split(",") if a]
    if args.tools:
        if shutil.which("slowhttptest"):
            attacks += ["slowhttptest-slowloris", "slowhttptest-slowread"]
        else:
            print("slowhttptest is not installed: its attacks are left out")
        if shutil.which("wrk"):
            attacks.append("wrk-metrics")
        else:
            print("wrk is not installed: its attack is left out")

    rig = Agent(pathlib.Path(args.build).resolve())
    failures = 0
    try:
        time.sleep(3)
        print(f"{'attack':24} {'polls ok':>10} {'slowest':>8} {'delivered':>9}  "
              f"{'rss KiB':>15} {'fds':>11} {'threads':>9}")
        for name in attacks:
            before = agent_figures(rig.agent.pid)
            delivered_before = rig.delivered()
            poller = Poller(rig.port)
            with open(rig.dir / f"{name}.log", "w") as log:
                if name in ("slowloris", "slowread", "flood", "metrics"):
                    end = python_attack(name, rig.port, args.connections, args.workers)
                else:
                    end = tool_attack(name, rig.port, args.connections, args.seconds, log)
                time.sleep(1)
                poller.start()
                time.sleep(args.seconds)
                during = agent_figures(rig.agent.pid)
                poller.stop.set()
                poller.join()
                end()
            if rig.agent.poll() is not None:
                raise RuntimeError(f"the agent ended during {name}")
            ok = [t for t in poller.results if t is not None]
            failures += len(poller.results) - len(ok)
            slowest = f"{max(ok):.3f}" if ok else "-"
            print(f"{name:24} {len(ok):>4} of {len(poller.results):<3} {slowest:>8} "
                  f"{rig.delivered() - delivered_before:>9}  "
                  f"{before['rss_kib']:>6} -> {during['rss_kib']:<6} {before['fds']:>4} -> {during['fds']:<4} "
                  f"{before['threads']:>3} -> {during['threads']:<3}", flush=True)
            time.sleep(4)  # what the attack left open times out
        after = agent_figures(rig.agent.pid)
        print(f"after all: rss {after['rss_kib']} KiB, {after['fds']} open files, {after['threads']} threads")
    finally:
        rig.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
