"""The set-up the agent's end-to-end benchmarks share: movra-sink, dispatch-sim and the agent as
real processes on 127.0.0.1, the settings that point the agent at the two, and what is read of
them while they run. One copy, so that a fix to the set-up reaches every benchmark and their
figures stay comparable.

Imported by bench/throughput.py, bench/memory_bench.py and bench/outbox_restore_bench.py, which
are run as scripts and so find it beside them.
"""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

TOKEN = "bench-token-5d1e"
PASSWORD = "bench-pass-8c2a"
# The throughput is measured with the log line of the shipped example settings, which the agent
# formats for every line it writes; the other benchmarks only wait for a message in the log.
PLAIN_LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"
EXAMPLE_LOG_FORMAT = "%(asctime)s %(levelname)-8s %(name)s [%(threadName)s]: %(message)s"


def add_run_arguments(parser, seconds):
    """The options of the benchmarks that run the agent in timed rounds against a built tree."""
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=seconds)
    parser.add_argument("--warmup", type=float, default=6)


def read(path):
    """A file's text; empty while the process that writes it has not made it yet."""
    try:
        return pathlib.Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def wait_for(what, timeout, done, proc=None):
    """Polls done() until it holds; an agent that ends meanwhile fails at once, not at the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: the agent ended with status {proc.returncode}")
        time.sleep(0.2)
    raise RuntimeError(f"{what}: not within {timeout} s")


def listening_port(proc, out_path, name):
    """The port movra-sink or dispatch-sim chose (both are started on port 0, so that runs and
    other programs on the machine never collide), from the line each prints once it listens."""
    for _ in range(300):
        text = read(out_path)
        if text.startswith("listening on "):
            return int(text.split()[2].rsplit(":", 1)[1])
        if proc.poll() is not None:
            raise RuntimeError(f"{name} did not start: {read(out_path)}")
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not start")


def status_kib(pid, field):
    """A size in KiB from /proc/PID/status: VmRSS now, VmHWM the peak so far."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def stop(proc, signals=(signal.SIGTERM,), timeout=10):
    """Ends a process the way it is asked to end, and kills it only if it does not within the
    timeout. The agent in console mode takes SIGINT as Ctrl+C: the first only warns, a second
    soon after stops it, as it would at a terminal."""
    if proc is None or proc.poll() is not None:
        return
    for i, sig in enumerate(signals):
        if i:
            time.sleep(0.5)
        proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def sink_argv(movra_sink, ca_out, log, token=None, refuse=False):
    """movra-sink's command line. Without a token here, the caller passes it in MOVRA_SINK_TOKEN,
    which keeps a secret one out of the process list."""
    argv = [str(movra_sink)]
    if token is not None:
        argv += ["--token", token]
    argv += ["--ca-out", str(ca_out), "--log", str(log)]
    if refuse:
        argv.append("--fault-refuse")
    return argv


def sim_argv(dispatch_sim, radios, *options, password=None):
    """dispatch-sim's command line; without a password here, the caller passes it in
    DISPATCH_SIM_PASSWORD."""
    argv = [str(dispatch_sim)]
    if password is not None:
        argv += ["--password", password]
    return argv + ["--port", "0", "--radios", str(radios), *options, "--quiet"]


def settings_text(sink_port, token, sim_port, password, level="INFO", log_mode="w",
                  log_format=PLAIN_LOG_FORMAT, agent=None):
    """The agent's settings.ini: movra-sink as the Movra service, dispatch-sim as the dispatch
    server, the log in agent.log beside it; `agent`, if given, the keys of its [agent] section."""
    text = (f"[movra_service]\nservice_url = https://127.0.0.1:{sink_port}\ntoken = {token}\n"
            "provider_key = bench\n\n"
            f"[trbonet]\nhost = 127.0.0.1\nport = {sim_port}\nusername = agent\npassword = {password}\n\n")
    if agent:
        text += "[agent]\n" + "".join(f"{k} = {v}\n" for k, v in agent.items()) + "\n"
    return text + ("[loggers]\nkeys = root\n\n[handlers]\nkeys = file\n\n[formatters]\nkeys = standard\n\n"
                   f"[logger_root]\nlevel = {level}\nhandlers = file\n\n"
                   "[handler_file]\nclass = FileHandler\nlevel = NOTSET\nformatter = standard\n"
                   f"args = ('agent.log', '{log_mode}')\n\n"
                   f"[formatter_standard]\nformat = {log_format}\n")


