"""The channel selection and trade-management panels in the real window, with Telegram signed in
over the stand-in TDLib library."""

import json
import sqlite3

from conftest import BUILD_DIR, ORIGIN, screenshot
from screens_support import require_commands, set_theme, sql_time
from test_sources_screen import BOT_TOKEN

FAKE_TDJSON = BUILD_DIR / "apps" / "desktop" / "tests" / "peers" / "fake_tdjson" / "libtdjson_fake.so"
GONE = "-1009999"


def chat(chat_id, title, kind, **extra):
    return {"@type": "chat", "id": chat_id, "title": title, "type": kind, **extra}


def telegram_ready(folder):
    """A signed-in account that can read a channel, a basic group and a supergroup."""
    rules = [
        {"on": {"@type": "getAuthorizationState"}, "reply": {"@type": "authorizationStateReady"}},
        {"on": {"@type": "getChats"}, "reply": {"@type": "chats", "total_count": 3, "chat_ids": [-1001, -1002, -1003]}},
        {"on": {"@type": "getChat", "chat_id": -1001},
         "reply": chat(-1001, "Gold Room", {"@type": "chatTypeSupergroup", "supergroup_id": 11, "is_channel": True},
                       usernames={"@type": "usernames", "active_usernames": ["goldroom"]})},
        {"on": {"@type": "getSupergroup", "supergroup_id": 11}, "reply": {"@type": "supergroup", "id": 11, "is_channel": True}},
        {"on": {"@type": "getChat", "chat_id": -1002}, "reply": chat(-1002, "FX Desk", {"@type": "chatTypeBasicGroup", "basic_group_id": 12})},
        {"on": {"@type": "getChat", "chat_id": -1003},
         "reply": chat(-1003, "Alpha Calls", {"@type": "chatTypeSupergroup", "supergroup_id": 13, "is_channel": False})},
        {"on": {"@type": "getSupergroup", "supergroup_id": 13}, "reply": {"@type": "supergroup", "id": 13, "is_channel": False}},
    ]
    script = folder / "tdjson-script.json"
    script.write_text(json.dumps({"on_create": [], "rules": rules}))
    return {
        "TELEGRAM_ENABLED": "true", "TELEGRAM_API_ID": "12345", "TELEGRAM_API_HASH": "0123456789abcdef",
        "TDLIB_LIBRARY_PATH": str(FAKE_TDJSON), "FAKE_TDJSON_SCRIPT": str(script), "DISCORD_ENABLED": "false",
    }


def stored_channel(channel_id, title):
    return (
        "INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at, source_type) "
        f"VALUES ('telegram:default', '/nonexistent', 'READY', '{sql_time(-3600)}', '{sql_time(-3600)}', 'TELEGRAM') ON CONFLICT DO NOTHING;"
        "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, source_type) "
        f"VALUES ('telegram:default', '{channel_id}', '{title}', 'CHANNEL', '{sql_time(-3600)}', 'TELEGRAM');")


FIND_OPTION = ("const option = [...document.querySelectorAll('.channel-option')]"
               ".find((o) => o.querySelector('strong').textContent === arguments[0]);")


def option(window, title):
    """The text of the channel option whose title reads title, once it shows."""
    return window.wait_for(lambda: window.execute(FIND_OPTION + "return option ? option.innerText : null;", title),
                           15, f"the option {title!r}")


def tick(window, title):
    option(window, title)
    window.execute(FIND_OPTION + "option.querySelector('input').click();", title)


def badge(window, panel):
    return window.find(f".{panel} .channel-panel-head .status-badge").text()


def flags(agent, channel_id):
    with sqlite3.connect(agent.db_path) as db:
        return db.execute("SELECT manage_enabled, manage_fallback_recent FROM source_monitored_channels WHERE channel_id = ?",
                          (channel_id,)).fetchone()


