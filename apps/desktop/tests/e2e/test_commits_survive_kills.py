"""The agent killed with SIGKILL at random moments, round after round, while a Discord channel's signals
stream in and sixteen terminals trade them: whatever it had committed before a kill is there after
the next start, the database file stays sound, and no command goes out twice.

The database is made with 64 KiB pages, so SQLite's default page cache of 2,000 KiB holds about 31
of them: a signal routed to sixteen terminals changes more than that, and its transaction writes
pages to the write-ahead log before it commits. Every GBPUSD signal fails half-way through its
routing (a trigger refuses its last trade), so its transaction rolls back to a savepoint after those
pages went to the log and then commits the signal as refused."""

import collections
import random
import signal
import sqlite3
import threading
import time
import uuid

from conftest import PEERS  # noqa: F401 (puts the peers on the path)
from screens_support import sql_time
from test_crash_in_a_burst import TOKEN, Connector, rows, stamp
from test_lifecycle import (CHANNEL, database, discord_env, monitored_channel_sql, runs,  # noqa: F401 (a fixture)
                            wait_until)

TERMINALS = 16
ROUNDS = 15
MESSAGES = 40
PACE = 0.05
# The symbol whose routing fails at its last terminal, after the other trades were written.
REFUSED = "GBPUSD"


def destinations_sql(terminals):
    """Each terminal an enabled destination on an account of its own, with both symbols mapped, and
    a trigger that refuses the last terminal's GBPUSD trade."""
    sql = []
    for n, terminal in enumerate(terminals):
        sql.append(f"""
            INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker, margin_mode)
                VALUES ('{terminal}', 'MT5_LOCAL', 'Desk {n}', '{sql_time()}', '{6000 + n}', 'Demo Broker', 'hedging');
            INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, volume_multiplier,
                enabled_at, created_at, updated_at)
                VALUES ('d{n}', 'MT5_LOCAL', '{terminal}', 1, 1.0, '{sql_time(-7200)}', '{sql_time(-7200)}', '{sql_time(-7200)}');""")
    for symbol in ("EURUSD", REFUSED):
        sql.append(f"""
            INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, updated_at)
                VALUES ('{symbol}', '{symbol}', 0.01, 100, 0.01, '{sql_time(-7200)}');""")
    sql.append(f"""
        CREATE TRIGGER refuse_last_trade BEFORE INSERT ON signal_trades
            WHEN NEW.destination_id = 'd{len(terminals) - 1}' AND NEW.provider_symbol = '{REFUSED}'
            BEGIN SELECT RAISE(ABORT, 'ledger is read-only'); END;""")
    return "".join(sql)


def large_pages(path):
    """Makes the database file with 64 KiB pages, before the migrations make its tables."""
    path.parent.mkdir(parents=True, exist_ok=True)
    db = sqlite3.connect(path, isolation_level=None)
    try:
        db.execute("PRAGMA page_size = 65536")
        db.execute("VACUUM")
    finally:
        db.close()


def signals(round_number):
    """The round's messages: entries, every third of them on the refused symbol, the first among them."""
    messages = []
    for i in range(MESSAGES):
        price = 1.05 + i * 0.001
        symbol = REFUSED if i % 3 == 0 else "EURUSD"
        side, sl, tp = ("Buy", price - 0.003, price + 0.005) if i % 2 else ("Sell", price + 0.003, price - 0.005)
        messages.append({"id": str(1400000000000000000 + round_number * 1000 + i),
                         "content": f"{side} {symbol} @ {price:.4f} SL {sl:.4f} TP {tp:.4f}"})
    return messages


def script_connection(discord, round_number, messages):
    """The gateway connection of the round's start: READY, then the messages one by one."""
    discord.send({"op": "rest", "path": "/api/v10/users/@me",
                  "responses": [{"status": 200, "json": {"id": "555", "username": "signalbot", "bot": True}}]})
    session = f"round{round_number}"
    steps = [{"send": {"op": 10, "d": {"heartbeat_interval": 41250}}}, {"expect": 2},
             {"send": {"op": 0, "t": "READY", "s": 1, "d": {
                 "session_id": session, "resume_gateway_url": f"ws://127.0.0.1:{discord.port}/",
                 "user": {"id": "555", "username": "signalbot"}, "guilds": []}}}]
    for s, message in enumerate(messages, start=2):
        steps.append({"send": {"op": 0, "t": "MESSAGE_CREATE", "s": s, "d": {
            "id": message["id"], "channel_id": CHANNEL, "content": message["content"], "timestamp": stamp(),
            "author": {"id": "77", "username": "caller"}}}})
        steps.append({"sleep": PACE})
    steps.append({"hold": True})
    discord.send({"op": "gateway", "connections": [steps]})


