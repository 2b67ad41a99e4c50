#!/usr/bin/env python3
"""A stand-in for the connector expert advisor: speaks the terminal side of the agent's local API.

Used as a library by other peers and as a program:

  connector_sim.py run --port P --token T [--terminals N] [--seconds S] [--interval I] [--drop-every K] [--events]
      N terminals register with the bootstrap token T, then poll, acknowledge and fill every
      command they receive until S seconds pass; prints one JSON summary line. A terminal that
      found nothing polls again after I seconds (0.1 is the shipped connector's timer); each starts
      at a random point of its first interval, as terminals started apart do. With --events, each
      command received is also printed as soon as it arrives ({"delivered": command id}).
  connector_sim.py load --port P --token T --terminals N --seconds S
      N terminals (one process each) poll as fast as they can; prints polls per second and the
      median and 99th percentile poll latency as one JSON line.
  connector_sim.py script --port P
      reads one JSON request per line on standard input and prints one JSON answer per line; used
      by tests that steer a terminal step by step. A "work" step polls, acknowledges and fills one
      command; with "dealMissing" the fill's position is never found, which is reported as
      UNKNOWN_RECONCILIATION_REQUIRED with the order's ticket, never as FILLED without a ticket.
  connector_sim.py provision --data-folder D [--mql MQL5] [--transport http|file] [--heartbeats N] [--polls K]
      acts as the connector installed in the terminal data folder D: reads provisioning.txt,
      registers before its expiry with the one-time credential, deletes the file, sends N
      heartbeats, polls K times acknowledging each command it receives, and prints one JSON line; over the file transport every request goes through
      the rpc folder's request and answer files instead of HTTP.
  connector_sim.py connect --data-folder D [--mql MQL5] [--transport http|file] [--poll S] [--heartbeat S]
                           [--claim-silence S]
      runs as the connector does inside a terminal until it is ended: SIGTERM is the connector taken
      off its chart, which ends its session with the agent and hands its chart's claim over; SIGKILL
      is a terminal that closes or, while another chart's connector runs, a connector unloaded by a
      critical error, which does neither. It goes on with the session kept in Files/Mirelock/session.txt, or,
      without one, looks for provisioning.txt every 2 s and registers with it; it fills every
      command it receives and, when the agent refuses its session (401), forgets it and waits for
      the next credential. A command's result waits in Files/Mirelock/pending-result.txt until the
      agent has it, from before the command is acknowledged: after a restart the connector sends it
      first, or, when it stopped before the command was done, reports that the command needs
      checking, and never executes the command again. --execute-seconds is how long executing a
      command takes. Position reports wait in Files/Mirelock/events.txt, oldest first, until the
      agent has taken them. With --closes-file F, the terminal closes positions by itself (a stop
      loss, a take profit): F, written whole by the test, holds one ticket a line, each reported as a
      closed position. Several started on one data folder are the connector attached to several
      charts of one terminal: one works as the connector, the others only say that another chart
      runs it ("standby") until that one hands the claim over, or has not renewed it for
      --claim-silence seconds, when one of them takes over ("took_over"). Prints one
      JSON line per event ("registered", "resumed", "delivered", "reported", "report_failed",
      "event_reported", "event_failed", "session_lost", "waiting", "unreachable", "standby",
      "took_over", "claim_lost").
"""

import argparse
import contextlib
import datetime
import fcntl
import http.client
import json
import multiprocessing
import os
import random
import signal
import socket
import sys
import threading
import time
import uuid


def new_id():
    return str(uuid.uuid4())


class Answer:
    def __init__(self, status, body, content_type):
        self.status = status
        self.body = body
        self.content_type = content_type

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Answer({self.status}, {self.body!r})"


class Provisioning:
    """provisioning.txt as the agent writes it: credential, installation id, address, expiry."""

    def __init__(self, credential, installation_id, base_url, expires_at):
        self.credential = credential
        self.installation_id = installation_id
        self.base_url = base_url
        self.expires_at = expires_at

    @staticmethod
    def path(data_folder, mql="MQL5"):
        return os.path.join(data_folder, mql, "Files", "Mirelock", "provisioning.txt")

    @classmethod
    def read(cls, data_folder, mql="MQL5"):
        with open(cls.path(data_folder, mql), "rb") as f:
            lines = f.read().decode("ascii").split("\n")
        if len(lines) != 5 or lines[4] != "":
            raise ValueError("provisioning.txt must hold exactly four LF-ended lines")
        expires = datetime.datetime.fromisoformat(_seconds_precision(lines[3]))
        return cls(lines[0], lines[1], lines[2], expires)

    def port(self):
        return int(self.base_url.rsplit(":", 1)[1])

    def expired(self):
        return datetime.datetime.now(datetime.timezone.utc) >= self.expires_at


