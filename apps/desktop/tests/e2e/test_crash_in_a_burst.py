"""The agent killed in the middle of a burst of signals from a Discord or Telegram channel while a terminal trades
them: started again on the same data folder, it fetches what it missed, and every message is stored
once, every entry opens one position, every instruction acts once on its trade, and every fill is
recorded on it."""

import collections
import json
import signal
import subprocess
import threading
import time
import uuid

import pytest

from conftest import FAKE_TDJSON, PEERS
from connector_sim import Terminal
from screens_support import desk_destination_sql, sql_time
from test_lifecycle import (CHANNEL, database, discord_env, monitored_channel_sql, runs,  # noqa: F401 (a fixture)
                            wait_until)

TOKEN = "c" * 40
BATCHES = 5
BATCH = 20
KILLED_IN = 2
# Of each batch after the first two, these answer entries of the batch two before: two closes and
# two moves of the stop to break-even, each to an entry of its own.
INSTRUCTIONS = (("close", "CLOSE"), ("close", "CLOSE"), ("move sl to be", "BREAK_EVEN"), ("move sl to be", "BREAK_EVEN"))


class Burst:
    """The channel's messages, batch by batch: entries, and from the third batch on instructions that
    reply to entries of the batch two before, so that those entries were filled by then. Each
    message is {"id", "content"} and, for a reply, "reply_to"; id_of(n) is the n-th message's id."""

    def __init__(self, id_of):
        self.batches = []
        self.entries = {}
        self.instructions = {}
        serial = 0
        for b in range(BATCHES):
            batch = []
            targets = [m["id"] for m in self.batches[b - 2] if m["id"] in self.entries] if b >= 2 else []
            for i in range(BATCH):
                serial += 1
                message = {"id": id_of(serial)}
                if i < len(INSTRUCTIONS) and targets:
                    text, intent = INSTRUCTIONS[i]
                    message.update(content=text, reply_to=targets[i])
                    self.instructions[message["id"]] = (intent, targets[i])
                else:
                    price = 1.0500 + serial * 0.0010
                    side, sl, tp = ("Buy", price - 0.0030, price + 0.0050) if serial % 2 else ("Sell", price + 0.0030, price - 0.0050)
                    message["content"] = f"{side} EURUSD @ {price:.4f} SL {sl:.4f} TP {tp:.4f}"
                    self.entries[message["id"]] = side.upper()
                batch.append(message)
            self.batches.append(batch)

    def ids(self):
        return [m["id"] for batch in self.batches for m in batch]


def stamp():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000000+00:00", time.gmtime())


class Discord:
    """The channel on the fake Discord: each batch goes out on the gateway once the test releases it,
    and is in the channel's history from then on."""

    def __init__(self, discord, folder):
        self.discord = discord
        self.session = None

    @staticmethod
    def id_of(serial):
        return str(1300000000000000000 + serial)

    def env(self):
        return discord_env(self.discord)

    def seed_sql(self):
        return monitored_channel_sql()

    def connect(self, session, batches, pace):
        """The script of the next gateway connection: READY, then each of the batches once released."""
        self.session = f"s{session}"
        self.discord.send({"op": "rest", "path": "/api/v10/users/@me",
                           "responses": [{"status": 200, "json": {"id": "555", "username": "signalbot", "bot": True}}]})
        ready = {"op": 0, "t": "READY", "s": 1, "d": {
            "session_id": self.session, "resume_gateway_url": f"ws://127.0.0.1:{self.discord.port}/",
            "user": {"id": "555", "username": "signalbot"}, "guilds": []}}
        steps = [{"send": {"op": 10, "d": {"heartbeat_interval": 41250}}}, {"expect": 2}, {"send": ready}]
        sequence = 2
        for number, batch in batches:
            steps.append({"await": f"{self.session}-{number}"})
            for message in batch:
                steps.append({"send": {"op": 0, "t": "MESSAGE_CREATE", "s": sequence, "d": self.message(message)}})
                sequence += 1
                if pace:
                    steps.append({"sleep": pace})
        steps.append({"hold": True})
        self.discord.send({"op": "gateway", "connections": [steps]})

    @staticmethod
    def message(message):
        data = {"id": message["id"], "channel_id": CHANNEL, "content": message["content"], "timestamp": stamp(),
                "author": {"id": "77", "username": "caller"}}
        if "reply_to" in message:
            data["message_reference"] = {"message_id": message["reply_to"], "channel_id": CHANNEL}
        return data

    def send(self, number, batch):
        self.discord.send({"op": "post", "channel_id": CHANNEL, "messages": [self.message(m) for m in batch]})
        self.discord.send({"op": "release", "label": f"{self.session}-{number}"})

    def stop_sending(self):
        pass

    def posted_while_away(self, batches):
        # The fake keeps the channel's history whatever becomes of the agent.
        pass


