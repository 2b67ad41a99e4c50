"""The window tells the trader, without a reload, when messages from a followed channel stop being
copied: a Discord connection that drops while signed in, a Telegram session ended on another device,
and a message the database would not take."""

import json
import uuid

from conftest import FAKE_TDJSON, ORIGIN, screenshot
from screens_support import desk_destination_sql, sql_time, tdlib_auth, tdlib_deliver

BOT_TOKEN = "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234"
CHANNEL = "900100200300400500"
HELLO = {"send": {"op": 10, "d": {"heartbeat_interval": 41250}}}


def discord_env(discord):
    return {
        "TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "true", "DISCORD_AUTH_MODE": "bot", "DISCORD_TOKEN": BOT_TOKEN,
        "DISCORD_API_BASE_URL": f"http://127.0.0.1:{discord.port}/api/v10",
        "DISCORD_GATEWAY_URL": f"ws://127.0.0.1:{discord.port}/?v=10&encoding=json",
    }


def ready(discord, session):
    return {"send": {"op": 0, "t": "READY", "s": 1, "d": {
        "session_id": session, "resume_gateway_url": f"ws://127.0.0.1:{discord.port}/",
        "user": {"id": "555", "username": "signalbot"}, "guilds": []}}}


def script_bot(discord, *connections):
    discord.send({"op": "rest", "path": "/api/v10/users/@me",
                  "responses": [{"status": 200, "json": {"id": "555", "username": "signalbot", "bot": True}}]})
    discord.send({"op": "gateway", "connections": [list(steps) for steps in connections]})


def trading_setup_sql():
    """Discord follows one channel, routing is on and its one destination's terminal was seen lately
    (stamped ahead, so that it stays connected however long the window takes to start)."""
    terminal = str(uuid.uuid4())
    return f"""
        INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at, source_type)
            VALUES ('discord:default', '/nonexistent', 'READY', '{sql_time(-7200)}', '{sql_time(-7200)}', 'DISCORD');
        INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, source_type)
            VALUES ('discord:default', '{CHANNEL}', 'signals', 'GUILD_TEXT', '{sql_time(-7200)}', 'DISCORD');
        UPDATE local_routing_settings SET enabled = 1, enabled_at = '{sql_time(-60)}', max_signal_age_seconds = 600 WHERE id = 1;
        """ + desk_destination_sql(terminal, sql_time(3600))


def indicator_reads(window, line, seconds=30):
    window.wait_for(lambda: line in window.find(".trading-indicator").text(), seconds=seconds,
                    what=f"the trading indicator to read {line!r}")
    return window.find(".trading-indicator")


def source_tab(window, label):
    return next((tab.text() for tab in window.find_all('[role="tab"]') if tab.text().startswith(label)), "")


def test_a_dropped_discord_connection_shows_until_it_is_back(agents, discord):
    # The first session drops when the test says; the next one answers only when the test says.
    script_bot(discord,
               [HELLO, {"expect": 2}, ready(discord, "s1"), {"await": "drop"}, {"abort": True}],
               [HELLO, {"await": "back"}, ready(discord, "s2"), {"hold": True}])
    agent = agents(env=discord_env(discord))
    agent.seed(trading_setup_sql())
    window = agent.start()
    agent.wait_for_frame()
    window.go(ORIGIN + "/sources?source=discord")
    indicator_reads(window, "Signals route to MetaTrader")
    window.wait_for(lambda: "1 channel" in source_tab(window, "Discord"), what="the Discord tab to count its channel")

    # The gateway goes away; Discord's sign-in stays valid, so its state stays READY.
    discord.send({"op": "release", "label": "drop"})
    indicator = indicator_reads(window, "Discord connection lost")
    assert "Not trading" in indicator.text()
    assert indicator.attribute("href").endswith("/sources?source=discord")
    window.wait_for(lambda: "connection lost" in source_tab(window, "Discord"), what="the tab to say so")
    window.wait_for_text("but its connection is down")
    screenshot(window, "discord-connection-lost")

    discord.send({"op": "release", "label": "back"})
    indicator_reads(window, "Signals route to MetaTrader")
    window.wait_for(lambda: "1 channel" in source_tab(window, "Discord"), what="the tab to count its channel again")


def tdlib_script(folder, *rules):
    (folder / "tdjson-script.json").write_text(json.dumps({"on_create": [], "rules": list(rules)}))


def telegram_agent(agents, folder):
    """An agent whose Telegram, played by the stand-in TDLib, follows one channel and trades."""
    agent = agents(env={
        "TELEGRAM_ENABLED": "true", "TELEGRAM_API_ID": "12345", "TELEGRAM_API_HASH": "0123456789abcdef",
        "TDLIB_LIBRARY_PATH": FAKE_TDJSON, "FAKE_TDJSON_SCRIPT": str(folder / "tdjson-script.json"),
        "FAKE_TDJSON_INBOX": str(folder / "tdjson-inbox"), "DISCORD_ENABLED": "false"})
    agent.seed(trading_setup_sql().replace("discord:default", "telegram:default").replace("'DISCORD'", "'TELEGRAM'")
               .replace(f"'{CHANNEL}', 'signals', 'GUILD_TEXT'", "'-1001', 'signals', 'CHANNEL'"))
    return agent


