#!/usr/bin/env python3
"""Summary of a demo run from movra-sink's JSON-lines log: per radio its observations, latest
state and position; the heartbeats and what they said; what failed; where the files are.
Usage: demo_summary.py PROGRAM_DIR [EXPECTED_RADIOS]"""
import json
import os
import re
import sqlite3
import sys
from collections import Counter, OrderedDict


def natural(name):
    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", name or "")]


def main():
    prog = sys.argv[1]
    expected = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    sink_log = os.path.join(prog, "sink.jsonl")
    agent_log = os.path.join(prog, "agent.log")
    statusdb = os.path.join(prog, "radio-statusdb")

    radios = {}
    heartbeats = []
    failures = []
    try:
        with open(sink_log, encoding="utf-8") as f:
            lines = f.readlines()
    except OSError:
        lines = []
    for line in lines:
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if rec.get("status") != 200:
            failures.append("movra-sink answered %s %s with %s" % (rec.get("method"), rec.get("path"), rec.get("status")))
            continue
        if rec.get("method") != "POST":
            continue
        try:
            body = json.loads(rec.get("body") or "{}")
        except ValueError:
            continue
        if body.get("message_key") == "heartbeat":
            heartbeats.append(body)
        elif body.get("message_key") == "observation":
            radios.setdefault(body.get("subject_name"), []).append(body)

    print()
    print("== Radios: %d posted observations from %d radios" % (sum(len(v) for v in radios.values()), len(radios)))
    print("%-10s %5s  %-12s %-24s %-28s %s" % ("radio", "obs", "state", "position (lat, lon)", "latest action", "recorded at"))
    # The simulator's fleet is "Unit 1" .. "Unit N"; a radio with no event in a short run is listed too.
    names = set(radios) | {"Unit %d" % i for i in range(1, expected + 1)}
    for name in sorted(names, key=natural):
        if name not in radios:
            print("%-10s %5d  (no event from this radio during the run)" % (name, 0))
            continue
        obs = radios[name]
        last = obs[-1]
        add = last.get("additional", {})
        loc = last.get("location", {})
        print("%-10s %5d  %-12s %-24s %-28s %s" % (
            name, len(obs), add.get("radio_state", "?"),
            "%.5f, %.5f" % (loc.get("lat", 0.0), loc.get("lon", 0.0)),
            add.get("event_action", "?"), last.get("recorded_at", "?")))
        actions = Counter(o.get("additional", {}).get("event_action", "?") for o in obs)
        print("%-10s        %s" % ("", ", ".join("%s %d" % kv for kv in sorted(actions.items()))))

    print()
    print("== Heartbeats: %d" % len(heartbeats))
    for hb in heartbeats:
        h = hb.get("heartbeat", {})
        d = hb.get("datasource", {})
        print("   %s  dispatch server %-12s interval %3s s, uptime %s, latest radio event %s" % (
            h.get("latest_at", "?"), "connected" if d.get("connected") else "NOT connected",
            h.get("interval", "?"), h.get("uptime", "?"), d.get("latest_at", "?")))

    try:
        with open(agent_log, encoding="utf-8", errors="replace") as f:
            problems = [l.rstrip() for l in f if re.search(r"\b(ERROR|WARNING|CRITICAL)\b", l)]
    except OSError:
        problems = ["the agent's log %s is missing" % agent_log]
    failures.extend(problems)

    print()
    if failures:
        print("== Failures and warnings: %d" % len(failures))
        for p in failures[:20]:
            print("   " + p)
        if len(failures) > 20:
            print("   ... and %d more (see the agent's log)" % (len(failures) - 20))
    else:
        print("== Failures and warnings: none")

    rows = "?"
    try:
        con = sqlite3.connect("file:%s?mode=ro" % statusdb, uri=True)
        rows = con.execute("select count(*) from radio_status").fetchone()[0]
        con.close()
    except sqlite3.Error:
        pass

    print()
    health_file = os.path.join(prog, "health.json")
    try:
        with open(health_file, encoding="utf-8") as f:
            health = json.load(f)
        print("== Health (the status endpoint's last /health answer): HTTP %s" % health.get("http_status"))
        print("   " + json.dumps(health.get("body"), indent=2).replace("\n", "\n   "))
    except (OSError, ValueError):
        print("== Health: no answer from the status endpoint was saved")

    print()
    print("== Files")
    print("   the agent's log:      %s" % agent_log)
    print("   the posted bodies:    %s (one JSON line per request)" % sink_log)
    print("   the status database:  %s (%s radios)" % (statusdb, rows))
    return 0 if radios and heartbeats else 1


if __name__ == "__main__":
    sys.exit(main())
