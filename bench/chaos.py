#!/usr/bin/env python3
"""A chaos run: the agent with the outbox on, 8 connections and keep-alive, against dispatch-sim
and movra-sink while faults come at random, then a check, from what the simulator sent and what
the sink received, that nothing was lost, nothing came out of order and every duplicate has a
cause.

The run is planned in full from its seed before it starts (the same seed, the same plan):
  Movra (movra-sink's control port), one episode at a time: refusing connections; answering
    503 or 429, with and without Retry-After; holding answers (below and beyond the agent's
    10 s read timeout); trickling answers; closing, resetting or truncating the connection
    after reading the request;
  the dispatch server (a dispatch-sim scenario written from the plan): dropping the link,
    going silent (no ping answers), refusing logins after a drop;
  the agent: stopped with SIGTERM or killed with SIGKILL, started again after a pause. With
    --calm-minutes M (default: half the run, at most 30) the agent is left running for the first
    M minutes, so that the soak figures have a stretch without restarts (runs shorter than
    20 minutes: 0).
dispatch-sim sends position fixes only (--positions-only) at --rate a second over --radios
radios: each is posted as one observation whose manufacturer_id and recorded_at name the radio
and the fix time, so a sent fix and an arrived observation match one to one.

Checks (the run fails when one fails):
  lost: every fix sent before a SIGTERM (or to the end) arrived with a 200; a fix sent within
    KILL_BOUND seconds before a SIGKILL may be lost (it may not have reached the outbox yet),
    an older one may not. Counted apart and not failed: fixes sent after a signal, to an agent
    on its way out, and fixes sent to a session between its login and the agent's registering
    of its event handlers (the agent logs in, loads the device list, then registers them; the
    simulator notes when it answered the device list, the agent's log when it registered);
  order: each radio's observations first arrived in the order its fixes were sent;
  duplicates: a copy arrived when the sink read it in full (answered 200, or cut after the
    reading: Movra has it though the agent does not know); every observation that arrived more
    than once was in flight at a cut: the sink cut the earlier copy (close, reset, truncate),
    held its answer past the agent's 10 s read timeout, or a SIGKILL or SIGTERM came within
    60 s (the agent's limit on one request) after it arrived;
  drained: at the end the agent's queues and outbox are empty;
  soak: every minute the agent's VmRSS, VmHWM, open file descriptors and threads are sampled;
    from minute 10 of the run on, within the agent's first run (no restart in it: see
    --calm-minutes), the slope (least squares, per minute) of each 5 minutes' highest value
    must stay under SLOPE_LIMITS (checked when there are at least 10 such samples; the slope
    of all samples is reported too: descriptors and threads dip while a link is down).

Usage: bench/chaos.py [--build build/release] [--seconds 3600] [--seed N] [--rate 20]
                      [--radios 100] [--calm-minutes M] [--out SUMMARY.json] [--keep]
       bench/chaos.py --check SCRATCH_FOLDER [--out SUMMARY.json]   (check a kept run again)
Prints a table and writes the summary as JSON. Needs a built tree: targets movra-radio-agent,
dispatch-sim, movra-sink. The scratch folder stays with --keep (or MRA_CHAOS_KEEP=1).
"""
import argparse
import datetime
import json
import os
import pathlib
import random
import signal
import socket
import sys
import time
import urllib.request

import bench_rig

# A fix sent this long before a SIGKILL may be lost: the agent reads it from the dispatch link,
# turns it into a task and commits it to the outbox (one SQLite transaction per task, before
# the queue takes it); this is that path's bound, with room for a loaded machine.
KILL_BOUND = 2.0
# The agent's read timeout for Movra's answer (src/movra/version.h): an answer held longer is
# given up and the observation posted again.
READ_TIMEOUT = 10.0
# The longest a request to Movra may take, however its answer trickles in: a copy that reached
# the sink was in flight at a signal only if the signal came within this.
TOTAL_LIMIT = 60.0
# Soak limits on the slopes, per minute.
SLOPE_LIMITS = {"rss_kib": 64.0, "fds": 0.05, "threads": 0.05}
RETRY_AFTER_MAX = 8