def _seconds_precision(text):
    """Python before 3.11 reads at most six fraction digits."""
    head, _, offset = text.partition("+")
    if "." in head:
        whole, fraction = head.split(".")
        head = whole + "." + fraction[:6]
    return head + ("+" + offset if offset else "")


class FileTransport:
    """The connector's road when it may not make HTTP calls: each request is written whole as
    <id>.tmp and renamed to <id>.req in rpc/req; the agent answers with rpc/res/<id>.res holding the
    status code, a line feed and the body."""

    def __init__(self, transport_folder, timeout=10.0):
        self.req = os.path.join(transport_folder, "req")
        self.res = os.path.join(transport_folder, "res")
        self.timeout = timeout

    @staticmethod
    def request_text(method, path, token, body):
        return "\n".join([method, path, token or "", body or ""])

    def send(self, method, path, token, body):
        request_id = new_id()
        temporary = os.path.join(self.req, request_id + ".tmp")
        with open(temporary, "wb") as f:
            f.write(self.request_text(method, path, token, body).encode("utf-8"))
        os.replace(temporary, os.path.join(self.req, request_id + ".req"))
        answer_file = os.path.join(self.res, request_id + ".res")
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            try:
                with open(answer_file, "rb") as f:
                    content = f.read().decode("utf-8")
            except FileNotFoundError:
                # As often as the connector looks for its answer file.
                time.sleep(0.005)
                continue
            os.remove(answer_file)
            status, _, payload = content.partition("\n")
            return Answer(int(status), payload, "application/json")
        raise TimeoutError(f"no answer file for request {request_id}")