def write_private(path, text):
    """Writes a file only its owner can read: settings.ini holds the token and the password."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)


def fix(device_id, when):
    """One position fix of a radio as the dispatch server sends it, for a dispatch-sim scenario."""
    return {"$type": "GPSInfo", "ObjectType": {"$enum": "ObjectType", "value": 2}, "DeviceID": device_id,
            "Latitude": 60.0 + 0.00001 * device_id, "Longitude": 24.9 + 0.00001 * device_id, "Altitude": 20,
            "Speed": 12.5, "Direction": 90, "Radius": 0.0, "Rssi": -70, "GpsSource": 1, "Locked": False,
            "InfoDate": {"$date": when, "kind": "Utc"}, "MapEvents": []}


def write_scenario(path, at, device_ids):
    """A dispatch-sim scenario: once the agent has logged in, one fix of each device at `at`
    seconds, all with the time of now."""
    when = time.strftime("%Y-%m-%dT%H:%M:%S.0000000", time.gmtime())
    with open(path, "w") as f:
        f.write('{"wait": "login"}\n')
        for device_id in device_ids:
            args = {"GPSData": [fix(device_id, when)]}
            f.write(json.dumps({"at": at, "event": "DeviceLocationChanged", "args": args}) + "\n")


def answered_observations(sink_log):
    """Observations movra-sink has answered with 200 so far."""
    return sum(1 for line in read(sink_log).splitlines() if '"status":200' in line and "observation" in line)


class ScratchRig:
    """The built agent copied into a scratch folder (prog/), and the processes started for it
    there; the scratch folder goes at close unless the environment variable `keep` is set."""

    def __init__(self, build, prefix, keep, stop_timeout=10):
        self.build = build
        self.keep = keep
        self.stop_timeout = stop_timeout
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        self.prog = self.dir / "prog"
        (self.prog / "trbonet" / "lib").mkdir(parents=True)
        (self.prog / "lib").mkdir()
        shutil.copy(build / "movra-radio-agent", self.prog / "movra-radio-agent")
        for module in (build / "trbonet" / "lib").iterdir():
            shutil.copy(module, self.prog / "trbonet" / "lib" / module.name)
        # Settings of the caller's own shell must not reach the agent or movra-sink.
        self.env = {k: v for k, v in os.environ.items() if k not in ("VQR_SETTINGS", "MOVRA_SINK_TOKEN")}
        self.procs = []

    def spawn(self, argv, name):
        """A process writing to NAME.out and NAME.err in the scratch folder."""
        with open(self.dir / f"{name}.out", "w") as out, open(self.dir / f"{name}.err", "w") as err:
            proc = subprocess.Popen(argv, cwd=self.dir, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=self.env)
        self.procs.append(proc)
        return proc

    def sink_log(self, name):
        return self.dir / f"{name}.jsonl"

    def start_sink(self, name, refuse):
        """movra-sink, its log in NAME.jsonl; its port."""
        sink = self.spawn(sink_argv(self.build / "tools" / "movra-sink", self.prog / "lib" / "cacert.pem",
                                    self.sink_log(name), token=TOKEN, refuse=refuse), name)
        return listening_port(sink, self.dir / f"{name}.out", "movra-sink")

    def start_sim(self, name, radios, scenario):
        """dispatch-sim with the same fleet in every run (a fixed seed) and the scenario; its port."""
        argv = sim_argv(self.build / "tools" / "dispatch-sim", radios, "--seed", "7", password=PASSWORD)
        sim = self.spawn(argv + ["--scenario", str(scenario)], name)
        return listening_port(sim, self.dir / f"{name}.out", "dispatch-sim")

    def write_settings(self, sink_port, sim_port, **options):
        write_private(self.prog / "settings.ini", settings_text(sink_port, TOKEN, sim_port, PASSWORD, **options))

    def start_agent(self, name):
        return self.spawn([str(self.prog / "movra-radio-agent"), "console"], name)

    def stop_all(self):
        for proc in reversed(self.procs):
            stop(proc, timeout=self.stop_timeout)
        self.procs = []

    def close(self):
        self.stop_all()
        if not os.environ.get(self.keep):
            shutil.rmtree(self.dir, ignore_errors=True)
