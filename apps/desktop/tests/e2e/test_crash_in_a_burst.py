"""The agent killed in the middle of a burst of signals from a Discord or Telegram channel while a terminal trades
them: started again on the same data folder, it fetches what it missed, and every message is stored
once, every entry opens one position, every instruction acts once on its trade, and every fill is
recorded on it. So too when the new start is killed again while it catches up on what it missed."""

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
    reply to entries of the batch two before, so that those entries were filled by then, and after
    them as many messages of talk as chatter names for the batch. Each message is {"id", "content"}
    and, for a reply, "reply_to"; id_of(n) is the n-th message's id."""

    def __init__(self, id_of, batches=BATCHES, size=BATCH, chatter=None):
        # The ids of the messages posted so far, oldest first.
        self.posted = []
        self.batches = []
        self.entries = {}
        self.instructions = {}
        serial = 0
        for b in range(batches):
            batch = []
            targets = [m["id"] for m in self.batches[b - 2] if m["id"] in self.entries] if b >= 2 else []
            for i in range(size):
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
            # Talk that trades nothing, after the batch's signals: it fills the newest history page.
            for _ in range((chatter or {}).get(b, 0)):
                serial += 1
                batch.append({"id": id_of(serial), "content": f"chart review #{serial} later today"})
            self.batches.append(batch)

    def feed(self, source, number):
        """Posts the batch live."""
        source.send(number, self.batches[number])
        self.posted.extend(m["id"] for m in self.batches[number])

    def ids(self):
        return [m["id"] for batch in self.batches for m in batch]


def stamp():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000000+00:00", time.gmtime())


class Discord:
    """The channel on the fake Discord: each batch goes out on the gateway once the test releases it,
    and is in the channel's history from then on."""

    HISTORY = f"/api/v10/channels/{CHANNEL}/messages"

    def __init__(self, discord, folder):
        self.discord = discord
        self.session = None
        self.in_history = set()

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

    def post(self, messages):
        self.discord.send({"op": "post", "channel_id": CHANNEL, "messages": [self.message(m) for m in messages]})
        self.in_history.update(m["id"] for m in messages)

    def send(self, number, batch):
        self.post(batch)
        self.discord.send({"op": "release", "label": f"{self.session}-{number}"})

    def stop_sending(self):
        pass

    def posted_while_away(self, batches):
        # The fake keeps the channel's history whatever becomes of the agent: only what is new goes in.
        self.post([m for batch in batches for m in batch if m["id"] not in self.in_history])

    def slow_history(self, slow):
        """Whether each page of the channel's history the next start asks for comes a while late."""
        answer = {"from_history": True, "delay": 1.5} if slow else {"from_history": True}
        self.discord.send({"op": "rest", "path": self.HISTORY, "responses": [answer]})

    def history_asked(self):
        """How many pages of the channel's history were asked for so far."""
        log = self.discord.send({"op": "log"})["log"]
        return sum(1 for e in log if e["kind"] == "http" and e["path"] == self.HISTORY)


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
        self.requests = folder / "tdjson-requests.log"
        self.slow_history(False)

    @staticmethod
    def id_of(serial):
        # TDLib's message ids are the server's shifted left by 20 bits.
        return str(serial << 20)

    def env(self):
        return {"TELEGRAM_ENABLED": "true", "TELEGRAM_API_ID": "12345", "TELEGRAM_API_HASH": "0123456789abcdef",
                "TDLIB_LIBRARY_PATH": FAKE_TDJSON, "FAKE_TDJSON_SCRIPT": str(self.folder / "tdjson-script.json"),
                "FAKE_TDJSON_INBOX": str(self.inbox), "FAKE_TDJSON_LOG": str(self.requests), "DISCORD_ENABLED": "false"}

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

    def slow_history(self, slow):
        """Whether the next start's first request for the chat's history goes unanswered (the agent
        asks again once it waited its request timeout)."""
        rules = [{"on": {"@type": "getAuthorizationState"}, "reply": {"@type": "authorizationStateReady"}}]
        if slow:
            rules.append({"on": {"@type": "getChatHistory"}, "once": True})
        (self.folder / "tdjson-script.json").write_text(json.dumps({"on_create": [], "rules": rules}))

    def history_asked(self):
        text = self.requests.read_text() if self.requests.exists() else ""
        return sum(1 for line in text.splitlines() if '"getChatHistory"' in line)