class Telegram:
    """The channel through the stand-in TDLib: each batch is delivered as TDLib's updates, one message
    at a time when paced. The stand-in lives in the agent's process, so the history it keeps goes
    with it: a new start is given the channel's history as Telegram's servers keep it."""

    CHAT = -1001

    def __init__(self, discord, folder):
        self.folder = folder
        self.inbox = folder / "tdjson-inbox"
        self.pace = 0
        self.feeding = None
        self.stopping = threading.Event()
        (folder / "tdjson-script.json").write_text(json.dumps({"on_create": [], "rules": [
            {"on": {"@type": "getAuthorizationState"}, "reply": {"@type": "authorizationStateReady"}}]}))

    @staticmethod
    def id_of(serial):
        # TDLib's message ids are the server's shifted left by 20 bits.
        return str(serial << 20)

    def env(self):
        return {"TELEGRAM_ENABLED": "true", "TELEGRAM_API_ID": "12345", "TELEGRAM_API_HASH": "0123456789abcdef",
                "TDLIB_LIBRARY_PATH": FAKE_TDJSON, "FAKE_TDJSON_SCRIPT": str(self.folder / "tdjson-script.json"),
                "FAKE_TDJSON_INBOX": str(self.inbox), "DISCORD_ENABLED": "false"}

    def seed_sql(self):
        return (monitored_channel_sql().replace("discord:default", "telegram:default").replace("'DISCORD'", "'TELEGRAM'")
                .replace(f"'{CHANNEL}', 'signals', 'GUILD_TEXT'", f"'{self.CHAT}', 'signals', 'CHANNEL'"))

    def connect(self, session, batches, pace):
        self.pace = pace

    def message(self, message):
        value = {"id": int(message["id"]), "chat_id": self.CHAT, "date": int(time.time()),
                 "content": {"@type": "messageText", "text": {"@type": "formattedText", "text": message["content"]}}}
        if "reply_to" in message:
            value["reply_to"] = {"@type": "messageReplyToMessage", "chat_id": self.CHAT, "message_id": int(message["reply_to"])}
        return value

    def deliver(self, *objects):
        """Into the inbox once the client took what was there before."""
        while self.inbox.exists():
            if self.stopping.is_set():
                return False
            time.sleep(0.005)
        staged = self.folder / "tdjson-inbox.tmp"
        staged.write_text("".join(json.dumps(item) + "\n" for item in objects))
        staged.rename(self.inbox)
        return True

    def send(self, number, batch):
        updates = [{"@type": "updateNewMessage", "message": self.message(m)} for m in batch]
        if not self.pace:
            self.deliver(*updates)
            return

        def one_by_one():
            for update in updates:
                if not self.deliver(update):
                    return
        self.feeding = threading.Thread(target=one_by_one)
        self.feeding.start()

    def stop_sending(self):
        self.stopping.set()
        if self.feeding:
            self.feeding.join()
        self.stopping.clear()

    def posted_while_away(self, batches):
        # Updates still in the inbox reach the new start too, before the history.
        waiting = self.inbox.read_text() if self.inbox.exists() else ""
        history = {"@post_history": [self.message(m) for batch in batches for m in batch]}
        self.inbox.write_text(waiting + json.dumps(history) + "\n")