def now():
    return time.time()


def parse_time(text):
    return datetime.datetime.fromisoformat(text).timestamp()


EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def fix_ms(text):
    """A fix time in whole milliseconds: the agent's observation carries the fix time to the
    millisecond, the simulator's fix to the microsecond."""
    return (datetime.datetime.fromisoformat(text) - EPOCH) // datetime.timedelta(milliseconds=1)


# ---------------------------------------------------------------------------------------------
# The plan


MOVRA_KINDS = ["refuse", "503", "503+retry-after", "429", "429+retry-after", "hold", "hold-past-timeout",
               "trickle", "cut-close", "cut-reset", "cut-truncate"]
DISPATCH_KINDS = ["drop", "silent", "refuse-logins"]
AGENT_KINDS = ["sigterm", "sigkill"]


def movra_faults(kind, rng):
    """The sink's faults for an episode of that kind."""
    if kind == "refuse":
        return {"refuse": True}
    if kind in ("503", "429"):
        return {"status": int(kind)}
    if kind.endswith("+retry-after"):
        return {"status": int(kind[:3]), "retry_after": str(rng.randint(1, RETRY_AFTER_MAX))}
    if kind == "hold":
        return {"delay_ms": rng.randint(500, 8000)}
    if kind == "hold-past-timeout":
        return {"delay_ms": rng.randint(11000, 16000)}
    if kind == "trickle":
        # An answer of about 100 bytes: at most 20 s, well within the agent's 60 s total.
        return {"trickle_ms": rng.randint(20, 200)}
    return {"drop": kind.split("-", 1)[1]}


CLEAR = {"status": 0, "retry_after": "", "delay_ms": 0, "trickle_ms": 0, "refuse": False, "drop": "none"}


def make_plan(seed, seconds, calm):
    """Every fault of the run, as (at, target, kind, duration, details), `at` in seconds from the
    start; the last ends well before `seconds`."""
    rng = random.Random(seed)
    short = seconds < 600
    plan = []
    end = seconds - (10 if short else 30)
    t = rng.uniform(3, 8)
    while True:
        kind = rng.choice(MOVRA_KINDS)
        length = rng.uniform(3, 10) if short else rng.uniform(4, 25)
        if t + length > end:
            break
        plan.append((t, "movra", kind, length, movra_faults(kind, rng)))
        t += length + (rng.uniform(2, 6) if short else rng.uniform(3, 20))
    t = rng.uniform(8, 15) if short else rng.uniform(30, 90)
    while True:
        kind = rng.choice(DISPATCH_KINDS)
        length = {"drop": 0, "silent": rng.uniform(20, 45), "refuse-logins": rng.uniform(5, 30)}[kind]
        if t + length > end:
            break
        plan.append((t, "dispatch", kind, length, {}))
        t += length + (rng.uniform(10, 25) if short else rng.uniform(40, 150))
    t = max(calm, rng.uniform(10, 20) if short else rng.uniform(60, 180))
    while True:
        kind = rng.choice(AGENT_KINDS)
        pause = rng.uniform(1, 8)
        if t + pause > end:
            break
        plan.append((t, "agent", kind, pause, {}))
        t += pause + (rng.uniform(15, 30) if short else rng.uniform(60, 300))
    if short:
        # A short run shows both kinds of stop whatever the seed.
        kinds = [p[2] for p in plan if p[1] == "agent"]
        for want in AGENT_KINDS:
            if want not in kinds:
                raise SystemExit(f"chaos: seed {seed} plans no {want} in {seconds} s; pick another seed")
    plan.sort(key=lambda p: p[0])
    return plan