class Watcher:
    """Reads the database beside the agent, as another program would, and keeps every message and
    command it has seen committed: a commit that one reader saw is one the agent has made."""

    def __init__(self, path):
        self.path = path
        self.messages = set()
        self.commands = set()
        self.running = threading.Event()
        self.thread = None

    def look(self):
        # Read-only: it never checkpoints or recovers the log in the agent's place.
        db = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, timeout=10)
        try:
            self.messages.update(m for (m,) in db.execute("SELECT message_id FROM source_messages"))
            self.commands.update(c for (c,) in db.execute("SELECT command_id FROM commands"))
        finally:
            db.close()

    def start(self):
        self.running.set()

        def watch():
            while self.running.is_set():
                try:
                    self.look()
                except sqlite3.OperationalError:
                    pass
                time.sleep(0.01)
        self.thread = threading.Thread(target=watch)
        self.thread.start()

    def stop(self):
        self.running.clear()
        self.thread.join()


def test_every_commit_survives_kills_in_the_middle_of_intake_and_routing(agents, runs, discord, tmp_path):
    terminals = [str(uuid.uuid4()) for _ in range(TERMINALS)]
    agent = agents(env=dict(discord_env(discord), LOCAL_API_BOOTSTRAP_TOKEN=TOKEN))
    large_pages(agent.db_path)
    agent.seed(monitored_channel_sql() + f"""
        UPDATE local_routing_settings SET enabled = 1, enabled_at = '{sql_time(-60)}', max_signal_age_seconds = 600
            WHERE id = 1;""" + destinations_sql(terminals))
    with database(agent) as db:
        assert db.execute("PRAGMA page_size").fetchone()[0] == 65536
    rng = random.Random()
    connectors = []
    watcher = Watcher(agent.db_path)
    sent = []
    try:
        for round_number in range(ROUNDS):
            messages = signals(round_number)
            script_connection(discord, round_number, messages)
            run = runs(agent)
            run.wait_healthy()
            # What an earlier round saw committed outlived its kill, and the file is sound.
            with database(agent) as db:
                assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
                stored = {m for (m,) in db.execute("SELECT message_id FROM source_messages")}
                commands = {c for (c,) in db.execute("SELECT command_id FROM commands")}
            assert watcher.messages - stored == set(), f"round {round_number}: committed messages lost"
            assert watcher.commands - commands == set(), f"round {round_number}: committed commands lost"
            delivered = {e["commandId"] for c in connectors for e in c.events("delivered")}
            assert delivered - commands == set(), f"round {round_number}: delivered commands lost"

            if not connectors:
                for n, terminal in enumerate(terminals):
                    connectors.append(Connector(tmp_path / f"terminal{n}", run.port, terminal, poll=0.1))
            sent.extend(m["id"] for m in messages)
            watcher.start()
            # Somewhere in the stream, once it flows: while messages are stored and routed, and
            # commands go out.
            ids = {m["id"] for m in messages}
            wait_until(lambda: sum(m in watcher.messages for m in ids) >= 2, 60, f"round {round_number}: messages stored")
            time.sleep(rng.uniform(0, MESSAGES * PACE / 2))
            watcher.stop()
            assert run.stop(signal.SIGKILL) == -signal.SIGKILL

        last = runs(agent)
        last.wait_healthy()
        with database(agent) as db:
            assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        # The connectors take what is still queued, and nothing else.
        wait_until(lambda: not [s for (s,) in rows(agent, "SELECT status FROM commands")
                                if s in ("QUEUED_FOR_EA", "DELIVERED_TO_EA", "ACKNOWLEDGED_BY_EA")], 60, "the queues emptied")
        assert last.stop() == 0
    finally:
        for connector in connectors:
            connector.stop()
        if watcher.running.is_set():
            watcher.stop()

    stored = {m for (m,) in rows(agent, "SELECT message_id FROM source_messages")}
    assert watcher.messages <= stored and stored <= set(sent)
    commands = {c for (c,) in rows(agent, "SELECT command_id FROM commands")}
    assert watcher.commands <= commands
    delivered = collections.Counter(e["commandId"] for c in connectors for e in c.events("delivered"))
    assert [c for c, n in delivered.items() if n > 1] == [], "commands delivered twice"
    assert set(delivered) <= commands
    # Routing ran half-way and rolled back for the refused symbol, and went through for the other.
    refused = rows(agent, "SELECT s.routing_status, s.routing_reason, (SELECT COUNT(*) FROM signal_trade_commands l "
                          "WHERE l.trade_signal_id = s.signal_id) FROM normalized_signals s WHERE s.symbol = ?", REFUSED)
    assert refused and all(status == "BLOCKED" and "ledger is read-only" in reason and count == 0
                           for status, reason, count in refused), refused[:3]
    routed = rows(agent, "SELECT COUNT(*) FROM signal_trades GROUP BY signal_id")
    assert routed and {count for (count,) in routed} == {TERMINALS}


