"""The agent's life as a process: one agent per data folder, a normal stop (SIGTERM, or the end of
the desktop session) that lets a cloud batch record its answer and answers the connector requests
under way, signals a crash left unrouted, and a window whose content process ends."""

import contextlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import time
import urllib.request
import uuid
from pathlib import Path

import pytest

from conftest import PROGRAM, answer, bridge_failure, children_of, log_events_of, screenshot
from ports import Reserved
from screens_support import desk_destination_sql, sql_time
from webdriver import Driver, Session, WebDriverError

ALREADY_RUNNING = "another Tessarine agent is already running with this data folder"
STALE = "signal exceeded the configured freshness window"
BOT_TOKEN = "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234"
CHANNEL = "900100200300400500"


def wait_until(check, seconds=60, what="the condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


class Run:
    """One start of the program without WebDriver; its log lines go to a file of the agent's folder."""

    def __init__(self, agent, extra_env=None, args=()):
        agent.runs += 1
        self.log_path = agent.folder / f"agent-{agent.runs}.log"
        self.err_path = agent.folder / f"agent-{agent.runs}.err"
        # The agents fixture reads page problems from the latest log.
        agent.log_path = self.log_path
        self.port = int(agent.env["LOCAL_API_PORT"])
        env = dict(agent.env, **(extra_env or {}))
        with open(self.log_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([str(PROGRAM), *args], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            start_new_session=True)

    def messages(self, level=None):
        return [e["fields"] for e in log_events_of(self.log_path) if level is None or e.get("level") == level]

    def wait_for_message(self, message, count=1, seconds=60):
        return wait_until(lambda: [f for f in self.messages() if f.get("message") == message][count - 1:],
                          seconds, f"{count} x {message!r} in the log")

    def health(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/v1/health", timeout=2) as answered:
                return answered.status == 200 and json.loads(answered.read()) == {"status": "ok"}
        except OSError:
            return False

    def wait_healthy(self, seconds=60):
        try:
            # A bridge that could not listen never answers: no use waiting out the time.
            if wait_until(lambda: self.health() or bridge_failure(self.log_path), seconds, "the bridge's health answer") is True:
                return
            failed = "the bridge could not listen"
        except AssertionError as timed_out:
            failed = timed_out
        raise AssertionError(f"{failed}\n{self.state()}") from None

    def state(self):
        """Whether the program still runs and the end of its log and error output: what a start that
        never answered was doing."""
        code = self.process.poll()
        lines = self.log_path.read_text(errors="replace").splitlines()[-25:]
        errors = self.errors().splitlines()[-15:]
        return "\n".join([f"running: {code is None} (exit code {code}), port {self.port}", "log:", *lines, "errors:", *errors])

    def stop(self, how=signal.SIGTERM, seconds=30):
        if self.process.poll() is None:
            self.process.send_signal(how)
        return self.process.wait(timeout=seconds)

    def errors(self):
        return self.err_path.read_text(errors="replace")


@pytest.fixture
def runs():
    """Starts the program directly; whatever still runs at the end of the case is killed."""
    started = []

    def start(agent, extra_env=None, args=()):
        run = Run(agent, extra_env, args)
        started.append(run)
        return run

    yield start
    for run in started:
        if run.process.poll() is None:
            run.process.kill()
            run.process.wait()


def discord_env(discord):
    return {
        "TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "true", "DISCORD_AUTH_MODE": "bot", "DISCORD_TOKEN": BOT_TOKEN,
        "DISCORD_API_BASE_URL": f"http://127.0.0.1:{discord.port}/api/v10",
        "DISCORD_GATEWAY_URL": f"ws://127.0.0.1:{discord.port}/?v=10&encoding=json",
    }


def script_discord_session(discord, dispatches=()):
    """A bot account, and one gateway session that becomes READY and then delivers `dispatches`."""
    discord.send({"op": "rest", "path": "/api/v10/users/@me",
                  "responses": [{"status": 200, "json": {"id": "555", "username": "signalbot", "bot": True}}]})
    ready = {"op": 0, "t": "READY", "s": 1, "d": {
        "session_id": "s1", "resume_gateway_url": f"ws://127.0.0.1:{discord.port}/",
        "user": {"id": "555", "username": "signalbot"}, "guilds": []}}
    steps = [{"send": {"op": 10, "d": {"heartbeat_interval": 41250}}}, {"expect": 2}, {"send": ready}]
    steps += [{"send": dict(d, s=2 + i)} for i, d in enumerate(dispatches)]
    steps.append({"hold": True})
    discord.send({"op": "gateway", "connections": [steps]})


def discord_sessions(discord):
    return [record for record in discord.send({"op": "log"})["log"] if record["kind"] == "ws_open"]


def message_create(message_id, text):
    created = time.strftime("%Y-%m-%dT%H:%M:%S.000000+00:00", time.gmtime())
    return {"op": 0, "t": "MESSAGE_CREATE", "d": {
        "id": message_id, "channel_id": CHANNEL, "content": text, "timestamp": created,
        "author": {"id": "77", "username": "caller"}}}


def monitored_channel_sql():
    return (
        "INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at, source_type) "
        f"VALUES ('discord:default', '/nonexistent', 'READY', '{sql_time(-7200)}', '{sql_time(-7200)}', 'DISCORD');"
        "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, source_type) "
        f"VALUES ('discord:default', '{CHANNEL}', 'signals', 'GUILD_TEXT', '{sql_time(-7200)}', 'DISCORD');")


def database(agent):
    return sqlite3.connect(agent.db_path, timeout=10)


def dump(agent):
    with database(agent) as db:
        return list(db.iterdump())


def test_a_port_taken_after_it_was_chosen_still_serves_the_start(agents, runs):
    """The port chosen for the agent's local API stays its own until the agent listens: a bind that
    another process makes in between, as a port-0 bind or an outgoing connection of the machine
    could, does not make the bridge fail."""
    agent = agents()
    with socket.socket() as taker:
        try:
            taker.bind(("127.0.0.1", agent.local_api_port))
        except OSError:
            pass
        run = runs(agent)
        run.wait_healthy()
    assert run.stop() == 0


def test_a_second_agent_on_the_same_data_folder_leaves_the_first_alone(agents, runs, discord):
    script_discord_session(discord)
    agent = agents(env=discord_env(discord))
    first = runs(agent)
    first.wait_healthy()
    first.wait_for_message("queued startup state resync")

    def discord_ready():
        with database(agent) as db:
            row = db.execute("SELECT last_connected_at FROM source_accounts WHERE id = 'discord:default'").fetchone()
        return row and row[0]
    wait_until(discord_ready, what="the Discord account to be READY")
    before = dump(agent)

    second = runs(agent)
    assert second.process.wait(timeout=5) == 1
    assert second.errors() == f"Tessarine failed to start: {ALREADY_RUNNING}\n"
    assert second.messages() == []

    # The first one was asked to show its window, and goes on as before.
    first.wait_for_message("another start on this data folder asked for the window")
    assert first.health()
    assert first.process.poll() is None
    assert dump(agent) == before
    assert len(discord_sessions(discord)) == 1
    assert first.stop() == 0


SETUP_FAILED = "Failed to setup app: error encountered during setup hook: "


@contextlib.contextmanager
def read_only(folder):
    """The folder as a read-only file system shows it. Root writes through permission bits, so for
    root the folder is bound read-only onto itself instead."""
    if os.geteuid() != 0:
        folder.chmod(0o500)
        try:
            yield
        finally:
            folder.chmod(0o700)
        return
    subprocess.run(["mount", "--bind", str(folder), str(folder)], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True)
        yield
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def garbage_database(agent):
    agent.data_dir.mkdir(parents=True)
    agent.db_path.write_bytes(b"this is no database, whatever its name says\n" * 100)
    return contextlib.nullcontext()


def read_only_folder(agent):
    agent.data_dir.mkdir(parents=True)
    return read_only(agent.data_dir)


@pytest.mark.parametrize("arrange, named, cause", [
    (garbage_database, "agent.db", "file is not a database"),
    (read_only_folder, "agent.lock", "the data folder could not be locked: "),
], ids=["garbage database", "read-only data folder"])
def test_a_start_that_cannot_use_its_data_folder_names_the_file_and_is_not_told_already_running(agents, runs, arrange, named, cause):
    agent = agents(env={"TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "false"})
    with arrange(agent):
        run = runs(agent)
        code = run.process.wait(timeout=120)
    errors = run.errors()
    assert code == 101, run.state()
    assert errors.startswith(SETUP_FAILED), errors
    assert cause in errors and str(agent.data_dir / named) in errors, errors
    assert ALREADY_RUNNING not in errors


def frozen(process):
    """Whether the process is stopped by SIGSTOP (state T in /proc)."""
    with open(f"/proc/{process.pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def test_a_start_right_after_a_quit_waits_for_the_stop_to_end_and_then_runs(agents, runs):
    token = "c" * 40
    agent = agents(env={"TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "false", "LOCAL_API_BOOTSTRAP_TOKEN": token})
    first = runs(agent)
    first.wait_healthy()
    # A connector request that never goes on holds the stop up for a while; within it the first
    # agent is frozen, so its stop lasts as long as the case needs.
    stalled = socket.create_connection(("127.0.0.1", first.port), timeout=10)
    stalled.sendall(b"POST /v1/ea/register HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.encode()
                    + b"\r\nContent-Length: 100\r\n\r\n{")
    time.sleep(0.2)
    first.process.send_signal(signal.SIGTERM)
    first.wait_for_message("stopping the agent")
    first.process.send_signal(signal.SIGSTOP)
    wait_until(lambda: frozen(first.process), 10, "the first agent to be frozen in its stop")

    second = runs(agent)
    waits = "the agent holding this data folder is stopping or still starting; this start waits for it"
    wait_until(lambda: second.process.poll() is not None or any(m.get("message") == waits for m in second.messages()),
               30, "the second start to wait or end")
    assert second.process.poll() is None, second.errors()
    # Nothing of the folder is touched while the first one holds it.
    assert [m for m in second.messages() if m.get("message") == "starting trading agent core"] == []

    first.process.send_signal(signal.SIGCONT)
    assert first.process.wait(timeout=30) == 0
    assert stalled.recv(4096) == b""
    second.wait_for_message("the agent that held this data folder has ended; this start goes on")
    second.wait_healthy()
    assert second.process.poll() is None
    assert second.stop() == 0


def paired_agent(agents, runs, fake_cloud):
    """An agent whose device the service knows as paired, its cloud batches going to fake_cloud."""
    agent = agents(env={"CLOUD_API_URL": fake_cloud.base_url, "SSL_CERT_FILE": fake_cloud.ca_file,
                        "TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "false"})
    # The first start makes the device identity; the service then knows the device as paired.
    setup = runs(agent)
    setup.wait_healthy()
    assert setup.stop() == 0
    with database(agent) as db:
        device_id, public_key = db.execute("SELECT id, public_key FROM devices").fetchone()
        db.execute("UPDATE devices SET paired_at = ?", (sql_time(),))
    fake_cloud.command(cmd="register_device", device_id=device_id, public_key=public_key)
    return agent


def queue_events(agent, count):
    ids = [str(uuid.uuid4()) for _ in range(count)]
    with database(agent) as db:
        for id_ in ids:
            db.execute("INSERT INTO outbound_events (id, event_type, payload_json, created_at, next_attempt_at) "
                       "VALUES (?, 'SIGNAL', '{\"test\":true}', ?, ?)", (id_, sql_time(-1), sql_time(-1)))
    return ids


def start_with_a_held_batch(agent, runs, fake_cloud):
    """A start whose first cloud batch the service has stored but not yet answered; answers the run
    and the batch's event ids."""
    ids = queue_events(agent, 3)
    seen = len(fake_cloud.stats()["events"])
    fake_cloud.command(cmd="script", route="sync", actions=[{"kind": "hold_after_storing"}])
    run = runs(agent)
    wait_until(lambda: set(ids) <= set(fake_cloud.stats()["event_counts"]), what="the batch")
    return run, [event["event_id"] for event in fake_cloud.stats()["events"][seen:]]


def unsent_of(agent, batch):
    with database(agent) as db:
        return db.execute(f"SELECT id FROM outbound_events WHERE sent_at IS NULL AND id IN ({','.join('?' * len(batch))})",
                          batch).fetchall()


def test_a_stop_right_after_the_cloud_took_a_batch_records_it_as_sent(agents, runs, fake_cloud):
    agent = paired_agent(agents, runs, fake_cloud)
    delivered = []
    for trial in range(5):
        # The service has stored the batch; its answer is held back until the stop has begun.
        run, batch = start_with_a_held_batch(agent, runs, fake_cloud)
        run.process.send_signal(signal.SIGTERM)
        run.wait_for_message("stopping the agent")
        assert fake_cloud.command(cmd="release_held")["released"] == 1
        assert run.process.wait(timeout=30) == 0
        assert unsent_of(agent, batch) == [], f"trial {trial}: rows of the accepted batch left unsent"
        assert not [m for m in run.messages("WARN") if m.get("message") == "the stop cut off a cloud batch before its answer was recorded"]
        delivered += batch

    # A later start sends what is new and nothing of the batches before.
    last = queue_events(agent, 1)
    run = runs(agent)
    wait_until(lambda: set(last) <= set(fake_cloud.stats()["event_counts"]), what="the last row")
    assert run.stop() == 0
    counts = fake_cloud.stats()["event_counts"]
    assert {id_: counts[id_] for id_ in delivered if counts[id_] != 1} == {}


def test_the_end_of_the_desktop_session_stops_the_agent_as_sigterm_does(agents, runs, fake_cloud):
    agent = paired_agent(agents, runs, fake_cloud)
    run, batch = start_with_a_held_batch(agent, runs, fake_cloud)
    # Logging out stops the session's processes with SIGTERM and, right behind it, SIGHUP.
    run.process.send_signal(signal.SIGTERM)
    run.process.send_signal(signal.SIGHUP)
    wait_until(lambda: run.process.poll() is not None
               or any(m.get("message") == "stopping the agent" for m in run.messages()), what="the stop")
    fake_cloud.command(cmd="release_held")
    assert run.process.wait(timeout=30) == 0
    assert unsent_of(agent, batch) == []


def test_a_connector_request_under_way_when_the_stop_begins_is_answered_and_a_stalled_one_cut_off(agents, runs):
    token = "b" * 40
    agent = agents(env={"TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "false", "LOCAL_API_BOOTSTRAP_TOKEN": token})
    run = runs(agent)
    run.wait_healthy()
    terminal = str(uuid.uuid4())
    body = json.dumps({"commandId": str(uuid.uuid4()), "terminalId": terminal, "displayName": "Desk", "accountLogin": "5001",
                       "broker": "Demo Broker", "installationId": "desk", "eaVersion": "1.0.0", "accountMode": "demo",
                       "marginMode": "hedging"}).encode()
    # Two registrations' bodies are only half sent when the stop begins; one of them never goes on.
    head = (b"POST /v1/ea/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Authorization: Bearer " + token.encode() + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n")
    connector, stalled = (socket.create_connection(("127.0.0.1", run.port), timeout=10) for _ in range(2))
    connector.sendall(head + body[:20])
    stalled.sendall(head + body[:20])
    time.sleep(0.2)
    run.process.send_signal(signal.SIGTERM)
    run.wait_for_message("stopping the agent")
    connector.sendall(body[20:])
    answered = b""
    try:
        while chunk := connector.recv(4096):
            answered += chunk
    except OSError as error:
        pytest.fail(f"the request was cut off after {answered!r}: {error}")
    assert answered.startswith(b"HTTP/1.1 200 "), answered
    assert b"\r\nConnection: close\r\n" in answered
    # The stalled one holds the stop up for a bounded time only, and hears no answer.
    assert run.process.wait(timeout=30) == 0
    assert stalled.recv(4096) == b""
    with database(agent) as db:
        assert db.execute("SELECT display_name FROM terminal_instances WHERE id = ?", (terminal,)).fetchall() == [("Desk",)]
    assert [m for m in run.messages("WARN") if m.get("message") == "the stop cut off a connector request before it was answered"] != []


def test_signals_a_crash_left_unrouted_are_routed_at_the_next_start(agents, runs, discord):
    texts = {"fresh": "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900", "stale": "Sell EURUSD @ 1.0850 SL 1.0890 TP 1.0800",
             "routing off": "Buy EURUSD @ 1.0840 SL 1.0810 TP 1.0890"}
    ids = {"fresh": "1000001", "stale": "1000002", "routing off": "1000003"}
    script_discord_session(discord, [message_create(ids[name], text) for name, text in texts.items()])
    agent = agents(env=discord_env(discord))
    # Routing is on, but every routing write fails until the trigger goes: each signal is stored and
    # its routing never lands, as when the process dies between the two steps.
    agent.seed(monitored_channel_sql() + f"""
        UPDATE local_routing_settings SET enabled = 1, enabled_at = '{sql_time(-60)}', max_signal_age_seconds = 600 WHERE id = 1;
        CREATE TRIGGER hold_routing BEFORE UPDATE OF routing_status ON normalized_signals
        BEGIN SELECT RAISE(ABORT, 'routing held by the test'); END;""")
    first = runs(agent)
    first.wait_for_message("local signal was not routed", count=3)
    assert first.stop(signal.SIGKILL) == -signal.SIGKILL

    def status_of(name):
        with database(agent) as db:
            return db.execute("SELECT s.routing_status, s.routing_reason FROM normalized_signals s "
                              "JOIN source_messages m ON m.id = s.source_message_id WHERE m.message_id = ?",
                              (ids[name],)).fetchone()
    assert {name: status_of(name) for name in ids} == {name: ("REVIEW_ONLY", None) for name in ids}

    # The agent was down: the stale one arrived an hour ago, the other one before routing was
    # switched on. A connected terminal now takes what is still fresh.
    terminal = str(uuid.uuid4())
    with database(agent) as db:
        db.executescript(f"""
            DROP TRIGGER hold_routing;
            UPDATE local_routing_settings SET enabled_at = '{sql_time(-7200)}' WHERE id = 1;
            UPDATE source_messages SET received_at = '{sql_time(-3600)}', source_created_at = '{sql_time(-3600)}'
                WHERE message_id = '{ids["stale"]}';
            UPDATE source_messages SET received_at = '{sql_time(-9000)}', source_created_at = '{sql_time(-9000)}'
                WHERE message_id = '{ids["routing off"]}';""" + desk_destination_sql(terminal, sql_time()))

    second = runs(agent)
    second.wait_for_message("routed signals left unrouted by the last run")
    assert status_of("fresh")[0] == "QUEUED"
    assert status_of("stale") == ("BLOCKED", STALE)
    assert status_of("routing off") == ("REVIEW_ONLY", None)
    with database(agent) as db:
        assert db.execute("SELECT COUNT(*) FROM commands WHERE terminal_id = ?", (terminal,)).fetchone() == (1,)
    assert second.stop() == 0
    # A third start routes nothing again.
    third = runs(agent)
    third.wait_healthy()
    assert third.stop() == 0
    assert [m for m in third.messages() if m.get("message") == "routed signals left unrouted by the last run"] == []
    with database(agent) as db:
        assert db.execute("SELECT COUNT(*) FROM commands").fetchone() == (1,)


def web_processes(program_pid):
    found = []
    for pid in children_of(program_pid):
        try:
            if Path(f"/proc/{pid}/comm").read_text().startswith("WebKitWebProces"):
                found.append(pid)
        except OSError:
            pass
    return found


class AttachedWindow:
    """The program started with automation allowed and WebKit's remote inspector on; WebDriver
    sessions attach to it. A session ends with its page's content process, and a new one attaches
    to the same running program."""

    def __init__(self, agent, runs):
        self.inspector, self.driver_port = Reserved(), Reserved()
        self.address = f"127.0.0.1:{self.inspector.port}"
        self.run = runs(agent, {"WEBKIT_INSPECTOR_SERVER": self.address}, ["--automation"])
        self.driver_process = subprocess.Popen(["WebKitWebDriver", f"--port={self.driver_port.port}"], env=agent.env,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL, start_new_session=True)
        self.driver = Driver(self.driver_port.port)
        self.driver.wait_until_up()

    def attach(self):
        options = {"webkitgtk:browserOptions": {"targetAddress": self.address}}
        value = self.driver.request("POST", "/session", {"capabilities": {"alwaysMatch": options}}, timeout=60)
        return Session(self.driver, value["sessionId"])

    def reattach(self, ended):
        """A new session, once the driver has dropped the one whose page process ended."""
        def dropped():
            try:
                ended.url()
            except WebDriverError as error:
                return error.error == "invalid session id"
            return False
        wait_until(dropped, what="the driver to drop the session of the ended page")
        return self.attach()

    def close(self):
        self.driver_process.terminate()
        self.driver_process.wait(timeout=10)
        self.inspector.release()
        self.driver_port.release()


@pytest.fixture
def attached(agents, runs):
    window = AttachedWindow(agents(), runs)
    yield window
    window.close()


def test_the_page_comes_back_after_its_web_process_ends(attached):
    program = attached.run.process.pid
    frame = 'nav[aria-label="Primary navigation"]'
    window = attached.attach()
    window.find(frame, seconds=60)
    answer(window, "get_agent_status")

    def kill_web_process():
        (web,) = wait_until(lambda: web_processes(program), what="the web process")
        os.kill(web, signal.SIGKILL)
        wait_until(lambda: web_processes(program) and web not in web_processes(program), what="a new web process")

    def warnings():
        return [m for m in attached.run.messages("WARN") if m.get("message", "").startswith("the window's web content process")]

    kill_web_process()
    wait_until(lambda: len(warnings()) == 1, what="the WARN line")
    assert warnings()[0] == {"message": "the window's web content process ended; the page is loaded again",
                             "reason": "The window's content process crashed."}
    # The page's end also ended the WebDriver session; a new one finds the page back and working.
    window = attached.reattach(window)
    window.find(frame, seconds=60)
    assert "databaseReady" in answer(window, "get_agent_status")

    # Ending twice more within the minute: a plain page says why instead of loading it again.
    kill_web_process()
    wait_until(lambda: len(warnings()) == 2, what="the second WARN line")
    window = attached.reattach(window)
    window.find(frame, seconds=60)
    kill_web_process()
    wait_until(lambda: len(warnings()) == 3, what="the third WARN line")
    assert warnings()[2]["message"] == "the window's web content process keeps ending; the page is not reloaded"
    window = attached.reattach(window)
    reason = window.find("#reason", seconds=30)
    assert reason.text().startswith("The window's content process crashed.")
    screenshot(window, "web-process-stop-page")
    window.click_text("a", "Reload")
    window.find(frame, seconds=60)
    assert "databaseReady" in answer(window, "get_agent_status")