def test_telegram_channels_selection_and_management(agents, tmp_path):
    agent = agents(env=telegram_ready(tmp_path))
    agent.seed(stored_channel(GONE, "Old Signals"))
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_source_channels", "set_source_channels", "get_source_channel_management")
    window.go(ORIGIN + "/sources?source=telegram")
    window.find(".channels-panel", seconds=20)
    option(window, "Gold Room")
    # Sorted by the source; Telegram has no parents, so one group without a caption, then the
    # stored channel the account no longer lists.
    captions = window.execute("return [...document.querySelectorAll('.channel-group')].map((g) => g.querySelector('.channel-caption')?.textContent ?? null)")
    assert captions == [None, "No longer available"]
    titles = window.execute("return [...document.querySelectorAll('.channel-group')][0].innerText")
    assert titles.index("Alpha Calls") < titles.index("FX Desk") < titles.index("Gold Room")
    assert "@goldroom" in option(window, "Gold Room")
    assert "group" in option(window, "FX Desk")
    assert badge(window, "channels-panel") == "1 selected"
    # The management panel lists the stored channel.
    window.wait_for(lambda: window.find_all(".management-panel"), what="the management panel")

    tick(window, "Gold Room")
    assert badge(window, "channels-panel") == "2 selected"
    window.click_text(".channels-panel button", "Save selection")
    window.wait_for_text("channels are unavailable", seconds=15)
    screenshot(window, "channels-unavailable-refused")

    # The id the account lost can be unticked; the save then goes through.
    tick(window, GONE)
    window.click_text(".channels-panel button", "Save selection")
    window.wait_for(lambda: not window.find_all(".channel-caption"), seconds=15, what="the unavailable group to go")
    assert badge(window, "channels-panel") == "1 selected"
    window.wait_for(lambda: window.execute("return [...document.querySelectorAll('.management-row strong')].map((s) => s.textContent)") == ["Gold Room"],
                    seconds=15, what="the management rows to follow the selection")
    assert badge(window, "management-panel") == "0 allowed"
    fallback = window.find(".management-row .management-fallback input")
    assert not fallback.enabled()

    window.find(".management-row .management-switch input").click()
    window.wait_for(lambda: badge(window, "management-panel") == "1 allowed", seconds=15, what="management on")
    window.wait_for(lambda: window.find(".management-row .management-fallback input").enabled(), what="the fallback box")
    window.find(".management-row .management-fallback input").click()
    window.wait_for(lambda: flags(agent, "-1001") == (1, 1), seconds=15, what="both flags stored")
    for theme in ("dark", "light"):
        set_theme(window, theme)
        screenshot(window, f"channels-{theme}")

    # Switching management off sends both flags off, once the panel has read the stored flags back.
    window.wait_for(lambda: window.find(".management-row .management-switch input").enabled(), what="the switch")
    window.find(".management-row .management-switch input").click()
    window.wait_for(lambda: badge(window, "management-panel") == "0 allowed", seconds=15, what="management off")
    assert flags(agent, "-1001") == (0, 0)
    assert not window.find(".management-row .management-fallback input").property("checked")


def test_discord_channels_of_three_servers_in_captioned_groups(agents, discord):
    servers = [("101", "Zeta Signals", [("1011", "gold-calls"), ("1012", "announcements")]),
               ("102", "Alpha FX", [("1021", "gold-calls")]),
               ("103", "Mid Desk", [("1031", "indices")])]
    discord.send({"op": "rest", "path": "/api/v10/users/@me",
                  "responses": [{"status": 200, "json": {"id": "555", "username": "signalbot", "bot": True}}]})
    discord.send({"op": "rest", "path": "/api/v10/users/@me/guilds",
                  "responses": [{"status": 200, "json": [{"id": guild, "name": name} for guild, name, _ in servers]}]})
    for guild, _, channels in servers:
        discord.send({"op": "rest", "path": f"/api/v10/guilds/{guild}/channels",
                      "responses": [{"status": 200, "json": [{"id": cid, "type": 0, "name": cname, "guild_id": guild}
                                                             for cid, cname in channels]}]})
    discord.send({"op": "rest", "path": "/api/v10/users/@me/channels", "responses": [{"status": 200, "json": []}]})
    ready = {"op": 0, "t": "READY", "s": 1, "d": {"session_id": "s", "resume_gateway_url": f"ws://127.0.0.1:{discord.port}/",
                                                  "user": {"id": "555", "username": "signalbot"}, "guilds": []}}
    discord.send({"op": "gateway", "connections": [[{"send": {"op": 10, "d": {"heartbeat_interval": 41250}}}, {"expect": 2},
                                                     {"send": ready}, {"hold": True}]]})
    agent = agents(env={
        "TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "true", "DISCORD_AUTH_MODE": "bot",
        "DISCORD_API_BASE_URL": f"http://127.0.0.1:{discord.port}/api/v10",
        "DISCORD_GATEWAY_URL": f"ws://127.0.0.1:{discord.port}/?v=10&encoding=json",
    })
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_source_channels", "set_source_channels")
    window.go(ORIGIN + "/sources?source=discord")
    window.find("#source-token", seconds=20).type(BOT_TOKEN)
    window.click_text(".source-panel button", "Connect")
    window.wait_for_text("Discord is connected", seconds=30)
    option(window, "indices")
    captions = window.execute("return [...document.querySelectorAll('.channel-group')].map((g) => g.querySelector('.channel-caption')?.textContent ?? null)")
    # One captioned group per server, in the order the agent lists them; like-named channels
    # of two servers stay apart.
    assert captions == ["Alpha FX", "Mid Desk", "Zeta Signals"]
    assert window.execute("return [...document.querySelectorAll('.channel-group')].map((g) => g.querySelectorAll('.channel-option').length)") == [1, 1, 2]
    assert "guild text" in option(window, "indices")
    assert not window.find_all(".management-panel")
    tick(window, "indices")
    window.click_text(".channels-panel button", "Save selection")
    window.wait_for(lambda: window.execute("return [...document.querySelectorAll('.management-row strong')].map((s) => s.textContent)") == ["indices"],
                    seconds=15, what="the management panel for the saved channel")
    assert "Mid Desk · entry signals only" in window.find(".management-row").text()
    screenshot(window, "channels-discord-three-servers")
