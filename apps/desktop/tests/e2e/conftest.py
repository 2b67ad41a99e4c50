"""Fixtures that start the real agent window under WebDriver on a fresh data folder."""

import json
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from ports import Reserved
from webdriver import Driver, WebDriverError

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[3]
BUILD_DIR = Path(os.environ.get("TESSARINE_BUILD_DIR", SOURCE_DIR / "build" / "ci"))
PROGRAM = BUILD_DIR / "apps" / "desktop" / "tessarine_desktop"
MIGRATE = BUILD_DIR / "apps" / "desktop" / "migrate"
ARTIFACTS = BUILD_DIR / "e2e-artifacts"
ORIGIN = "tessarine://localhost"
PROBLEM_MESSAGE = "the page reported a problem"
BRIDGE_STOPPED = "local terminal bridge stopped"
PEERS = SOURCE_DIR / "apps" / "desktop" / "tests" / "peers"
# The stand-in TDLib library the agent loads through its TDLib library path setting.
FAKE_TDJSON = os.environ.get("FAKE_TDJSON_LIBRARY",
                             str(BUILD_DIR / "apps" / "desktop" / "tests" / "peers" / "fake_tdjson" / "libtdjson_fake.so"))

sys.path.insert(0, str(PEERS))


def children_of(pid):
    try:
        out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True, check=False).stdout
    except OSError:
        return []
    return [int(line) for line in out.split()]


def log_events_of(path):
    """The JSON log lines of a run's output file."""
    events = []
    if path and path.exists():
        for line in path.read_text(errors="replace").splitlines():
            if line.startswith("{"):
                try:
                    events.append(json.loads(line))
                except ValueError:
                    pass
    return events


def bridge_failure(path):
    """The error the agent's bridge stopped with, as its log tells, or None."""
    for event in log_events_of(path):
        fields = event.get("fields", {})
        if fields.get("message") == BRIDGE_STOPPED:
            return fields.get("error")
    return None


def migrate(db_path, env):
    subprocess.run([str(MIGRATE), str(db_path)], check=True, capture_output=True, env=env, timeout=60)


class Schema:
    """A database brought to the current schema by the migration tool once, at the first seed of the
    test run; a new data folder's database starts as a copy of it, as it would from a run of the tool
    of its own (seconds each in a sanitizer build)."""

    def __init__(self, folder):
        self.path = Path(folder) / "agent.db"

    def copy_to(self, target, env):
        if not self.path.exists():
            migrate(self.path, env)
            # The tool's last connection checkpointed its log into the file: the file is all of it.
            assert not self.path.with_name(self.path.name + "-wal").exists()
        shutil.copyfile(self.path, target)