def tdlib_asks_for_a_phone_number(folder):
    """TDLib's walk for a session that is gone: parameters first, then a phone number."""
    tdlib_script(folder,
                 {"on": {"@type": "getAuthorizationState"}, "reply": {"@type": "authorizationStateWaitTdlibParameters"}, "once": True},
                 {"on": {"@type": "setTdlibParameters"}, "updates": [tdlib_auth("WaitPhoneNumber")], "reply": {"@type": "ok"}})


def shows_telegram_signed_out(window):
    indicator = indicator_reads(window, "Telegram signed out")
    assert "Not trading" in indicator.text()
    assert indicator.attribute("href").endswith("/sources?source=telegram")
    window.wait_for(lambda: "signed out" in source_tab(window, "Telegram"), what="the tab to say so")
    window.wait_for_text("session was ended outside Tessarine")
    window.find("#source-phone", seconds=15)


def test_a_telegram_session_ended_elsewhere_shows_until_the_trader_signs_in_or_out(agents, tmp_path):
    # A kept session: TDLib is ready at once.
    tdlib_script(tmp_path, {"on": {"@type": "getAuthorizationState"}, "reply": {"@type": "authorizationStateReady"}})
    agent = telegram_agent(agents, tmp_path)
    window = agent.start()
    agent.wait_for_frame()
    window.go(ORIGIN + "/sources?source=telegram")
    indicator_reads(window, "Signals route to MetaTrader")
    window.wait_for(lambda: "1 channel" in source_tab(window, "Telegram"), what="the Telegram tab to count its channel")

    # The session is terminated from the phone: TDLib logs out and closes, and the next instance
    # asks for a phone number, as after any sign-out.
    tdlib_asks_for_a_phone_number(tmp_path)
    tdlib_deliver(tmp_path, tdlib_auth("LoggingOut"), tdlib_auth("Closed"))
    shows_telegram_signed_out(window)
    screenshot(window, "telegram-signed-out-elsewhere")

    # Signed in again, it trades again; a sign-out from the window is the trader's own and no fault.
    tdlib_deliver(tmp_path, tdlib_auth("Ready"))
    indicator_reads(window, "Signals route to MetaTrader")
    window.wait_for(lambda: "1 channel" in source_tab(window, "Telegram"), what="the tab to count its channel again")
    window.click_text(".source-panel button", "Sign out of Telegram")
    indicator_reads(window, "No signal source connected")
    window.wait_for(lambda: "not connected" in source_tab(window, "Telegram"), what="the tab to read not connected")
    assert "outside Tessarine" not in window.text()


def test_a_telegram_session_ended_while_the_agent_was_closed_shows_at_the_next_start(agents, tmp_path):
    # The account was signed in when the agent last ran (its row says READY); meanwhile the session
    # was terminated from the phone, so TDLib asks for a phone number at start.
    tdlib_asks_for_a_phone_number(tmp_path)
    agent = telegram_agent(agents, tmp_path)
    window = agent.start()
    agent.wait_for_frame()
    window.go(ORIGIN + "/sources?source=telegram")
    shows_telegram_signed_out(window)
    screenshot(window, "telegram-signed-out-while-closed")

    tdlib_deliver(tmp_path, tdlib_auth("Ready"))
    indicator_reads(window, "Signals route to MetaTrader")
    window.wait_for(lambda: "1 channel" in source_tab(window, "Telegram"), what="the tab to count its channel")
    assert "outside Tessarine" not in window.text()


def test_a_message_the_database_refuses_raises_an_error_toast(agents, discord):
    message = {"op": 0, "t": "MESSAGE_CREATE", "s": 2, "d": {
        "id": "1000001", "channel_id": CHANNEL, "content": "Buy EURUSD @ 1.0850 SL 1.0820 TP 1.0900",
        "timestamp": sql_time(), "author": {"id": "77", "username": "caller"}}}
    script_bot(discord, [HELLO, {"expect": 2}, ready(discord, "s1"), {"await": "post"}, {"send": message}, {"hold": True}])
    agent = agents(env=discord_env(discord))
    # Every message write fails, as on a full disk.
    agent.seed(trading_setup_sql() + """
        CREATE TRIGGER refuse_messages BEFORE INSERT ON source_messages
        BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;""")
    window = agent.start()
    agent.wait_for_frame()
    indicator_reads(window, "Signals route to MetaTrader")

    discord.send({"op": "release", "label": "post"})
    toast = window.wait_for(
        lambda: next((t for t in window.find_all(".toast") if t.find_text(".toast-title") == "Message not copied"), None),
        seconds=30, what="the toast about the message")
    assert toast.find_text(".toast-message") == (
        "The local database could not record a message from a followed channel, so it was not traded.")
    assert toast.attribute("role") == "alert"
    screenshot(window, "message-not-copied")
