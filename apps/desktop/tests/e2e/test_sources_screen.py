"""The Sources screen in the real window: Telegram over the stand-in TDLib library, Discord's
sign-in gate, a disabled source, and the QR code as the phone would scan it."""

import json
import re

import pytest

from conftest import BUILD_DIR, ORIGIN, screenshot
from screens_support import decode_qr_on_screen, invoke, require_commands, set_theme, sql_time, tdlib_auth, tdlib_deliver

FAKE_TDJSON = BUILD_DIR / "apps" / "desktop" / "tests" / "peers" / "fake_tdjson" / "libtdjson_fake.so"
QR_LINK = "tg://login?token=c2NyZWVucy1xci10ZXN0LXRva2Vu"
GOOD_CODE = "24680"
WRONG_CODE = "13579"
PASSWORD = "correct horse battery"


def telegram_script(folder):
    """TDLib's side of a first sign-in: parameters, then a phone number (or a QR code), a code and
    a two-step password. A wrong code is refused as TDLib refuses it."""
    ok = {"@type": "ok"}
    rules = [
        {"on": {"@type": "getAuthorizationState"}, "reply": {"@type": "authorizationStateWaitTdlibParameters"}, "once": True},
        {"on": {"@type": "setTdlibParameters"}, "updates": [tdlib_auth("WaitPhoneNumber")], "reply": ok},
        {"on": {"@type": "requestQrCodeAuthentication"}, "updates": [tdlib_auth("WaitOtherDeviceConfirmation", link=QR_LINK)], "reply": ok},
        {"on": {"@type": "setAuthenticationPhoneNumber"}, "updates": [tdlib_auth("WaitCode")], "reply": ok},
        {"on": {"@type": "checkAuthenticationCode", "code": GOOD_CODE}, "updates": [tdlib_auth("WaitPassword")], "reply": ok},
        {"on": {"@type": "checkAuthenticationCode"}, "reply": {"@type": "error", "code": 400, "message": "PHONE_CODE_INVALID"}},
        {"on": {"@type": "checkAuthenticationPassword", "password": PASSWORD}, "updates": [tdlib_auth("Ready")], "reply": ok},
    ]
    script = folder / "tdjson-script.json"
    script.write_text(json.dumps({"on_create": [], "rules": rules}))
    return {
        "TELEGRAM_ENABLED": "true", "TELEGRAM_API_ID": "12345", "TELEGRAM_API_HASH": "0123456789abcdef",
        "TDLIB_LIBRARY_PATH": str(FAKE_TDJSON), "FAKE_TDJSON_SCRIPT": str(script),
        "FAKE_TDJSON_INBOX": str(folder / "tdjson-inbox"), "DISCORD_ENABLED": "false",
    }


def panel_alert(window):
    return window.find(".source-panel .step-failure .notice-text", seconds=15).text()


def submit(window, field_css, text, button):
    field = window.find(field_css, seconds=15)
    field.type(text)
    window.click_text(".source-panel button", button)
    return field


def test_telegram_signs_in_by_qr_code_and_by_phone_code_and_password(agents, tmp_path):
    env = telegram_script(tmp_path)
    agent = agents(env=env)
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, "list_sources")
    window.go(ORIGIN + "/sources")
    window.find("#source-phone", seconds=20)
    # The landing tab leaves the address alone.
    assert window.path() == "/sources"
    assert window.find('[role=tab][aria-selected="true"]').text().startswith("Telegram")
    assert window.find(".source-panel .status-badge").text() == "waiting for phone number"

    # The QR login needs no phone number and sends no value; the code on screen is TDLib's link.
    window.click_text(".source-panel button", "Use QR login")
    frame = window.find(".qr-frame", seconds=15)
    window.execute("document.querySelector('.qr-frame').scrollIntoView({block: 'center'})")
    assert decode_qr_on_screen(window, ".qr-frame") == QR_LINK
    assert QR_LINK not in window.text()
    assert frame.find_text("svg title") is not None
    set_theme(window, "light")
    assert decode_qr_on_screen(window, ".qr-frame") == QR_LINK
    screenshot(window, "sources_telegram_qr_light")
    set_theme(window, "dark")

    # The phone refused the code; TDLib asks for a phone number again.
    tdlib_deliver(tmp_path, tdlib_auth("WaitPhoneNumber"))
    submit(window, "#source-phone", "+15550100", "Send code")
    code = submit(window, "#source-code", WRONG_CODE, "Verify code")
    assert "PHONE_CODE_INVALID" in panel_alert(window)
    assert code.value() == WRONG_CODE
    screenshot(window, "sources_telegram_wrong_code")
    code.clear()
    submit(window, "#source-code", GOOD_CODE, "Verify code")
    password = window.find("#source-password", seconds=15)
    assert password.attribute("type") == "password"
    submit(window, "#source-password", PASSWORD, "Verify password")
    window.wait_for_text("Telegram is connected", seconds=20)
    assert window.find(".source-panel .status-badge").text() == "ready"
    assert window.find_by_text(".source-panel button", "Sign out of Telegram")
    screenshot(window, "sources_telegram_ready")

    # No secret is left in the address, the page's storage or the agent's log. A code counts only as a
    # number of its own: its digits may well occur inside a timestamp's fraction of a second.
    stored = window.execute("return JSON.stringify([location.href, {...localStorage}, {...sessionStorage}])")
    log = agent.log_path.read_text(errors="replace")
    for secret in (WRONG_CODE, GOOD_CODE, PASSWORD):
        leaked = re.compile(r"(?<!\d)" + re.escape(secret) + r"(?!\d)")
        assert not leaked.search(stored), secret
        assert not leaked.search(log), secret