class Terminal:
    """One simulated terminal with its own keep-alive connection."""

    def __init__(self, port, terminal_id=None, installation_id=None, display_name="MT5 Demo",
                 account_login="12345", broker="Demo Broker", margin_mode="hedging", host="127.0.0.1",
                 file_transport=None, position_lookup_seconds=5.0):
        self.host = host
        self.port = port
        self.file_transport = file_transport
        self.terminal_id = terminal_id or new_id()
        self.installation_id = installation_id or ("inst-" + self.terminal_id[:8])
        self.display_name = display_name
        self.account_login = account_login
        self.broker = broker
        self.margin_mode = margin_mode
        self.token = None
        self.conn = None
        self.seen_commands = set()
        # How long a fill's position is looked for, and whether the terminal ever lists it.
        self.position_lookup_seconds = position_lookup_seconds
        self.deals_missing = False

    # --- transport -------------------------------------------------------------------------

    def _connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        return self.conn

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, token=None, content_type="application/json", raw=None):
        if self.file_transport is not None:
            auth = token if token is not None else self.token
            text = raw.decode("utf-8") if raw is not None else ("" if body is None else json.dumps(body))
            return self.file_transport.send(method, path, auth, text)
        headers = {}
        if content_type is not None and method != "GET":
            headers["Content-Type"] = content_type
        auth = token if token is not None else self.token
        if auth is not None:
            headers["Authorization"] = "Bearer " + auth
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        if method != "GET" and data is None:
            data = b""
        for attempt in range(2):
            conn = self._connection()
            try:
                conn.request(method, path, body=data, headers=headers)
                response = conn.getresponse()
                payload = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.close()
                return Answer(response.status, payload.decode("utf-8", "replace"),
                              response.getheader("Content-Type", ""))
            except (http.client.HTTPException, OSError):
                # A kept-alive connection that the agent closed meanwhile, or one left half-used by
                # an earlier failure: start a fresh one and try once more.
                self.close()
                if attempt == 1:
                    raise
        raise AssertionError("unreachable")

    def send_and_drop(self, method, path, body, token=None):
        """Sends a whole request and throws its answer away unread. It waits until the agent has
        answered, as a connector's one-at-a-time calls do: the next call must not overtake it."""
        auth = token if token is not None else self.token
        data = json.dumps(body).encode() if body is not None else b""
        lines = [f"{method} {path} HTTP/1.1", f"Host: {self.host}:{self.port}",
                 "Content-Type: application/json", f"Content-Length: {len(data)}", "Connection: close"]
        if auth is not None:
            lines.append("Authorization: Bearer " + auth)
        with socket.create_connection((self.host, self.port), timeout=10) as sock:
            sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
            sock.shutdown(socket.SHUT_WR)
            # The agent closes the connection once it has answered (Connection: close).
            while sock.recv(4096):
                pass

    # --- the connector's calls -------------------------------------------------------------

    def registration_body(self, command_id=None):
        return {"commandId": command_id or new_id(), "terminalId": self.terminal_id,
                "displayName": self.display_name, "accountLogin": self.account_login,
                "broker": self.broker, "installationId": self.installation_id, "eaVersion": "1.0.0",
                "accountMode": "DEMO", "marginMode": self.margin_mode}

    def register(self, credential, command_id=None):
        answer = self.request("POST", "/v1/ea/register", self.registration_body(command_id), token=credential)
        if answer.status == 200:
            self.token = answer.json()["sessionToken"]
        return answer

    def register_provisioned(self, data_folder, mql="MQL5"):
        """What the connector does at start: read provisioning.txt, register before its expiry with
        its credential, and delete the file once the agent took it."""
        provisioning = Provisioning.read(data_folder, mql)
        if provisioning.expired():
            raise RuntimeError("the provisioning credential has expired")
        self.installation_id = provisioning.installation_id
        answer = self.register(provisioning.credential)
        if answer.status == 200:
            os.remove(Provisioning.path(data_folder, mql))
        return answer

    def heartbeat(self):
        return self.request("POST", "/v1/ea/heartbeat", {"commandId": new_id()})

    def poll(self, request_id=None):
        return self.request("GET", "/v1/ea/commands/next?requestId=" + (request_id or new_id()))

    def ack(self, command_id):
        return self.request("POST", f"/v1/ea/commands/{command_id}/ack", {"commandId": command_id})

    def report(self, command_id, result):
        return self.request("POST", f"/v1/ea/commands/{command_id}/result",
                            {"commandId": command_id, "result": result})

    def event(self, endpoint, payload, command_id=None):
        return self.request("POST", "/v1/ea/" + endpoint, {"commandId": command_id or new_id(), "payload": payload})

    def disconnect(self):
        return self.request("POST", "/v1/ea/disconnect", {"commandId": new_id()})

    # --- a connector's behaviour -------------------------------------------------------------

    def filled_position(self, ticket):
        """The position a market fill opened, looked up as the connector does: until the terminal
        lists the deal's position, at most position_lookup_seconds; None when it never shows."""
        deadline = time.monotonic() + self.position_lookup_seconds
        while self.deals_missing:
            if time.monotonic() >= deadline:
                return None
            time.sleep(min(0.1, self.position_lookup_seconds))
        return ticket

    def fill_for(self, command, ticket):
        action = command["action"]
        if action == "PLACE_PENDING_ORDER":
            return {"status": "FILLED", "orderTicket": ticket}
        if action == "OPEN_POSITION":
            position = self.filled_position(ticket)
            if position is None:
                # Never FILLED without a ticket: the trader is asked to look, and the agent told the
                # order, whose position it then waits for.
                return {"status": "UNKNOWN_RECONCILIATION_REQUIRED", "errorCategory": "REQUIRES_USER_ACTION",
                        "retryPermitted": False, "orderTicket": ticket,
                        "reason": f"MetaTrader filled order {ticket} but its position could not be found; "
                                  "check the positions in the terminal"}
            return {"status": "FILLED", "positionTicket": position, "price": 2345.6}
        return {"status": "FILLED"}

    def work_once(self, ticket, drop=False, received=None):
        """One poll; a received command is acknowledged and filled. Answers the command or None.
        `received` is called with the command id as soon as the poll brings one."""
        answer = self.poll()
        if answer.status != 200:
            raise RuntimeError(f"poll failed: {answer}")
        command = answer.json()["command"]
        if command is None:
            return None
        command_id = command["payload"]["command_id"]
        if received is not None:
            received(command_id)
        result = self.fill_for(command, ticket)
        body = {"commandId": command_id, "result": result}
        if drop:
            # The answers are lost: the agent has the ack and the result, the connector does not
            # know, so it sends both again as a real connector would after a time-out.
            self.send_and_drop("POST", f"/v1/ea/commands/{command_id}/ack", {"commandId": command_id})
            self.send_and_drop("POST", f"/v1/ea/commands/{command_id}/result", body)
        ack = self.ack(command_id)
        reported = self.report(command_id, result)
        if ack.status != 200 or reported.status != 200:
            raise RuntimeError(f"ack/result failed: {ack} {reported}")
        self.seen_commands.add(command_id)
        return command


