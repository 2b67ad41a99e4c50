"""The front end's shell in the real window: frame, navigation, theme, trading state and toasts."""

import json
import socket
import time
import urllib.error
import uuid

import pytest

from conftest import BUILD_DIR, FAKE_TDJSON, ORIGIN, answer, screenshot
from webdriver import WebDriverError


def test_window_allows_automation_only_when_started_for_it(agents):
    locked = agents(name="locked")
    with pytest.raises((socket.timeout, TimeoutError, urllib.error.URLError, WebDriverError)):
        locked.start(automation=False, session_timeout=8)
    locked.stop()
    # The agent itself ran all the same; it just never let the driver in.
    assert any(event.get("fields", {}).get("message") == "starting trading agent core" for event in locked.log_events())


def build_type():
    for line in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1]
    return ""


def test_only_a_debug_build_loads_the_development_server(agents):
    if build_type() == "Debug":
        pytest.skip("a debug build follows the development setting")
    agent = agents(env={"TESSARINE_UI_DEV_SERVER": "1"})
    window = agent.start()
    agent.wait_for_frame()
    assert window.url().startswith(ORIGIN + "/")


def test_page_errors_and_refused_scripts_reach_the_log(agent):
    window = agent.session
    # A script the page did not ship is refused by the page's policy, and a script error is caught.
    window.execute("const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
                   "document.body.append(s); setTimeout(() => { throw new Error('broken on purpose'); }, 0);")
    window.wait_for(lambda: len(agent.page_problems()) >= 2, what="two reported problems")
    assert window.execute("return window.injected === undefined")
    problems = agent.take_page_problems()
    # The policy is both sent with the page and written in it, so each may report the refusal.
    assert {problem["kind"] for problem in problems} == {"script error", "security policy violation"}, problems
    assert any("broken on purpose" in problem["detail"] for problem in problems)
    assert any(problem["detail"].startswith("script-src") for problem in problems)

    # A long report is cut, on a character boundary.
    window.execute("setTimeout(() => { throw new Error('xy' + '\u00e9'.repeat(3000)); }, 0);")
    window.wait_for(lambda: agent.page_problems(), what="the long report")
    (long_report,) = agent.take_page_problems()
    # "Error: xy" and two-byte characters: the cut at 2,000 bytes would split the last one.
    assert long_report["detail"].startswith("Error: xy\u00e9\u00e9")
    assert len(long_report["detail"].encode()) == 1999


def test_fresh_data_folder_is_not_trading_and_has_nothing_set_up(agent):
    window = agent.session
    indicator = window.find("a.trading-indicator")
    window.wait_for(lambda: "Device not paired" in indicator.text(), what="the pairing blocker")
    assert "Not trading" in indicator.text()
    assert indicator.attribute("href").endswith("/settings")
    window.wait_for_text("0 of 5 done")
    assert window.find_by_text(".setup-checklist .primary-button", "Pair device")
    # Every read answered: the checklist reports no failure.
    assert not window.find_all(".setup-checklist [role=alert]")
    assert answer(window, "get_pairing_status")["paired"] is False


@pytest.mark.parametrize("path, shown", [
    ("/telegram", "/sources?source=telegram"),
    ("/", "/overview"),
    ("/foo", "/overview"),
])
def test_redirects_leave_no_history_entry(agent, path, shown):
    window = agent.session
    window.go(ORIGIN + "/signals")
    window.wait_for_path("/signals")
    window.go(ORIGIN + path)
    window.wait_for_path(shown)
    window.find("h1")
    window.back()
    # Back returns to the screen before, never to the redirected path.
    window.wait_for_path("/signals")


def test_sources_redirect_opens_telegram(agent):
    window = agent.session
    window.go(ORIGIN + "/telegram")
    window.wait_for_path("/sources?source=telegram")
    assert window.find("h1").text() == "Signal sources"
    selected = window.find('[role=tab][aria-selected="true"]', seconds=20)
    assert selected.text().startswith("Telegram")


def test_reload_keeps_the_screen(agent):
    window = agent.session
    window.click_text("nav a", "Signals")
    window.wait_for_path("/signals")
    window.refresh()
    window.wait_for_path("/signals")
    window.wait_for(lambda: window.find("h1").text() == "Signal inbox", what="the Signal inbox heading")
    active = window.find("nav a.active")
    assert active.text() == "Signals"