def tab(window, label):
    """The tab of the source with the label."""
    return window.wait_for(lambda: next((t for t in window.find_all("[role=tab]") if t.text().startswith(label)), None),
                           what=f"the {label} tab")


def source_types(window):
    ok, sources = invoke(window, "list_sources")
    assert ok, sources
    return [source["sourceType"] for source in sources]


def test_a_disabled_source_says_how_to_enable_it(agents):
    agent = agents(env={"TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "false"})
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, "list_sources")
    window.go(ORIGIN + "/sources?source=telegram")
    window.wait_for_text("Telegram is disabled.", seconds=20)
    assert tab(window, "Telegram").find_text(".status-badge") == "disabled"
    assert not window.find_all("#source-phone")
    notice = window.find(".source-panel .notice-warn .notice-text").text()
    assert notice == ("Telegram is disabled. Set TELEGRAM_ENABLED=true, TELEGRAM_API_ID and TELEGRAM_API_HASH,"
                      " and restart the desktop application.")


def test_discord_user_mode_gate(agents):
    agent = agents(env={"TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "true", "DISCORD_AUTH_MODE": "user"})
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, "list_sources")
    if "DISCORD" not in source_types(window):
        pytest.skip("the agent has no Discord source yet")
    window.go(ORIGIN + "/sources?source=DISCORD")
    token = window.find("#source-token", seconds=20)
    assert window.find('[role=tab][aria-selected="true"]').text().startswith("Discord")
    assert token.attribute("type") == "password"
    assert token.attribute("placeholder") == "Paste the token"
    panel = window.find(".source-panel").text()
    assert "Account risk." in panel
    assert "The token is kept in this device's protected storage and never leaves this device." in panel
    assert window.find(".token-guide summary").text() == "Where do I get my account token?"
    connect = window.find_by_text(".source-panel button", "Connect")
    assert not connect.enabled()
    window.find(".acknowledgement input").click()
    window.wait_for(connect.enabled, what="Connect to be usable once the risk is acknowledged")
    window.find(".token-guide summary").click()
    screenshot(window, "sources_discord_user_gate")

    # The acknowledgement is not kept: after another tab it must be ticked again.
    tab(window, "Telegram").click()
    window.wait_for_path("/sources?source=telegram")
    tab(window, "Discord").click()
    window.wait_for_path("/sources?source=discord")
    assert not window.find_by_text(".source-panel button", "Connect").enabled()


BOT_TOKEN = "MTEyMzQ1Njc4OTAxMjM0NTY3OA.GhIjKl.abcdefghijklmnopqrstuvwxyz01234"


def test_discord_bot_signs_in_with_a_token_and_signs_out(agents, discord):
    discord.send({"op": "rest", "path": "/api/v10/users/@me",
                  "responses": [{"status": 200, "json": {"id": "555", "username": "signalbot", "bot": True}}]})
    ready = {"op": 0, "t": "READY", "s": 1, "d": {"session_id": "s", "resume_gateway_url": f"ws://127.0.0.1:{discord.port}/",
                                                  "user": {"id": "555", "username": "signalbot"}, "guilds": []}}
    discord.send({"op": "gateway", "connections": [[{"send": {"op": 10, "d": {"heartbeat_interval": 41250}}}, {"expect": 2},
                                                     {"send": ready}, {"hold": True}]]})
    agent = agents(env={
        "TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "true", "DISCORD_AUTH_MODE": "bot",
        "DISCORD_API_BASE_URL": f"http://127.0.0.1:{discord.port}/api/v10",
        "DISCORD_GATEWAY_URL": f"ws://127.0.0.1:{discord.port}/?v=10&encoding=json",
    })
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, "list_sources")
    if "DISCORD" not in source_types(window):
        pytest.skip("the agent has no Discord source yet")
    window.go(ORIGIN + "/sources?source=discord")
    token = window.find("#source-token", seconds=20)
    assert token.attribute("placeholder") == "Paste the bot token"
    assert "Account risk." not in window.find(".source-panel").text()
    assert window.find(".token-guide summary").text() == "Where do I get a bot token?"

    # A text that is no token is refused by the agent; the field keeps it.
    token.type("not a token")
    window.click_text(".source-panel button", "Connect")
    assert panel_alert(window)
    assert token.value() == "not a token"
    token.clear()
    token.type(BOT_TOKEN)
    window.click_text(".source-panel button", "Connect")
    window.wait_for_text("Discord is connected", seconds=30)
    assert tab(window, "Discord").find_text(".status-badge") == "0 channels"
    # Signed in but following no channel: flagged, not shown healthy.
    assert "tone-warn" in window.find('[role=tab][aria-selected="true"] .status-badge').attribute("class")
    screenshot(window, "sources_discord_ready")
    stored = window.execute("return JSON.stringify([location.href, {...localStorage}, {...sessionStorage}])")
    assert BOT_TOKEN not in stored
    assert BOT_TOKEN not in agent.log_path.read_text(errors="replace")

    window.click_text(".source-panel button", "Sign out of Discord")
    window.find("#source-token", seconds=30)
    assert window.find("#source-token").value() == ""


def test_a_discord_catch_up_that_gives_up_shows_on_the_sources_screen(agents, discord):
    """The agent comes back to a followed channel whose newest page of history holds posts of nine and
    a half minutes ago, and whose page behind it Discord keeps failing: once what it could bring is
    too old to trade, the catch-up gives up, and the Discord panel says so with Discord's reason."""
    channel = "900100200300400601"
    discord.send({"op": "rest", "path": "/api/v10/users/@me",
                  "responses": [{"status": 200, "json": {"id": "555", "username": "signalbot", "bot": True}}]})
    first = 7000
    discord.send({"op": "rest", "path": f"/api/v10/channels/{channel}/messages?limit=100&before={first}",
                  "responses": [{"status": 599, "json": {"message": "Network Connect Timeout"}}]})
    ready = {"op": 0, "t": "READY", "s": 1, "d": {"session_id": "s", "resume_gateway_url": f"ws://127.0.0.1:{discord.port}/",
                                                  "user": {"id": "555", "username": "signalbot"}, "guilds": []}}
    # The session, and with it the catch-up, begins once the history is posted: however long the
    # start takes, the newest page is then still young enough to page on from.
    discord.send({"op": "gateway", "connections": [[{"send": {"op": 10, "d": {"heartbeat_interval": 41250}}}, {"expect": 2},
                                                     {"await": "history"}, {"send": ready}, {"hold": True}]]})
    agent = agents(env={
        "TELEGRAM_ENABLED": "false", "DISCORD_ENABLED": "true", "DISCORD_AUTH_MODE": "bot", "DISCORD_TOKEN": BOT_TOKEN,
        "DISCORD_API_BASE_URL": f"http://127.0.0.1:{discord.port}/api/v10",
        "DISCORD_GATEWAY_URL": f"ws://127.0.0.1:{discord.port}/?v=10&encoding=json",
    })
    agent.seed(
        "INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at, source_type) "
        f"VALUES ('discord:default', '/nonexistent', 'READY', '{sql_time(-7200)}', '{sql_time(-7200)}', 'DISCORD');"
        "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at, source_type) "
        f"VALUES ('discord:default', '{channel}', 'signals', 'GUILD_TEXT', '{sql_time(-7200)}', 'DISCORD');")
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, "list_sources")
    discord.send({"op": "post", "channel_id": channel,
                  "messages": [{"id": str(first + i), "content": "Good morning traders", "age": 570} for i in range(100)]})
    discord.send({"op": "release", "label": "history"})
    window.go(ORIGIN + "/sources?source=discord")
    window.wait_for_text("Discord is connected", seconds=30)
    notice = f"The catch-up of Discord channel {channel} gave up on what the channel received meanwhile: Discord HTTP 599:"
    window.wait_for_text(notice, seconds=90)
    assert "Network Connect Timeout" in window.find(".source-panel").text()
    screenshot(window, "sources_discord_catch_up_gave_up")
    gave_up = [e for e in agent.log_events() if e.get("level") == "WARN" and e["fields"].get("channel") == channel
               and e["fields"]["message"].startswith("gave up fetching")]
    assert gave_up, "the log states the gap"