class Connector:
    """The connector in a terminal, registered once and then going on through the agent's restarts."""

    def __init__(self, folder, port, terminal_id):
        self.folder = folder
        files = folder / "MQL5" / "Files" / "Mirelock"
        files.mkdir(parents=True)
        self.terminal_id = terminal_id
        terminal = Terminal(port, terminal_id=terminal_id)
        assert terminal.register(TOKEN).status == 200
        terminal.close()
        (files / "terminal-id.txt").write_text(self.terminal_id)
        (files / "session.txt").write_text(f"{terminal.token}\nhttp://127.0.0.1:{port}\n")
        self.pending = files / "pending-result.txt"
        self.log = folder / "connector.log"
        with open(self.log, "w") as out:
            # Executing takes a while, as a trade request does: a stop can come between the
            # command's delivery and its result.
            self.process = subprocess.Popen(
                ["/usr/bin/python3", str(PEERS / "connector_sim.py"), "connect", "--data-folder", str(folder), "--poll", "0.02",
                 "--heartbeat", "1", "--execute-seconds", "0.05"], stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def events(self, name=None):
        lines = self.log.read_text().splitlines()
        events = [json.loads(line) for line in lines if line.startswith("{") and line.endswith("}")]
        return [e for e in events if name is None or e["event"] == name]

    def unreported(self):
        """Commands delivered and not yet reported."""
        reported = {e["commandId"] for e in self.events("reported")}
        return [e["commandId"] for e in self.events("delivered") if e["commandId"] not in reported]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def rows(agent, sql, *args):
    with database(agent) as db:
        return db.execute(sql, args).fetchall()


FINAL = ("FILLED", "FAILED", "REJECTED", "EXPIRED", "CANCELLED")


def unsettled(agent, connector, burst, posted):
    """What is still to happen once the messages posted so far were traded: nothing when all is done."""
    stored = {m for (m,) in rows(agent, "SELECT message_id FROM source_messages")}
    open_commands = collections.Counter(s for (s,) in rows(agent, "SELECT status FROM commands") if s not in FINAL)
    entries = {m for m in posted if m in burst.entries}
    traded = {m for (m,) in rows(agent, "SELECT m.message_id FROM signal_trades t JOIN normalized_signals s "
                                        "ON s.signal_id = t.signal_id JOIN source_messages m ON m.id = s.source_message_id")}
    left = {"messages not stored": sorted(set(posted) - stored), "entries without a trade": sorted(entries - traded),
            "commands not ended": dict(open_commands), "commands the terminal has not reported": connector.unreported(),
            "result kept by the terminal": connector.pending.exists()}
    return {what: value for what, value in left.items() if value}


def wait_settled(agent, connector, burst, posted, what):
    deadline = time.monotonic() + 30
    while left := unsettled(agent, connector, burst, posted):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: {left}")
        time.sleep(0.05)


# Where the agent is killed in the batch it is receiving: while its messages still arrive, while the
# terminal executes a command it handed out, and right after the terminal reported a fill.
KILL_POINTS = {
    "messages arriving": lambda agent, connector, before: rows(
        agent, "SELECT COUNT(*) FROM source_messages")[0][0] >= before + BATCH // 2,
    "command executing": lambda agent, connector, before: len(connector.events("delivered")) >= before + 3
    and connector.unreported(),
    "fill reported": lambda agent, connector, before: len(connector.events("reported")) >= before + 3,
}


SOURCES = {"discord": Discord, "telegram": Telegram}


# The kill points concern the terminal's side alike for both sources; what each source fetches after
# the restart is shown by the kill while messages arrive.
@pytest.mark.parametrize("source_name, kill_point", [("discord", point) for point in KILL_POINTS]
                         + [("telegram", "messages arriving")])
def test_every_signal_of_a_burst_is_traded_once_through_a_crash(agents, runs, discord, tmp_path, source_name, kill_point):
    source = SOURCES[source_name](discord, tmp_path)
    burst = Burst(source.id_of)
    agent = agents(env=dict(source.env(), LOCAL_API_BOOTSTRAP_TOKEN=TOKEN))
    terminal = str(uuid.uuid4())
    agent.seed(source.seed_sql() + f"""
        UPDATE source_monitored_channels SET manage_enabled = 1;
        UPDATE local_routing_settings SET enabled = 1, enabled_at = '{sql_time(-60)}', max_signal_age_seconds = 600
            WHERE id = 1;""" + desk_destination_sql(terminal, sql_time()))
    source.connect(1, [(b, burst.batches[b]) for b in range(KILLED_IN + 1)], 0.03 if kill_point == "messages arriving" else 0)
    first = runs(agent)
    first.wait_healthy()
    connector = Connector(tmp_path / "terminal", first.port, terminal)
    try:
        posted = []

        def feed(number):
            source.send(number, burst.batches[number])
            posted.extend(m["id"] for m in burst.batches[number])

        for number in range(KILLED_IN):
            feed(number)
            wait_settled(agent, connector, burst, posted, f"batch {number}")
        before = {"messages arriving": len(posted), "command executing": len(connector.events("delivered")),
                  "fill reported": len(connector.events("reported"))}[kill_point]
        feed(KILLED_IN)
        wait_until(lambda: KILL_POINTS[kill_point](agent, connector, before), 60, kill_point)
        assert first.stop(signal.SIGKILL) == -signal.SIGKILL
        source.stop_sending()

        # The connector goes on; the agent starts again and fetches what the channel received meanwhile.
        source.posted_while_away(burst.batches[:KILLED_IN + 1])
        source.connect(2, [(b, burst.batches[b]) for b in range(KILLED_IN + 1, BATCHES)], 0)
        second = runs(agent)
        second.wait_healthy()
        wait_settled(agent, connector, burst, posted, "after the restart")
        for number in range(KILLED_IN + 1, BATCHES):
            feed(number)
            wait_settled(agent, connector, burst, posted, f"batch {number}")
        assert second.stop() == 0
    finally:
        connector.stop()
    assert_traded_once(agent, connector, burst)


def assert_traded_once(agent, connector, burst):
    stored = collections.Counter(m for (m,) in rows(agent, "SELECT message_id FROM source_messages"))
    assert stored == collections.Counter(burst.ids())

    # Every command the terminal executed, and what it was for.
    executed = collections.Counter(e["commandId"] for e in connector.events("delivered"))
    assert [c for c, n in executed.items() if n > 1] == [], "commands executed twice"
    commands = {c: (action, status) for c, action, status in rows(agent, "SELECT command_id, action, status FROM commands")}
    assert set(executed) == set(commands)
    assert {status for _, status in commands.values()} == {"FILLED"}

    trade_rows = rows(agent, "SELECT m.message_id, t.side, t.state, t.command_id, t.position_ticket FROM signal_trades t "
                             "JOIN normalized_signals s ON s.signal_id = t.signal_id "
                             "JOIN source_messages m ON m.id = s.source_message_id")
    assert collections.Counter(m for m, *_ in trade_rows) == collections.Counter(list(burst.entries)), "one trade an entry"
    assert {m: side for m, side, *_ in trade_rows} == burst.entries
    trades = {m: (state, command, ticket) for m, _, state, command, ticket in trade_rows}
    opens = [c for c, (action, _) in commands.items() if action == "OPEN_POSITION"]
    assert sorted(opens) == sorted(command for _, command, _ in trades.values()), "an entry opened no or more positions"
    tickets = [ticket for _, _, ticket in trades.values()]
    assert None not in tickets and len(set(tickets)) == len(tickets), "a fill not recorded on its trade"

    applied = collections.defaultdict(list)
    for manage_message, intent, target in rows(
            agent, "SELECT m.message_id, l.intent, tm.message_id FROM signal_trade_commands l "
                   "JOIN normalized_signals s ON s.signal_id = l.manage_signal_id "
                   "JOIN source_messages m ON m.id = s.source_message_id "
                   "JOIN normalized_signals ts ON ts.signal_id = l.trade_signal_id "
                   "JOIN source_messages tm ON tm.id = ts.source_message_id"):
        applied[manage_message].append((intent, target))
    assert applied == {m: [instruction] for m, instruction in burst.instructions.items()}
    assert len(commands) - len(opens) == len(burst.instructions), "an instruction sent more commands than its trade"
    closed = {target for intent, target in burst.instructions.values() if intent == "CLOSE"}
    assert {m for m, (state, _, _) in trades.items() if state == "CLOSED"} == closed
    assert {m for m, (state, _, _) in trades.items() if state == "OPEN"} == set(burst.entries) - closed