class Connector:
    """The connector in a terminal, registered once and then going on through the agent's restarts."""

    def __init__(self, folder, port, terminal_id, poll=0.02):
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
                ["/usr/bin/python3", str(PEERS / "connector_sim.py"), "connect", "--data-folder", str(folder), "--poll", str(poll),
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


def start_trading(agents, runs, source, folder, batches, pace):
    """An agent that follows the source's channel, managing its trades too, started with the batches
    its first connection is to bring (each once fed), and the connector of the one terminal it
    routes to: the agent, its run and the connector."""
    agent = agents(env=dict(source.env(), LOCAL_API_BOOTSTRAP_TOKEN=TOKEN))
    terminal = str(uuid.uuid4())
    agent.seed(source.seed_sql() + f"""
        UPDATE source_monitored_channels SET manage_enabled = 1;
        UPDATE local_routing_settings SET enabled = 1, enabled_at = '{sql_time(-60)}', max_signal_age_seconds = 600
            WHERE id = 1;""" + desk_destination_sql(terminal, sql_time()))
    source.connect(1, batches, pace)
    run = runs(agent)
    run.wait_healthy()
    return agent, run, Connector(folder / "terminal", run.port, terminal)


# The kill points concern the terminal's side alike for both sources; what each source fetches after
# the restart is shown by the kill while messages arrive.
@pytest.mark.parametrize("source_name, kill_point", [("discord", point) for point in KILL_POINTS]
                         + [("telegram", "messages arriving")])
def test_every_signal_of_a_burst_is_traded_once_through_a_crash(agents, runs, discord, tmp_path, source_name, kill_point):
    source = SOURCES[source_name](discord, tmp_path)
    burst = Burst(source.id_of)
    agent, first, connector = start_trading(agents, runs, source, tmp_path, [(b, burst.batches[b]) for b in range(KILLED_IN + 1)],
                                            0.03 if kill_point == "messages arriving" else 0)
    try:
        posted = burst.posted
        for number in range(KILLED_IN):
            burst.feed(source, number)
            wait_settled(agent, connector, burst, posted, f"batch {number}")
        before = {"messages arriving": len(posted), "command executing": len(connector.events("delivered")),
                  "fill reported": len(connector.events("reported"))}[kill_point]
        burst.feed(source, KILLED_IN)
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
            burst.feed(source, number)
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


def stored_count(agent):
    return rows(agent, "SELECT COUNT(*) FROM source_messages")[0][0]


def kill_once_stored(run, agent, count, among=None):
    """Kills the run once count messages (of those among, when given) are stored. A catch-up stores a
    message in a millisecond or two, so the database is looked at without a pause."""
    sql = "SELECT COUNT(*) FROM source_messages"
    if among:
        sql += f" WHERE message_id IN ({', '.join('?' * len(among))})"
    db = database(agent)
    try:
        deadline = time.monotonic() + 30
        while db.execute(sql, among or ()).fetchone()[0] < count:
            assert time.monotonic() < deadline, f"timed out waiting for {count} messages stored"
        assert run.stop(signal.SIGKILL) == -signal.SIGKILL
    finally:
        db.close()


def assert_stored_oldest_first(agent, posted):
    """Of the messages posted (oldest first), those stored when the agent was killed are the oldest:
    the next start fetches on from the newest stored one and misses nothing. On a slow machine the
    last of them may all be stored before the kill lands; the restart is then checked alone."""
    stored = {m for (m,) in rows(agent, "SELECT message_id FROM source_messages")}
    assert stored, "the kill found nothing stored"
    assert stored == set(posted[:len(stored)]), "a newer message was stored before an older one"


# Where the restarted agent is killed again while it catches up on what the channel received while
# it was away: while it still waits for the history it asked for (each page comes late), while it
# stores what the history brought, and, for Discord, while it hands over the live messages it held
# back during the catch-up.
CATCH_UP_KILLS = ("history asked", "missed messages storing", "held messages storing")


@pytest.mark.parametrize("source_name, second_kill", [(name, kill) for name in SOURCES for kill in CATCH_UP_KILLS[:2]]
                         + [("discord", "held messages storing")])
def test_a_crash_during_the_catch_up_after_a_crash_misses_and_doubles_nothing(agents, runs, discord, tmp_path, source_name,
                                                                             second_kill):
    source = SOURCES[source_name](discord, tmp_path)
    # The third batch is posted while the agent is away, its signals followed by more talk than a
    # history page holds: they come on the older page, which the catch-up fetches second. The fourth
    # comes live, during the catch-up when the kill is among the messages it held back, its signals
    # followed by talk too, so that the kill finds some of them not stored yet.
    burst = Burst(source.id_of, batches=4, size=10, chatter={2: 100, 3: 150})
    live = second_kill == "held messages storing"
    agent, first, connector = start_trading(agents, runs, source, tmp_path, [(0, burst.batches[0]), (1, burst.batches[1])], 0)
    try:
        posted = burst.posted
        burst.feed(source, 0)
        wait_settled(agent, connector, burst, posted, "batch 0")
        before = len(connector.events("delivered"))
        burst.feed(source, 1)
        wait_until(lambda: KILL_POINTS["command executing"](agent, connector, before), 60, "a command executing")
        assert first.stop(signal.SIGKILL) == -signal.SIGKILL

        source.posted_while_away(burst.batches[:3])
        posted.extend(m["id"] for m in burst.batches[2])
        source.slow_history(second_kill != "missed messages storing")
        source.connect(2, [(3, burst.batches[3])] if live else [], 0)
        stored_before = stored_count(agent)
        asked_before = source.history_asked()
        second = runs(agent)
        if second_kill == "history asked":
            wait_until(lambda: source.history_asked() > asked_before, 30, "the history asked for")
            assert second.stop(signal.SIGKILL) == -signal.SIGKILL
            assert stored_count(agent) == stored_before, "stored before its history came"
        elif second_kill == "missed messages storing":
            kill_once_stored(second, agent, stored_before + 3)
            assert_stored_oldest_first(agent, posted)
        else:
            # Once the older page is asked for, the newer one came without them: they are held back
            # until all the catch-up fetched is handed over.
            wait_until(lambda: source.history_asked() >= asked_before + 2, 30, "the older history page asked for")
            burst.feed(source, 3)
            kill_once_stored(second, agent, 1, among=[m["id"] for m in burst.batches[3]])
            assert_stored_oldest_first(agent, posted)

        # Started a third time: what the second start left is fetched again, and the channel goes on.
        source.slow_history(False)
        source.posted_while_away(burst.batches[:len(burst.batches) if live else 3])
        source.connect(3, [] if live else [(3, burst.batches[3])], 0)
        third = runs(agent)
        third.wait_healthy()
        wait_settled(agent, connector, burst, posted, "after the third start")
        if not live:
            burst.feed(source, 3)
            wait_settled(agent, connector, burst, posted, "batch 3")
        assert third.stop() == 0
    finally:
        connector.stop()
    assert_traded_once(agent, connector, burst)