class Agent:
    """One run of the desktop program on its own data folder, driven through WebKitWebDriver."""

    def __init__(self, folder, env=None, program=PROGRAM, cwd=None, schema=None):
        self.folder = Path(folder)
        self.schema = schema
        # An installed copy of the program may stand in for the build's, started from any folder.
        self.program = Path(program)
        self.cwd = cwd
        self.folder.mkdir(parents=True, exist_ok=True)
        # Held for the agent's life, through its restarts: nothing else takes it in between.
        self.local_api = Reserved()
        self.local_api_port = self.local_api.port
        self.env = dict(os.environ)
        self.env.update({
            "XDG_DATA_HOME": str(self.folder / "data"),
            "XDG_CONFIG_HOME": str(self.folder / "config"),
            "XDG_RUNTIME_DIR": str(self.folder),
            # The machine's font and web caches, even for a case that moves HOME: built afresh
            # they cost the window's first start a minute on a loaded machine.
            "XDG_CACHE_HOME": os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache"),
            "LOCAL_API_PORT": str(self.local_api_port),
            # No desktop bus: nothing of the machine's own session leaks in.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(self.folder / "no-bus"),
        })
        self.env.update(env or {})
        self.driver_process = None
        self.driver_port = None
        self.session = None
        self.log_path = None
        self.runs = 0
        self.problems_seen = 0

    @property
    def data_dir(self):
        return self.folder / "data" / "com.mirelock.agent"

    @property
    def db_path(self):
        return self.data_dir / "agent.db"

    def seed(self, sql):
        """Brings the database to the current schema and runs sql on it, before the agent starts."""
        self.data_dir.mkdir(parents=True, exist_ok=True)
        if self.schema and not self.db_path.exists():
            self.schema.copy_to(self.db_path, self.env)
        else:
            migrate(self.db_path, self.env)
        with sqlite3.connect(self.db_path) as db:
            db.executescript(sql)

    def start(self, automation=True, session_timeout=60):
        self.runs += 1
        self.log_path = self.folder / f"agent-{self.runs}.log"
        self.driver_port = Reserved()
        self.driver_process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.driver_port.port}"], env=self.env, stdin=subprocess.DEVNULL, cwd=self.cwd,
            stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT, start_new_session=True)
        driver = Driver(self.driver_port.port)
        driver.wait_until_up()
        args = ["--automation"] if automation else []
        self.session = driver.new_session(str(self.program), args, timeout=session_timeout)
        return self.session

    def wait_for_frame(self):
        self.session.find('nav[aria-label="Primary navigation"]', seconds=60)
        return self.session

    def wait_for_local_api(self, seconds=60):
        """The window comes up while the agent still sets itself up; its local API listens after that."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.local_api_port), timeout=1):
                    return
            except OSError:
                # A bridge that could not listen never will: no use waiting out the time.
                failure = bridge_failure(self.log_path)
                if failure or time.monotonic() > deadline:
                    raise AssertionError(f"the local API at port {self.local_api_port} never answered: "
                                         f"{failure or 'timed out'}") from None
                time.sleep(0.05)

    def log_events(self):
        return log_events_of(self.log_path)

    def page_problems(self):
        """Problems the page reported that no test has taken as expected."""
        return self.all_page_problems()[self.problems_seen:]

    def all_page_problems(self):
        return [event["fields"] for event in self.log_events()
                if event.get("fields", {}).get("message") == PROBLEM_MESSAGE]

    def take_page_problems(self):
        """The problems reported so far, which a test expected: they no longer fail it."""
        problems = self.page_problems()
        self.problems_seen += len(problems)
        return problems

    def stop(self):
        if self.session:
            self.session.close()
            self.session = None
        if self.driver_process:
            # The program is the driver's child; end it by its id, then the driver.
            for pid in children_of(self.driver_process.pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            self.driver_process.terminate()
            try:
                self.driver_process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver_process.kill()
                self.driver_process.wait()
            self.driver_process = None
        if self.driver_port:
            self.driver_port.release()
            self.driver_port = None

    def close(self):
        """Stops the agent for good: its port goes back."""
        self.stop()
        self.local_api.release()


class FakeCloud:
    """The fake cloud service (peers/fake_cloud.py) as a child process, steered by JSON lines."""

    def __init__(self):
        # Debian's interpreter: it has the packages the fake needs.
        self.process = subprocess.Popen(["/usr/bin/python3", str(PEERS / "fake_cloud.py")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        first = self._answer()
        self.port = first["port"]
        self.ca_file = first["ca_file"]
        self.config_public_key = first["config_public_key"]

    @property
    def base_url(self):
        return f"https://127.0.0.1:{self.port}"

    def _answer(self, seconds=30):
        # One line answers each command, so nothing waits in the reader's buffer unseen.
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            raise AssertionError(f"the fake cloud service gave no answer within {seconds} s")
        return json.loads(line)

    def command(self, **message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        return self._answer()

    def issue_token(self):
        return self.command(cmd="issue_token")["token"]

    def stats(self):
        return self.command(cmd="stats")

    def stop(self):
        # Closing its input ends the service.
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class FakeDiscord:
    """The stand-in for Discord's REST API and gateway (peers/fake_discord.py), steered over its standard input."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", str(PEERS / "fake_discord.py")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["http"]

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