def run_terminals(args):
    terminals = [Terminal(args.port) for _ in range(args.terminals)]
    for terminal in terminals:
        answer = terminal.register(args.token)
        if answer.status != 200:
            print(json.dumps({"error": f"registration failed: {answer}"}), flush=True)
            return 1
    print(json.dumps({"registered": [t.terminal_id for t in terminals]}), flush=True)
    filled = {}
    errors = []
    deadline = time.monotonic() + args.seconds

    def done():
        return args.stop_after and sum(len(v) for v in list(filled.values())) >= args.stop_after

    printing = threading.Lock()

    def received(command_id):
        with printing:
            print(json.dumps({"delivered": command_id}), flush=True)

    def work(terminal, index):
        ticket = 9000 + index * 100000
        count = 0
        time.sleep(random.uniform(0, args.interval))
        while time.monotonic() < deadline and not done():
            try:
                count += 1
                drop = args.drop_every > 0 and count % args.drop_every == 0
                command = terminal.work_once(ticket + count, drop=drop, received=received if args.events else None)
                if command is not None:
                    filled.setdefault(terminal.terminal_id, []).append(command["payload"]["command_id"])
                else:
                    time.sleep(args.interval)
            except Exception as error:  # reported in the summary, the terminal goes on
                errors.append(str(error))
                time.sleep(args.interval)
        terminal.heartbeat()

    threads = [threading.Thread(target=work, args=(t, i)) for i, t in enumerate(terminals)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for terminal in terminals:
        terminal.disconnect()
        terminal.close()
    print(json.dumps({"filled": filled, "errors": errors}), flush=True)
    return 0 if not errors else 1


def load_worker(port, token, seconds, start_at, queue):
    terminal = Terminal(port)
    if terminal.register(token).status != 200:
        queue.put({"error": "registration failed"})
        return
    while time.time() < start_at:
        time.sleep(0.001)
    latencies = []
    failures = 0
    end = start_at + seconds
    while True:
        begin = time.perf_counter()
        if time.time() >= end:
            break
        answer = terminal.poll()
        latencies.append(time.perf_counter() - begin)
        if answer.status != 200:
            failures += 1
    terminal.close()
    queue.put({"latencies": latencies, "failures": failures})


def run_load(args):
    queue = multiprocessing.Queue()
    start_at = time.time() + 1.0 + args.terminals * 0.05
    workers = [multiprocessing.Process(target=load_worker, args=(args.port, args.token, args.seconds, start_at, queue))
               for _ in range(args.terminals)]
    for worker in workers:
        worker.start()
    results = [queue.get() for _ in workers]
    for worker in workers:
        worker.join()
    if any("error" in r for r in results):
        print(json.dumps({"error": [r["error"] for r in results if "error" in r]}))
        return 1
    latencies = sorted(x for r in results for x in r["latencies"])
    count = len(latencies)
    summary = {
        "terminals": args.terminals,
        "seconds": args.seconds,
        "polls": count,
        "failures": sum(r["failures"] for r in results),
        "polls_per_second": round(count / args.seconds, 1),
        "median_ms": round(latencies[count // 2] * 1000, 3) if count else None,
        "p99_ms": round(latencies[min(count - 1, int(count * 0.99))] * 1000, 3) if count else None,
    }
    print(json.dumps(summary), flush=True)
    return 0


def run_script(args):
    """Line-driven terminals for tests: each input line is {"terminal": name, "call": ..., ...}."""
    terminals = {}
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        step = json.loads(line)
        name = step.get("terminal", "default")
        terminal = terminals.get(name)
        if terminal is None:
            terminal = terminals[name] = Terminal(args.port, terminal_id=step.get("terminalId"),
                                                   installation_id=step.get("installationId"))
        call = step["call"]
        if call == "register":
            # A terminal logged in to another account registers again with its login.
            terminal.account_login = step.get("accountLogin", terminal.account_login)
            answer = terminal.register(step["credential"], step.get("commandId"))
        elif call == "heartbeat":
            answer = terminal.heartbeat()
        elif call == "poll":
            answer = terminal.poll()
        elif call == "ack":
            answer = terminal.ack(step["commandId"])
        elif call == "result":
            answer = terminal.report(step["commandId"], step["result"])
        elif call == "event":
            answer = terminal.event(step["endpoint"], step["payload"], step.get("commandId"))
        elif call == "work":
            # "dealMissing": the terminal never lists the fill's position; "lookupSeconds" bounds the search.
            terminal.deals_missing = step.get("dealMissing", False)
            terminal.position_lookup_seconds = step.get("lookupSeconds", terminal.position_lookup_seconds)
            command = terminal.work_once(step.get("ticket", 9001), drop=step.get("drop", False))
            answer = Answer(200, json.dumps({"command": command}), "application/json")
        elif call == "disconnect":
            answer = terminal.disconnect()
        else:
            answer = Answer(0, json.dumps({"error": "unknown call " + call}), "")
        print(json.dumps({"status": answer.status, "body": answer.body}), flush=True)
    return 0


def stable_terminal_id(data_folder, mql):
    """The connector keeps its terminal id in a file of its own, so a re-install keeps it."""
    path = os.path.join(data_folder, mql, "Files", "Mirelock", "terminal-id.txt")
    try:
        with open(path) as f:
            stored = f.read().strip()
        if len(stored) == 36:
            return stored
    except FileNotFoundError:
        pass
    terminal_id = new_id()
    with open(path, "w") as f:
        f.write(terminal_id)
    return terminal_id


def run_provision(args):
    provisioning = Provisioning.read(args.data_folder, args.mql)
    transport = None
    if args.transport == "file":
        transport = FileTransport(os.path.join(args.data_folder, args.mql, "Files", "Mirelock", "rpc"))
    terminal = Terminal(provisioning.port(), terminal_id=stable_terminal_id(args.data_folder, args.mql),
                        file_transport=transport)
    answer = terminal.register_provisioned(args.data_folder, args.mql)
    summary = {"status": answer.status, "terminalId": terminal.terminal_id,
               "installationId": terminal.installation_id, "body": answer.body, "heartbeats": [],
               "polls": [], "acks": []}
    if answer.status == 200:
        for _ in range(args.heartbeats):
            summary["heartbeats"].append(terminal.heartbeat().status)
        for _ in range(args.polls):
            polled = terminal.poll()
            summary["polls"].append({"status": polled.status, "body": polled.body})
            command = polled.json().get("command") if polled.status == 200 and polled.body else None
            if command:
                acked = terminal.ack(command["payload"]["command_id"])
                summary["acks"].append({"status": acked.status, "body": acked.body})
    terminal.close()
    print(json.dumps(summary), flush=True)
    return 0 if answer.status == 200 else 1


class TerminalVariable:
    """A temporary variable of the terminal, shared by the connectors of all its charts: a file in the
    data folder. It lives as long as the terminal, which runs while any of its charts' connectors
    does: the first one started after all have ended finds it gone, as after a terminal restart.
    A connector that ends without its exit handler (unloaded by a critical error) leaves it as it was."""

    def __init__(self, data_folder, name):
        folder = os.path.join(data_folder, "terminal-variables")
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, name)
        # Held shared while this chart's connector runs, so that a terminal start can be told apart.
        self.running = open(os.path.join(folder, "running.lock"), "a")
        try:
            fcntl.flock(self.running, fcntl.LOCK_EX | fcntl.LOCK_NB)
            try:
                os.remove(self.path)
            except FileNotFoundError:
                pass
        except BlockingIOError:
            pass
        fcntl.flock(self.running, fcntl.LOCK_SH)

    def _read(self):
        try:
            with open(self.path) as f:
                return int(f.read().strip() or "0")
        except FileNotFoundError:
            return 0

    def get(self):
        with self._locked():
            return self._read()

    def set_on_condition(self, value, check):
        """Sets the value if it still is `check`, in one step for all the terminal's programs.
        Written in place at a fixed width under the lock, which every reader takes too: a file put
        in place by rename, or cut short and written again, has the file system flush it first,
        which on a busy disk takes as long as a second, where the terminal's variable takes no time."""
        with self._locked():
            if self._read() != check:
                return False
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                os.pwrite(fd, b"%020d" % value, 0)
            finally:
                os.close(fd)
            return True

    @contextlib.contextmanager
    def _locked(self):
        with open(self.path + ".lock", "a") as handle:
            fcntl.flock(handle, fcntl.LOCK_EX)
            yield


class ChartClaim:
    """The claim one chart's connector holds on its terminal, as the connector keeps it in a temporary
    terminal variable: the chart that holds it writes a new value (its mark and a renewal count) at
    every tick; another chart takes it when it is free, or when its value has not changed for
    `silence` seconds, since the chart that held it then ended without handing it over. Every step is
    set on condition, so two charts never both hold it."""

    RENEWALS = 1 << 20

    def __init__(self, data_folder, silence):
        self.variable = TerminalVariable(data_folder, "Tessarine.Connector")
        self.mark = (os.getpid() & 0xFFFFFFFF) + 1
        self.count = 0
        self.value = 0
        self.seen = 0
        self.seen_at = time.monotonic()
        self.silence = silence
        # Whether this chart took the claim over from one that had stopped renewing it.
        self.took_from_silent = False

    def _next(self):
        self.count = (self.count + 1) % self.RENEWALS
        return self.mark * self.RENEWALS + self.count

    def hold(self):
        """Answers whether this chart holds the claim, renewing it, or taking it when it is free or silent."""
        if self.value:
            value = self._next()
            if self.variable.set_on_condition(value, self.value):
                self.value = value
                return True
            self.value = 0
            return False
        seen = self.variable.get()
        now = time.monotonic()
        if seen != self.seen:
            self.seen, self.seen_at = seen, now
        if seen and now - self.seen_at < self.silence:
            return False
        value = self._next()
        if not self.variable.set_on_condition(value, seen):
            return False
        self.value = value
        self.took_from_silent = bool(seen)
        return True

    def release(self):
        if self.value:
            self.variable.set_on_condition(0, self.value)
            self.value = 0


# What a command that was in the connector's hands when it stopped is reported as.
STOPPED_WHILE_EXECUTING = {"status": "UNKNOWN_RECONCILIATION_REQUIRED", "errorCategory": "UNKNOWN", "retryPermitted": False,
                           "reason": "the connector stopped before it could report this command; check the terminal"}


class Connector:
    """The connector as it runs inside one terminal, across restarts of the terminal and the agent."""

    def __init__(self, data_folder, mql="MQL5", transport="http", poll=0.1, heartbeat=15.0, check=2.0, execute=0.0,
                 closes=None, claim_silence=30.0):
        self.files = os.path.join(data_folder, mql, "Files", "Mirelock")
        self.data_folder = data_folder
        self.mql = mql
        self.session_path = os.path.join(self.files, "session.txt")
        self.pending_path = os.path.join(self.files, "pending-result.txt")
        self.execute_seconds = execute
        self.events_path = os.path.join(self.files, "events.txt")
        self.queued_events = []
        self.closes_path = closes
        self.poll_interval = poll
        self.heartbeat_interval = heartbeat
        self.check_interval = check
        self.file_transport = FileTransport(os.path.join(self.files, "rpc")) if transport == "file" else None
        # Read once this connector works for the terminal: the files are the working chart's alone.
        self.terminal_id = None
        self.claim = ChartClaim(data_folder, claim_silence)
        self.working = False
        self.terminal = None
        self.pending_result = None
        self.last_check = None
        self.last_heartbeat = None
        self.told = set()
        self.ticket = 70000 + (os.getpid() % 1000) * 100
        self.stopping = False

    def emit(self, event, **fields):
        print(json.dumps({"event": event, **fields}), flush=True)

    def tell_once(self, event, **fields):
        if event not in self.told:
            self.told.add(event)
            self.emit(event, **fields)

    def make_terminal(self, base_url):
        port = int(base_url.rsplit(":", 1)[1])
        if self.terminal is not None:
            self.terminal.close()
        self.terminal = Terminal(port, terminal_id=self.terminal_id, file_transport=self.file_transport)

    # --- the session file ----------------------------------------------------------------------

    def restore_session(self):
        try:
            with open(self.session_path) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return False
        if len(lines) < 2 or not lines[0].strip():
            return False
        self.make_terminal(lines[1].strip())
        self.terminal.token = lines[0].strip()
        self.emit("resumed", terminalId=self.terminal_id)
        return True

    def keep_session(self, base_url):
        with open(self.session_path, "w") as f:
            f.write(self.terminal.token + "\n" + base_url + "\n")

    def forget_session(self):
        self.terminal.token = None
        try:
            os.remove(self.session_path)
        except FileNotFoundError:
            pass
        self.last_check = None
        self.told.discard("waiting")
        self.emit("session_lost")

    # --- the result on its way, kept across restarts -------------------------------------------

    def keep_pending(self, command_id, result):
        """The file holds the command id, a line feed and the request body, as the connector keeps it."""
        body = json.dumps({"commandId": command_id, "result": result})
        self.pending_result = (command_id, body)
        with open(self.pending_path, "w") as f:
            f.write(command_id + "\n" + body)

    def restore_pending(self):
        try:
            with open(self.pending_path) as f:
                command_id, _, body = f.read().partition("\n")
        except FileNotFoundError:
            return
        if command_id.strip() and body:
            self.pending_result = (command_id.strip(), body)

    def clear_pending(self):
        self.pending_result = None
        try:
            os.remove(self.pending_path)
        except FileNotFoundError:
            pass

    # --- position reports, kept until the agent has them ----------------------------------------

    def keep_events(self):
        if not self.queued_events:
            try:
                os.remove(self.events_path)
            except FileNotFoundError:
                pass
            return
        with open(self.events_path, "w") as f:
            f.write("".join(route + "\t" + json.dumps(body) + "\n" for route, body in self.queued_events))

    def restore_events(self):
        try:
            with open(self.events_path) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return
        for line in lines:
            route, tab, body = line.partition("\t")
            if tab:
                self.queued_events.append((route, json.loads(body)))

    def report_event(self, route, payload):
        self.queued_events.append((route, {"commandId": new_id(), "payload": payload}))
        self.keep_events()
        self.flush_events()

    def flush_events(self):
        """Sends the kept reports in order; one the agent did not take stays, with those after it.
        The agent records each commandId once, so a report sent again is never counted twice."""
        while self.queued_events and self.terminal.token is not None:
            route, body = self.queued_events[0]
            answer = self.terminal.event(route, body["payload"], body["commandId"])
            if answer.status >= 500:
                self.emit("event_failed", route=route, status=answer.status)
                return
            if self.refused(answer):
                return
            # Taken, or refused for what it holds: sending it again would not change that.
            self.queued_events.pop(0)
            self.keep_events()
            self.emit("event_reported", route=route, status=answer.status)

    def watch_closes(self):
        if self.closes_path is None:
            return
        taken = self.closes_path + ".taken"
        try:
            os.replace(self.closes_path, taken)
        except FileNotFoundError:
            return
        with open(taken) as f:
            tickets = [line.strip() for line in f if line.strip()]
        os.remove(taken)
        for ticket in tickets:
            self.report_event("position-closed", {"position_ticket": int(ticket), "symbol": "XAUUSD", "volume": 0.01})

    # --- registration --------------------------------------------------------------------------

    def reconnect(self):
        now = time.monotonic()
        if self.last_check is not None and now - self.last_check < self.check_interval:
            return
        self.last_check = now
        try:
            provisioning = Provisioning.read(self.data_folder, self.mql)
        except (FileNotFoundError, ValueError):
            self.tell_once("waiting")
            return
        if provisioning.expired():
            self.tell_once("waiting")
            return
        self.make_terminal(provisioning.base_url)
        self.terminal.installation_id = provisioning.installation_id
        answer = self.terminal.register(provisioning.credential)
        if answer.status != 200:
            self.emit("register_failed", status=answer.status, body=answer.body)
            return
        self.keep_session(provisioning.base_url)
        os.remove(Provisioning.path(self.data_folder, self.mql))
        self.told.clear()
        self.last_heartbeat = time.monotonic()
        self.emit("registered", terminalId=self.terminal_id, installationId=provisioning.installation_id)

    # --- trading -------------------------------------------------------------------------------

    def refused(self, answer):
        if answer.status == 401:
            self.forget_session()
            return True
        return False

    def flush_result(self):
        if self.pending_result is None:
            return True
        command_id, body = self.pending_result
        answer = self.terminal.request("POST", f"/v1/ea/commands/{command_id}/result", raw=body.encode())
        if answer.status in (200, 404, 409):
            self.clear_pending()
            self.emit("reported", commandId=command_id, status=answer.status)
            return True
        if answer.status == 400:
            # The agent cannot take the result kept (a file cut short when the terminal stopped):
            # the trader is asked to check the command instead; if even that is refused, it goes.
            self.emit("report_refused", commandId=command_id, body=answer.body)
            if body == json.dumps({"commandId": command_id, "result": STOPPED_WHILE_EXECUTING}):
                self.clear_pending()
                return True
            self.keep_pending(command_id, STOPPED_WHILE_EXECUTING)
            return False
        self.emit("report_failed", commandId=command_id, status=answer.status)
        self.refused(answer)
        return False

    def work_once(self):
        if not self.flush_result():
            return
        answer = self.terminal.poll()
        if self.refused(answer) or answer.status != 200:
            return
        command = answer.json().get("command")
        if command is None:
            return
        command_id = command["payload"]["command_id"]
        # Kept before anything is done with the command: stopped from here on, the connector reports
        # at its next start that the command needs checking.
        self.keep_pending(command_id, STOPPED_WHILE_EXECUTING)
        self.emit("delivered", commandId=command_id, action=command["action"])
        try:
            # As the connector does, it goes on whatever became of the acknowledgement.
            self.terminal.ack(command_id)
        except (OSError, http.client.HTTPException, TimeoutError):
            pass
        if not self.execute_keeping_claim():
            return
        self.ticket += 1
        self.keep_pending(command_id, self.terminal.fill_for(command, self.ticket))
        self.flush_result()

    def execute_keeping_claim(self):
        """Takes `execute` seconds, as a command of many trade requests does, renewing the claim
        between them as the connector does; answers False, and the connector trades and sends no
        more, when another chart took the claim meanwhile."""
        deadline = time.monotonic() + self.execute_seconds
        while (left := deadline - time.monotonic()) > 0:
            time.sleep(min(left, self.poll_interval))
            if not self.claim.hold():
                return False
        return True

    def beat(self):
        now = time.monotonic()
        if self.last_heartbeat is not None and now - self.last_heartbeat < self.heartbeat_interval:
            return
        self.last_heartbeat = now
        self.refused(self.terminal.heartbeat())

    def claimed(self):
        """Answers whether this chart works as the terminal's connector: it starts when it gets the
        claim, and stops, leaving the files to the other chart, when it lost it."""
        if self.claim.hold():
            if not self.working:
                if "standby" in self.told:
                    self.told.discard("standby")
                    self.emit("took_over", fromSilent=self.claim.took_from_silent)
                self.start_working()
            return True
        if self.working:
            self.working = False
            if self.terminal is not None:
                self.terminal.token = None
            self.pending_result = None
            self.queued_events = []
            self.emit("claim_lost")
        self.tell_once("standby", reason="another chart of this terminal already runs the connector")
        return False

    def start_working(self):
        # The files are read only by the chart that works for the terminal.
        self.working = True
        self.terminal_id = stable_terminal_id(self.data_folder, self.mql)
        self.restore_session()
        self.restore_pending()
        self.restore_events()

    def tick(self):
        try:
            if self.terminal is None or self.terminal.token is None:
                self.reconnect()
            else:
                self.beat()
                if self.terminal.token is not None:
                    self.work_once()
                if self.terminal.token is not None:
                    self.watch_closes()
                    self.flush_events()
            self.told.discard("unreachable")
        except (OSError, http.client.HTTPException, TimeoutError):
            # The agent is not there: the session is kept for when it is back.
            self.tell_once("unreachable")
            if self.terminal is not None:
                self.terminal.close()

    def taken_off(self):
        """As the connector's exit handler when it is taken off its chart: it ends its session with the
        agent and hands the claim to a chart that stands by."""
        if not self.working:
            return
        if self.terminal is not None and self.terminal.token is not None:
            try:
                self.terminal.disconnect()
            except (OSError, http.client.HTTPException, TimeoutError):
                pass
            self.forget_session()
        self.claim.release()

    def run(self):
        while not self.stopping:
            if self.claimed():
                self.tick()
            time.sleep(self.poll_interval)
        self.taken_off()
        if self.terminal is not None:
            self.terminal.close()
        return 0


def run_connect(args):
    connector = Connector(args.data_folder, args.mql, args.transport, args.poll, args.heartbeat, execute=args.execute_seconds,
                          closes=args.closes_file, claim_silence=args.claim_silence)

    def stop(*_):
        connector.stopping = True

    signal.signal(signal.SIGTERM, stop)
    return connector.run()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    run = sub.add_parser("run")
    run.add_argument("--port", type=int, required=True)
    run.add_argument("--token", required=True)
    run.add_argument("--terminals", type=int, default=1)
    run.add_argument("--seconds", type=float, default=5)
    run.add_argument("--interval", type=float, default=0.01)
    run.add_argument("--drop-every", type=int, default=0)
    run.add_argument("--stop-after", type=int, default=0)
    run.add_argument("--events", action="store_true")
    load = sub.add_parser("load")
    load.add_argument("--port", type=int, required=True)
    load.add_argument("--token", required=True)
    load.add_argument("--terminals", type=int, default=16)
    load.add_argument("--seconds", type=float, default=5)
    script = sub.add_parser("script")
    script.add_argument("--port", type=int, required=True)
    provision = sub.add_parser("provision")
    provision.add_argument("--data-folder", required=True)
    provision.add_argument("--mql", default="MQL5")
    provision.add_argument("--transport", choices=["http", "file"], default="http")
    provision.add_argument("--heartbeats", type=int, default=1)
    provision.add_argument("--polls", type=int, default=0)
    connect = sub.add_parser("connect")
    connect.add_argument("--data-folder", required=True)
    connect.add_argument("--mql", default="MQL5")
    connect.add_argument("--transport", choices=["http", "file"], default="http")
    connect.add_argument("--poll", type=float, default=0.1)
    connect.add_argument("--heartbeat", type=float, default=15.0)
    connect.add_argument("--execute-seconds", type=float, default=0.0)
    connect.add_argument("--closes-file")
    connect.add_argument("--claim-silence", type=float, default=30.0)
    args = parser.parse_args()
    if args.mode == "connect":
        return run_connect(args)
    if args.mode == "provision":
        return run_provision(args)
    if args.mode == "run":
        return run_terminals(args)
    if args.mode == "load":
        return run_load(args)
    return run_script(args)


if __name__ == "__main__":
    sys.exit(main())