def test_narrow_window_uses_a_drawer(agent):
    window = agent.session
    # The window itself cannot be made narrower than its minimum, so the page is shown at that
    # width in a frame of its own.
    frame = window.execute(
        "const frame = document.createElement('iframe');"
        "frame.src = '/overview';"
        "frame.style.cssText = 'position:fixed;inset:0 auto auto 0;width:760px;height:700px;border:0;z-index:1000';"
        "document.body.append(frame); return frame;")
    window.call("POST", "/frame", {"id": frame})
    menu = window.find('button[aria-label="Open navigation"]')
    assert window.execute("return window.innerWidth") == 760
    assert menu.displayed()
    assert window.execute("return document.querySelector('.sidebar').getBoundingClientRect().right") <= 0
    menu.click()
    window.find('button.scrim[aria-label="Close navigation"]')
    window.wait_for(lambda: window.execute("return document.querySelector('.sidebar').getBoundingClientRect().left") == 0,
                    what="the drawer to slide in")
    window.call("POST", "/frame/parent", {})
    screenshot(window, "narrow-drawer-open")
    window.call("POST", "/frame", {"id": frame})
    window.click_text("nav a", "Signals")
    window.wait_for_path("/signals")
    window.wait_for(lambda: not window.find_all("button.scrim"), what="the drawer to close")
    window.wait_for(lambda: window.execute("return document.querySelector('.sidebar').getBoundingClientRect().right") <= 0,
                    what="the drawer to slide out")
    assert window.find("h1").text() == "Signal inbox"


def theme_of(window):
    return window.execute("return document.documentElement.getAttribute('data-theme') + ' ' + "
                          "getComputedStyle(document.body).backgroundColor")


DARK = "dark rgb(8, 9, 13)"
LIGHT = "light rgb(246, 247, 249)"


def test_theme_survives_a_reload_and_a_restart(agents):
    agent = agents()
    window = agent.start()
    agent.wait_for_frame()
    window.wait_for(lambda: theme_of(window) == DARK, what="the dark theme")
    window.find("a.trading-indicator")
    screenshot(window, "theme-dark")
    window.find('button[aria-label="Switch to light theme"]').click()
    window.wait_for(lambda: theme_of(window) == LIGHT, what="the light theme")
    assert window.execute("return localStorage.getItem('theme')") == "light"
    window.refresh()
    agent.wait_for_frame()
    window.wait_for(lambda: theme_of(window) == LIGHT, what="the light theme after a reload")
    window.find('button[aria-label="Switch to dark theme"]')
    window.find("a.trading-indicator")
    screenshot(window, "theme-light")

    agent.stop()
    window = agent.start()
    agent.wait_for_frame()
    window.wait_for(lambda: theme_of(window) == LIGHT, what="the light theme after a restart")


def queued_command(command_id, terminal_id, symbol):
    payload = (
        '{"action":"OPEN_POSITION","payload":{"command_id":"%s","signal_id":"%s","account_id":"acc-1",'
        '"terminal_id":"%s","symbol":"%s","side":"BUY","volume":0.01,"stop_loss":2300.5,"take_profit":null,'
        '"allowed_slippage_points":20,"magic_number":260719,"comment":"e2e","issued_at":"2026-01-01T00:00:00Z",'
        '"expires_at":"2999-01-01T00:00:00Z"}}' % (command_id, uuid.uuid4(), terminal_id, symbol))
    return (
        "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, "
        f"received_at) VALUES ('{command_id}', 2, 'acc-1', '{terminal_id}', 'OPEN_POSITION', 'QUEUED_FOR_EA', "
        f"'{payload}', '2026-01-01T00:00:0{symbol == 'EURUSD' and 1 or 0}+00:00');")