@pytest.fixture
def discord():
    running = FakeDiscord()
    yield running
    running.close()


@pytest.fixture
def fake_cloud():
    cloud = FakeCloud()
    yield cloud
    cloud.stop()


def safe_name(text):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", text)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Notes on the case whether its body failed, for the fixtures that keep what shows why."""
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.body_failed = report.failed


def finish_case(request, made, stop):
    """Ends a case of the window: takes a screenshot of each running window into the artefact
    folder, stops the agents when stop says so, keeps there the log files of every run of a failed
    case (the case's own folder goes once later cases ran), and fails the case on any problem that
    a page reported during it."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    problems = []
    for index, agent in enumerate(made):
        if agent.session:
            suffix = "" if index == 0 else f"-{index}"
            try:
                agent.session.screenshot(ARTIFACTS / f"{safe_name(request.node.name)}{suffix}.png")
            except (OSError, WebDriverError):
                pass
        if stop:
            agent.close()
        problems += agent.take_page_problems()
        if getattr(request.node, "body_failed", False):
            kept = ARTIFACTS / safe_name(request.node.name) / agent.folder.name
            kept.mkdir(parents=True, exist_ok=True)
            for log in [*agent.folder.glob("agent-*.log"), *agent.folder.glob("agent-*.err")]:
                shutil.copy(log, kept / log.name)
    assert not problems, f"the page reported problems: {problems}"


@pytest.fixture(scope="session")
def schema(tmp_path_factory):
    return Schema(tmp_path_factory.mktemp("schema"))


@pytest.fixture
def agents(request, tmp_path, schema):
    """Makes agents on fresh folders; at the end of the case they stop and it ends as finish_case
    says."""
    made = []

    def make(env=None, name=None, **options):
        agent = Agent(tmp_path / (name or f"agent{len(made)}"), env, schema=schema, **options)
        made.append(agent)
        return agent

    yield make
    finish_case(request, made, stop=True)


@pytest.fixture
def agent(agents):
    """A running agent on a fresh data folder, its window showing the frame."""
    running = agents()
    running.start()
    running.wait_for_frame()
    return running


@pytest.fixture(scope="module")
def module_agent(tmp_path_factory):
    running = Agent(tmp_path_factory.mktemp("shared") / "agent")
    running.start()
    running.wait_for_frame()
    yield running
    running.close()


@pytest.fixture
def shared_agent(request, module_agent):
    """The agent of a fresh data folder that the module's cases share, for a case that only looks:
    it changes no data, setting or stored page state, so no case sees what another did. Its window
    comes to the case with its page loaded afresh at the overview, and the case ends as
    finish_case says, the agent going on for the next one."""
    window = module_agent.session
    # A case may have left the driver in a frame of the page.
    window.call("POST", "/frame", {"id": None})
    window.go(ORIGIN + "/overview")
    module_agent.wait_for_frame()
    yield module_agent
    finish_case(request, [module_agent], stop=False)


def screenshot(session, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    session.screenshot(ARTIFACTS / f"{safe_name(name)}.png")


def invoke(session, command, args=None):
    """Calls a window command through the page's own bridge, as the page does: (True, answer) or
    (False, error text)."""
    return tuple(session.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TESSARINE__.invoke(arguments[0], arguments[1] ?? undefined)"
        ".then((v) => done([true, v]), (e) => done([false, String(e)]));",
        command, args))


def answer(session, command, args=None):
    ok, value = invoke(session, command, args)
    assert ok, f"{command} failed: {value}"
    return value


def command_outcome(session, command):
    """Calls a window command without input: (True, answer) or (False, error text)."""
    return invoke(session, command)


def not_offered_yet(error_text):
    """Whether an error text says the agent does not offer the command (yet)."""
    return error_text.startswith("no window command is named") or "is not available in this build" in error_text