def write_scenario(path, plan, seconds):
    """dispatch-sim's scenario: its part of the plan, the fixes stopping at `seconds`."""
    steps = []
    for at, target, kind, length, _ in plan:
        if target != "dispatch":
            continue
        if kind == "drop":
            steps.append((at, "drop"))
        elif kind == "silent":
            steps += [(at, "stop_pings"), (at + length, "answer_pings")]
        else:
            steps += [(at, "refuse_logins"), (at + 0.05, "drop"), (at + length, "accept_logins")]
    steps.append((seconds, "rate"))
    steps.sort()
    with open(path, "w") as f:
        for at, action in steps:
            step = {"at": round(at, 3), "action": action}
            if action == "rate":
                step["rate"] = 0
            f.write(json.dumps(step) + "\n")


# ---------------------------------------------------------------------------------------------
# The run


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_sample(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return {"rss_kib": int(status["VmRSS"][0]), "hwm_kib": int(status["VmHWM"][0]),
            "threads": int(status["Threads"][0]), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Run:
    def __init__(self, args):
        self.args = args
        build = pathlib.Path(args.build).resolve()
        self.rig = bench_rig.ScratchRig(build, "mra-chaos-", "MRA_CHAOS_KEEP")
        if args.keep:
            self.rig.keep = "MRA_CHAOS_KEEP"
            os.environ["MRA_CHAOS_KEEP"] = "1"
        self.build = build
        self.status_port = free_port()
        self.agent = None
        self.incarnations = []  # {"start", "end", "how", "pid"}
        self.samples = []
        self.faults = []  # as done: (at, target, kind, details)
        self.movra_episode_log = []  # (start, end, kind, details) in wall time

    def log(self, text):
        print(f"[{time.strftime('%H:%M:%S')} +{now() - self.t0:7.1f}s] {text}", flush=True)

    def control(self, change):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}/faults", data=json.dumps(change).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()

    def metrics(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.status_port}/metrics", timeout=10) as r:
                return r.read().decode()
        except OSError:
            return None

    def start_agent(self):
        self.agent = self.rig.spawn([str(self.rig.prog / "movra-radio-agent"), "console"],
                                    f"agent{len(self.incarnations)}")
        self.incarnations.append({"start": now(), "end": None, "how": None, "pid": self.agent.pid})
        self.fds_at_start = None

    def signal_agent(self, how):
        inc = self.incarnations[-1]
        inc["end"] = now()
        inc["how"] = how
        if how == "sigkill":
            self.agent.kill()
            self.agent.wait()
        else:
            self.agent.send_signal(signal.SIGTERM)
            try:
                # A stop ends the lanes within their bounds; generous for a loaded machine.
                self.agent.wait(timeout=120)
            except Exception:
                self.log("the agent did not stop within 120 s of SIGTERM; killing it")
                inc["how"] = "sigterm-then-kill"
                self.agent.kill()
                self.agent.wait()
        inc["exit"] = self.agent.returncode
        self.agent = None

    def sample(self):
        if self.agent is None or self.agent.poll() is not None:
            return
        try:
            s = proc_sample(self.agent.pid)
        except (FileNotFoundError, ProcessLookupError, KeyError):
            return
        s["t"] = now() - self.t0
        s["incarnation"] = len(self.incarnations) - 1
        self.samples.append(s)

    def run(self):
        args = self.args
        rig = self.rig
        d = rig.dir
        if args.calm_minutes is not None:
            calm = args.calm_minutes * 60
        else:
            calm = min(args.seconds / 2, 1800) if args.seconds >= 1200 else 0
        self.plan = make_plan(args.seed, args.seconds, calm)
        scenario = d / "scenario.jsonl"
        write_scenario(scenario, self.plan, args.seconds)
        self.sent_log = d / "sent.jsonl"
        self.sink_log = d / "sink.jsonl"

        env_sink = rig.spawn(bench_rig.sink_argv(self.build / "tools" / "movra-sink", rig.prog / "lib" / "cacert.pem",
                                                 self.sink_log, token=bench_rig.TOKEN)
                             + ["--control-port", "0", "--control-port-file", str(d / "control-port")], "sink")
        sink_port = bench_rig.listening_port(env_sink, d / "sink.out", "movra-sink")
        self.control_port = int(bench_rig.read(d / "control-port").strip())

        self.t0 = now()
        sim = rig.spawn(bench_rig.sim_argv(self.build / "tools" / "dispatch-sim", args.radios, "--seed", str(args.seed),
                                           "--rate", str(args.rate), "--positions-only", "--sent-log",
                                           str(self.sent_log), "--scenario", str(scenario), password=bench_rig.PASSWORD)
                        [:-1], "sim")  # not --quiet: its log shows the scenario's actions
        sim_port = bench_rig.listening_port(sim, d / "sim.out", "dispatch-sim")
        rig.write_settings(sink_port, sim_port, log_mode="a", agent={
            "outbox": "on", "connections": 8, "keep_alive": "on", "status_listen": f"127.0.0.1:{self.status_port}"})
        self.start_agent()
        self.log(f"seed {args.seed}, {args.seconds:.0f} s, {args.rate}/s over {args.radios} radios, scratch {d}")
        self.log(f"plan: {len(self.plan)} faults; agent left alone for the first {calm:.0f} s")

        pending = list(self.plan)
        ends = []  # (at, what) the end of a Movra episode or an agent's pause
        next_sample = self.t0 + 60
        while now() - self.t0 < args.seconds:
            t = now() - self.t0
            if now() >= next_sample:
                self.sample()
                next_sample += 60
            for e in [e for e in ends if e[0] <= t]:
                ends.remove(e)
                if e[1] == "movra":
                    self.control(CLEAR)
                    self.movra_episode_log[-1][1] = now()
                else:
                    self.start_agent()
                    self.log("agent started again")
            while pending and pending[0][0] <= t:
                at, target, kind, length, details = pending.pop(0)
                self.faults.append({"at": round(now() - self.t0, 3), "target": target, "kind": kind,
                                    "length": round(length, 3), **details})
                if target == "movra":
                    # Noted before the sink takes it: a request it reads meanwhile lies inside.
                    self.movra_episode_log.append([now(), None, kind, details])
                    self.control(details)
                    ends.append((t + length, "movra"))
                elif target == "agent":
                    if self.agent is None:
                        continue
                    self.signal_agent(kind)
                    ends.append((now() - self.t0 + length, "agent"))
                self.log(f"{target} {kind}" + (f" for {length:.1f} s" if length else "") +
                         (f" {details}" if details else ""))
            if self.agent is not None and self.agent.poll() is not None:
                raise RuntimeError(f"the agent ended by itself with status {self.agent.returncode}; "
                                   f"see {d}/agent{len(self.incarnations) - 1}.err and prog/agent.log")
            time.sleep(0.2)

        # The fixes have stopped (the scenario's last step); end every fault and drain.
        self.end_of_sending = now()
        self.control(CLEAR)
        if self.movra_episode_log and self.movra_episode_log[-1][1] is None:
            self.movra_episode_log[-1][1] = now()
        if self.agent is None:
            self.start_agent()
            self.log("agent started again for the drain")
        self.sample()
        self.log("sending stopped; waiting for the agent to drain")
        drained = self.wait_drained()
        self.sample()
        self.final_sample = self.samples[-1] if self.samples else None
        self.signal_agent("final-sigterm")
        bench_rig.stop(sim, timeout=30)
        bench_rig.stop(env_sink, timeout=30)
        self.save_state(drained)
        return drained

    def save_state(self, drained):
        """What the check needs beside the logs, so that `--check DIR` can check a kept run again."""
        state = {"args": vars(self.args), "incarnations": self.incarnations, "samples": self.samples,
                 "faults": self.faults, "movra_episode_log": self.movra_episode_log,
                 "final_sample": self.final_sample, "drained": drained}
        with open(self.rig.dir / "run.json", "w") as f:
            json.dump(state, f)

    def wait_drained(self, timeout=900):
        """Until the agent's queues and outbox are empty and it posted no observation for 15 s."""
        deadline = now() + timeout
        last_posts, last_change = None, now()
        while now() < deadline:
            text = self.metrics()
            if text is not None:
                values = {}
                for line in text.splitlines():
                    if line.startswith("movra_radio_agent_"):
                        name, _, value = line.rpartition(" ")
                        values[name] = float(value)
                posts = sum(v for k, v in values.items() if k.startswith("movra_radio_agent_posts_total")
                            and 'kind="observation"' in k)
                if posts != last_posts:
                    last_posts, last_change = posts, now()
                lengths = [v for k, v in values.items()
                           if k.startswith(("movra_radio_agent_queue_length", "movra_radio_agent_outbox_length"))]
                if lengths and all(v == 0 for v in lengths) and now() - last_change > 15:
                    self.log("drained")
                    return True
            if self.agent.poll() is not None:
                raise RuntimeError(f"the agent ended during the drain with status {self.agent.returncode}")
            time.sleep(1)
        self.log(f"not drained within {timeout} s")
        return False


# ---------------------------------------------------------------------------------------------
# The check


def read_sent(path):
    """Each fix sent: key (radio id, fix time) -> (sent time, client); per radio, its keys in
    order; and per client (the agent's dispatch session), when it was given the device list."""
    sent, order, listed = {}, {}, {}
    with open(path) as f:
        for line in f:
            m = json.loads(line)
            at = parse_time(m["at"])
            if m.get("answered") == "LoadRegisteredDevicesFromServer":
                listed.setdefault(m["client"], at)
                continue
            if m.get("event") != "DeviceLocationChanged":
                continue
            for fix in m.get("fixes", []):
                key = (fix["radio_id"], fix_ms(fix["time"]))
                if key not in sent:
                    sent[key] = (at, m["client"])
                    order.setdefault(fix["radio_id"], []).append(key)
    return sent, order, listed


def handler_registrations(agent_log):
    """When the agent registered its event handlers after each connection, from its log (local
    time, to the millisecond)."""
    out = []
    for line in bench_rig.read(agent_log).splitlines():
        if line.endswith("Registering handlers for trbonet API."):
            stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")
            out.append(stamp.timestamp())
    return sorted(out)


def read_arrivals(path, radio_of_manufacturer):
    """Each observation request the sink read in full, in the order they arrived: (key, received
    time, status, drop)."""
    out = []
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if "/status" not in r.get("path", "") or r.get("method") != "POST":
                continue
            try:
                body = json.loads(r["body"])
            except ValueError:
                continue
            if body.get("message_key") != "observation":
                continue
            radio = radio_of_manufacturer(body["manufacturer_id"])
            key = (radio, fix_ms(body["recorded_at"]))
            out.append((key, parse_time(r["received_at"]), r.get("status"), r.get("drop")))
    # The sink logs a request once it has answered it, so a held answer comes later in its log
    # than requests that arrived after it: in the order they arrived.
    out.sort(key=lambda a: a[1])
    return out


def slope(points):
    """Least-squares slope of (x, y) points; None with fewer than three."""
    if len(points) < 3:
        return None
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else None


def check(run, drained):
    sent, order, listed = read_sent(run.sent_log)
    registrations = handler_registrations(run.rig.prog / "agent.log")

    def before_handlers(at, client):
        """A fix sent to a session before the agent had its handlers registered on it: after the
        login, the agent loads the device list, then registers the handlers."""
        given = listed.get(client)
        if given is None:
            return True
        after = [r for r in registrations if r >= given - 0.002]
        return not after or at < after[0] + 0.001
    arrivals = read_arrivals(run.sink_log, lambda m: int(m.rsplit("-", 1)[1]))
    incs = run.incarnations
    kills = [i["end"] for i in incs if i["how"] == "sigkill"]
    terms = [i["end"] for i in incs if i["how"] in ("sigterm", "sigterm-then-kill")]

    def incarnation_at(t):
        for i in incs:
            if i["start"] <= t and (i["end"] is None or t < i["end"]):
                return i
        return None

    # Movra episodes in which an answer came later than the agent waits for it.
    held = [(s, e if e else float("inf")) for s, e, kind, _ in run.movra_episode_log if kind == "hold-past-timeout"]

    # A copy arrived when the sink read it in full: answered 200, or cut after the reading (Movra
    # has it, the agent does not know). Only a 200 counts as delivered.
    first_ok = {}
    copies = {}
    unknown = 0
    for key, at, status, drop in arrivals:
        if key not in sent:
            unknown += 1
            continue
        if status == 200 or drop:
            copies.setdefault(key, []).append((at, bool(drop)))
        if status == 200:
            first_ok.setdefault(key, at)

    lost, lost_kill, lost_after_signal, kill_margins, lost_unlisted = [], [], 0, [], []
    sent_unlisted = 0
    for key, (at, client) in sent.items():
        unlisted = before_handlers(at, client)
        sent_unlisted += unlisted
        if key in first_ok:
            continue
        inc = incarnation_at(at)
        if unlisted:
            # Sent between a login and the agent's handler registration: nothing in the agent
            # hears it.
            lost_unlisted.append((key, at))
        elif inc is None:
            # Sent after a signal, to an agent on its way out, or between a kill and the restart.
            lost_after_signal += 1
        elif inc["how"] == "sigkill" and inc["end"] - at <= KILL_BOUND:
            lost_kill.append(key)
            kill_margins.append(inc["end"] - at)
        else:
            lost.append((key, at, inc["how"], (inc["end"] - at) if inc["end"] else None))

    # Duplicates: every copy after the first accepted one needs a cause.
    dup_causes = {"cut": 0, "held": 0, "sigkill": 0, "sigterm": 0}
    unexplained = []
    duplicates = 0
    for key, times in copies.items():
        for i in range(1, len(times)):
            duplicates += 1
            (prev, prev_cut), (this, _) = times[i - 1], times[i]
            if prev_cut:
                dup_causes["cut"] += 1
            elif any(s <= prev <= e for s, e in held):
                dup_causes["held"] += 1
            elif any(prev <= k <= min(this, prev + TOTAL_LIMIT) for k in kills):
                dup_causes["sigkill"] += 1
            elif any(prev <= k <= min(this, prev + TOTAL_LIMIT) for k in terms):
                dup_causes["sigterm"] += 1
            else:
                unexplained.append((key, prev, this))

    # Order: each radio's first accepted copies in the order the fixes were sent.
    position = {}
    for radio, keys in order.items():
        for i, key in enumerate(keys):
            position[key] = i
    seen_max = {}
    seen = set()
    out_of_order = []
    for key, at, status, drop in arrivals:
        if not (status == 200 or drop) or key not in position:
            continue
        if key in seen:
            continue  # a duplicate, counted above
        seen.add(key)
        radio = key[0]
        p = position[key]
        if p < seen_max.get(radio, -1):
            out_of_order.append((key, at))
        seen_max[radio] = max(seen_max.get(radio, -1), p)

    # Soak: slopes per minute over run minutes >= 10 within the first incarnation (no restart).
    # Descriptors and threads dip while Movra or the dispatch server is away (connections closed,
    # a thread ended): the check takes the slope of each 5 minutes' highest value, the envelope
    # a leak would raise; the slope of every sample is reported beside it.
    soak = {}
    first = [s for s in run.samples if s["incarnation"] == 0 and s["t"] >= 600]
    for field in ("rss_kib", "hwm_kib", "fds", "threads"):
        sl = slope([(s["t"] / 60, s[field]) for s in first])
        soak[field + "_all_samples"] = None if sl is None else round(sl, 3)
        blocks = {}
        for s in first:
            block = int((s["t"] - 600) // 300)
            blocks[block] = max(blocks.get(block, s[field]), s[field])
        sl = slope([(b * 5, v) for b, v in sorted(blocks.items())])
        soak[field] = None if sl is None else round(sl, 3)
    soak["samples_used"] = len(first)
    soak["stretch_minutes"] = round((first[-1]["t"] - first[0]["t"]) / 60, 1) if first else 0
    per_inc = []
    for n in range(len(incs)):
        pts = [s for s in run.samples if s["incarnation"] == n]
        # From each run's second sample on: the first is taken while it may still be starting.
        slopes = {f: slope([(s["t"] / 60, s[f]) for s in pts[1:]]) for f in ("rss_kib", "fds", "threads")}
        if all(v is not None for v in slopes.values()):
            per_inc.append({"incarnation": n, "samples": len(pts), **{f: round(v, 3) for f, v in slopes.items()}})

    faults = {}
    for f in run.faults:
        name = f"{f['target']}:{f['kind']}"
        faults[name] = faults.get(name, 0) + 1

    samples = run.samples
    summary = {
        "seed": run.args.seed, "seconds": run.args.seconds, "rate": run.args.rate, "radios": run.args.radios,
        "events_sent": len(sent), "observation_requests": len(arrivals), "arrived": len(first_ok),
        "lost": len(lost), "lost_within_kill_bound": len(lost_kill), "kill_bound_s": KILL_BOUND,
        "lost_before_handlers": len(lost_unlisted), "sent_before_handlers": sent_unlisted,
        "largest_kill_loss_age_s": round(max(kill_margins), 3) if kill_margins else None,
        "sent_after_a_signal_not_arrived": lost_after_signal,
        "duplicates": duplicates, "duplicate_causes": dup_causes, "unexplained_duplicates": len(unexplained),
        "out_of_order": len(out_of_order), "unknown_arrivals": unknown, "drained": drained,
        "faults": faults, "faults_total": len(run.faults), "agent_starts": len(incs),
        "sigkills": len(kills), "sigterms": len(terms),
        "peak_rss_kib": max((s["hwm_kib"] for s in samples), default=None),
        "fds_start": samples[0]["fds"] if samples else None,
        "fds_end": run.final_sample["fds"] if run.final_sample else None,
        "threads_start": samples[0]["threads"] if samples else None,
        "threads_end": run.final_sample["threads"] if run.final_sample else None,
        "soak_slopes_per_minute": soak, "slopes_per_incarnation": per_inc, "samples": samples,
        "examples": {"lost": [[*k, t, how, age] for k, t, how, age in lost[:10]],
                     "lost_before_handlers": [[*k, t] for k, t in lost_unlisted[:10]],
                     "unexplained_duplicates": [[*k, a, b] for k, a, b in unexplained[:10]],
                     "out_of_order": [[*k, t] for k, t in out_of_order[:10]]},
        "incarnations": incs, "scratch": str(run.rig.dir),
    }
    failures = []
    if not sent:
        failures.append("no fix was sent")
    if lost:
        failures.append(f"{len(lost)} fixes lost")
    if unexplained:
        failures.append(f"{len(unexplained)} duplicates without a cut or kill")
    if out_of_order:
        failures.append(f"{len(out_of_order)} observations out of order")
    if not drained:
        failures.append("the agent did not drain")
    if unknown:
        failures.append(f"{unknown} observations of no sent fix")
    for field, limit in SLOPE_LIMITS.items():
        if soak.get(field) is not None and soak["samples_used"] >= 10 and soak[field] > limit:
            failures.append(f"{field} grows {soak[field]}/min after minute 10 (limit {limit})")
    summary["failures"] = failures
    return summary


def table(s):
    rows = [
        ("seed / seconds", f"{s['seed']} / {s['seconds']:.0f}"),
        ("fixes sent", s["events_sent"]),
        ("observation requests read by the sink", s["observation_requests"]),
        ("arrived (200)", s["arrived"]),
        ("lost (must not be)", s["lost"]),
        (f"lost within {s['kill_bound_s']} s before a SIGKILL", s["lost_within_kill_bound"]),
        ("  oldest such loss before its kill, s", s["largest_kill_loss_age_s"]),
        ("sent between a login and the agent's handlers / of them lost",
         f"{s['sent_before_handlers']} / {s['lost_before_handlers']}"),
        ("sent after a signal, not arrived", s["sent_after_a_signal_not_arrived"]),
        ("duplicates", f"{s['duplicates']} {s['duplicate_causes']}"),
        ("unexplained duplicates", s["unexplained_duplicates"]),
        ("out of order", s["out_of_order"]),
        ("drained at the end", s["drained"]),
        ("agent starts / SIGKILLs / SIGTERMs", f"{s['agent_starts']} / {s['sigkills']} / {s['sigterms']}"),
        ("faults", s["faults_total"]),
        *[(f"  {k}", v) for k, v in sorted(s["faults"].items())],
        ("peak RSS (VmHWM), MiB", None if s["peak_rss_kib"] is None else round(s["peak_rss_kib"] / 1024, 1)),
        ("fds start / end", f"{s['fds_start']} / {s['fds_end']}"),
        ("threads start / end", f"{s['threads_start']} / {s['threads_end']}"),
        ("slopes per minute after minute 10 (first run)", json.dumps(s["soak_slopes_per_minute"])),
    ]
    width = max(len(r[0]) for r in rows)
    return "\n".join(f"{name:<{width}}  {value}" for name, value in rows)


def check_again(folder, out):
    """Checks a kept run's scratch folder again (its run.json and logs); the exit status."""
    folder = pathlib.Path(folder)
    with open(folder / "run.json") as f:
        state = json.load(f)
    run = argparse.Namespace(args=argparse.Namespace(**state["args"]), incarnations=state["incarnations"],
                             samples=state["samples"], faults=state["faults"],
                             movra_episode_log=state["movra_episode_log"], final_sample=state["final_sample"],
                             sent_log=folder / "sent.jsonl", sink_log=folder / "sink.jsonl",
                             rig=argparse.Namespace(dir=folder, prog=folder / "prog"))
    summary = check(run, state["drained"])
    if out:
        with open(out, "w") as f:
            json.dump(summary, f, indent=1)
    print(table(summary))
    if summary["failures"]:
        print("FAILED: " + "; ".join(summary["failures"]))
        print(json.dumps(summary["examples"], indent=1))
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seconds", type=float, default=3600)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--radios", type=int, default=100)
    parser.add_argument("--calm-minutes", type=float, default=None)
    parser.add_argument("--out", default=None, help="write the summary JSON here")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--check", metavar="DIR", help="only check the kept scratch folder of a run again")
    args = parser.parse_args()

    # A stopped run still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.check:
        sys.exit(check_again(args.check, args.out))
    run = Run(args)
    failed = True
    try:
        drained = run.run()
        summary = check(run, drained)
        if args.out:
            with open(args.out, "w") as f:
                json.dump(summary, f, indent=1)
        print(table(summary))
        if summary["failures"]:
            print("FAILED: " + "; ".join(summary["failures"]))
            print(json.dumps(summary["examples"], indent=1))
            run.rig.keep = "MRA_CHAOS_KEEP"
            os.environ["MRA_CHAOS_KEEP"] = "1"
            print(f"scratch folder kept: {run.rig.dir}")
        else:
            failed = False
    except (RuntimeError, OSError, ValueError, KeyError) as e:
        print(f"chaos: {e}")
        os.environ["MRA_CHAOS_KEEP"] = "1"
        print(f"scratch folder kept: {run.rig.dir}")
    finally:
        if run.agent is not None:
            bench_rig.stop(run.agent, timeout=60)
        run.rig.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