def test_connector_outcomes_show_as_toasts(agents):
    from connector_sim import Terminal

    token = "e2e-bootstrap-" + uuid.uuid4().hex
    agent = agents(env={"LOCAL_API_BOOTSTRAP_TOKEN": token})
    terminal_id = str(uuid.uuid4())
    failed, filled = str(uuid.uuid4()), str(uuid.uuid4())
    agent.seed(queued_command(failed, terminal_id, "XAUUSD") + queued_command(filled, terminal_id, "EURUSD"))
    window = agent.start()
    agent.wait_for_frame()

    # The failure first: its toast stays until it is dismissed, so every check below waits for a
    # toast to appear and none depends on a timed toast outliving a slow step.
    terminal = Terminal(agent.local_api_port, terminal_id=terminal_id)
    try:
        assert terminal.register(token).status == 200
        answer = terminal.poll()
        command_id = answer.json()["command"]["payload"]["command_id"]
        assert command_id == failed
        assert terminal.ack(command_id).status == 200
        assert terminal.report(command_id, {"status": "FAILED", "errorCategory": "NON_RETRYABLE",
                                            "retryPermitted": False, "reason": "market is closed"}).status == 200
        error = window.find(".toast[role=alert]")
        window.wait_for(lambda: "Market is closed" in error.text(), what="the failure's toast")

        command = terminal.work_once(ticket=5001)
        assert command["payload"]["command_id"] == filled
    finally:
        terminal.close()

    toast = window.find(".toast[role=status]")
    window.wait_for(lambda: "Executed in MetaTrader." in toast.text(), what="the fill's toast")
    fill_shown_at = time.monotonic()
    assert toast.find_text(".toast-title").endswith(" filled")
    # A fill needs no follow-up, so it offers no link.
    assert not window.find_all(".toast[role=status] a")
    screenshot(window, "toasts")

    window.find_by_text(".toast[role=alert] a", "View activity").click()
    window.wait_for_path("/activity")
    window.wait_for(lambda: not window.find_all(".toast[role=alert]"), what="the error toast to go")
    # Following the failure's link dismisses that toast alone: the fill's stays until its own
    # 6 s are up.
    assert window.find_all(".toast[role=status]") or time.monotonic() - fill_shown_at >= 6


def test_paired_routed_connected_and_signed_in_is_trading_live(agents, fake_cloud, tmp_path):
    from connector_sim import Terminal

    token = "e2e-bootstrap-" + uuid.uuid4().hex
    script = tmp_path / "tdjson-script.json"
    script.write_text(json.dumps({"rules": [
        {"on": {"@type": "getAuthorizationState"}, "reply": {"@type": "authorizationStateReady"}}]}))
    agent = agents(env={
        "LOCAL_API_BOOTSTRAP_TOKEN": token,
        "CLOUD_API_URL": fake_cloud.base_url,
        # The agent trusts the fake service's authority through OpenSSL's own setting.
        "SSL_CERT_FILE": fake_cloud.ca_file,
        "TELEGRAM_API_ID": "12345",
        "TELEGRAM_API_HASH": "0123456789abcdef",
        "TDLIB_LIBRARY_PATH": FAKE_TDJSON,
        "FAKE_TDJSON_SCRIPT": str(script),
    })
    window = agent.start()
    agent.wait_for_frame()
    indicator = window.find("a.trading-indicator", seconds=15)
    window.wait_for(lambda: "Device not paired" in indicator.text(), what="the pairing blocker")

    paired = answer(window, "complete_pairing", {"request": {"pairingCode": fake_cloud.issue_token(),
                                                             "displayName": "E2E desk"}})
    assert paired["paired"] is True
    assert fake_cloud.stats()["devices"][paired["deviceId"]]["name"] == "E2E desk"
    # Pairing is not polled: a reload reads it again. The signed-in source counts already; routing
    # is the next blocker.
    window.refresh()
    agent.wait_for_frame()
    indicator = window.find("a.trading-indicator", seconds=15)
    window.wait_for(lambda: "Routing is off" in indicator.text(), what="the routing blocker")
    window.wait_for_text("2 of 5 done", seconds=20)

    terminal = Terminal(agent.local_api_port)
    try:
        assert terminal.register(token).status == 200
        settings = answer(window, "get_routing_settings")
        routed = answer(window, "set_routing_settings", {"request": {
            "enabled": True, "fixedVolume": 0.01, "maxSignalAgeSeconds": 60,
            "destinations": [{"terminalId": terminal.terminal_id, "enabled": True}],
            "mappings": [{"providerSymbol": "XAUUSD", "brokerSymbol": "XAUUSD",
                          "volumeMin": 0.01, "volumeMax": 10, "volumeStep": 0.01}],
            "confirmation": settings["enableConfirmation"]}})
        assert routed["enabled"] is True

        # Routing, terminals and sources are polled, so the page follows without a reload.
        live = window.find(".trading-indicator.is-live", seconds=20)
        assert "Trading live" in live.text()
        assert not window.find_all("a.trading-indicator")
        # Only the channel choice is left.
        window.wait_for_text("4 of 5 done")
        assert window.find_by_text(".setup-checklist .primary-button", "Choose channels")

        window.wait_for(lambda: theme_of(window) == DARK, what="the dark theme")
        screenshot(window, "trading-live-dark")
        window.find('button[aria-label="Switch to light theme"]').click()
        window.wait_for(lambda: theme_of(window) == LIGHT, what="the light theme")
        assert "Trading live" in window.find(".trading-indicator.is-live").text()
        screenshot(window, "trading-live-light")
    finally:
        terminal.close()
