"""The front end's shell in the real window: frame, navigation, theme, trading state and toasts."""

import socket
import time
import urllib.error
import uuid

import pytest

from conftest import BUILD_DIR, ORIGIN, answer, screenshot
from screens_support import set_theme
from webdriver import WebDriverError


def test_window_allows_automation_only_when_started_for_it(agents):
    locked = agents(name="locked")
    with pytest.raises((socket.timeout, TimeoutError, urllib.error.URLError, WebDriverError)):
        locked.start(automation=False, session_timeout=8)
    # The agent itself runs all the same; it just never lets the driver in. On a loaded machine it
    # may still be starting when the driver gives up, so its log is waited for before the stop.
    started = lambda: any(event.get("fields", {}).get("message") == "starting trading agent core" for event in locked.log_events())
    deadline = time.monotonic() + 60
    while not started() and time.monotonic() < deadline:
        time.sleep(0.2)
    locked.stop()
    assert started()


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
    # The two policy reports may come before or after the script error.
    both = {"script error", "security policy violation"}
    window.wait_for(lambda: {problem["kind"] for problem in agent.page_problems()} >= both, what="both kinds of problem")
    assert window.execute("return window.injected === undefined")
    problems = agent.take_page_problems()
    # The policy is both sent with the page and written in it, so each may report the refusal.
    assert {problem["kind"] for problem in problems} == {"script error", "security policy violation"}, problems
    assert any("broken on purpose" in problem["detail"] for problem in problems)
    assert any(problem["detail"].startswith("script-src") for problem in problems)

    # A long report is cut, on a character boundary.
    window.execute("setTimeout(() => { throw new Error('xy' + '\u00e9'.repeat(3000)); }, 0);")
    is_long = lambda problem: problem["detail"].startswith("Error: xy")
    window.wait_for(lambda: any(is_long(problem) for problem in agent.page_problems()), what="the long report")
    # A late second report of the refused script may come with it.
    (long_report,) = [problem for problem in agent.take_page_problems() if is_long(problem)]
    # "Error: xy" and two-byte characters: the cut at 2,000 bytes would split the last one.
    assert long_report["detail"].startswith("Error: xy\u00e9\u00e9")
    assert len(long_report["detail"].encode()) == 1999


def test_fresh_data_folder_is_not_trading_and_has_nothing_set_up(shared_agent):
    window = shared_agent.session
    indicator = window.find("a.trading-indicator")
    # Pairing is optional: routing is what stops a fresh installation.
    window.wait_for(lambda: "Routing is off" in indicator.text(), what="the routing blocker")
    assert "Not trading" in indicator.text()
    assert indicator.attribute("href").endswith("/routing")
    window.wait_for_text("0 of 4 done")
    assert window.find_by_text(".setup-checklist .primary-button", "Connect terminal")
    assert "Optional" in window.find('.setup-step[data-step="PAIR"]').text()
    # Every read answered: the checklist reports no failure.
    assert not window.find_all(".setup-checklist [role=alert]")
    assert answer(window, "get_pairing_status")["paired"] is False


@pytest.mark.parametrize("path, shown", [
    ("/telegram", "/sources?source=telegram"),
    ("/", "/overview"),
    ("/foo", "/overview"),
])
def test_redirects_leave_no_history_entry(shared_agent, path, shown):
    window = shared_agent.session
    window.go(ORIGIN + "/signals")
    window.wait_for_path("/signals")
    window.go(ORIGIN + path)
    window.wait_for_path(shown)
    window.find("h1")
    window.back()
    # Back returns to the screen before, never to the redirected path.
    window.wait_for_path("/signals")


def test_sources_redirect_opens_telegram(shared_agent):
    window = shared_agent.session
    window.go(ORIGIN + "/telegram")
    window.wait_for_path("/sources?source=telegram")
    assert window.find("h1").text() == "Signal sources"
    selected = window.find('[role=tab][aria-selected="true"]', seconds=20)
    assert selected.text().startswith("Telegram")


def test_reload_keeps_the_screen(shared_agent):
    window = shared_agent.session
    window.click_text("nav a", "Signals")
    window.wait_for_path("/signals")
    window.refresh()
    window.wait_for_path("/signals")
    window.wait_for(lambda: window.find("h1").text() == "Signal inbox", what="the Signal inbox heading")
    active = window.find("nav a.active")
    assert active.text() == "Signals"


def test_narrow_window_uses_a_drawer(shared_agent):
    window = shared_agent.session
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
    # The address changes at once; the new screen replaces the old one once its code has loaded.
    window.wait_for(lambda: window.find("h1").text() == "Signal inbox", what="the Signal inbox heading")


SCREENS = ("Overview", "Terminals", "Sources", "Signals", "Routing", "Activity", "Diagnostics", "Settings", "About")

# Animations of the page that would run for as long as the window is open.
ENDLESS = ("return document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity)"
           ".map((a) => (a.animationName ?? '') + ' on ' + (a.effect.target?.className?.baseVal ?? a.effect.target?.className ?? ''));")

# Where the first rule of each sheet lands in the page's one style sheet.
RULE_ORDER = ("const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules]).map((r) => r.selectorText ?? '');"
              "return arguments[0].map((selector) => rules.findIndex((text) => text.split(',').some((part) => part.trim() === selector)));")


def test_screens_at_rest_animate_nothing_and_keep_their_own_rules(shared_agent):
    window = shared_agent.session
    for label in SCREENS:
        window.click_text("nav a", label)
        window.wait_for(lambda: window.find("nav a.active").text() == label, what=f"the {label} screen")
        # At rest: nothing is loading any more.
        window.wait_for(lambda: not window.find_all('[aria-busy="true"], [role=status].status-line'), seconds=20,
                        what=f"the {label} screen to finish loading")
        assert window.execute(ENDLESS) == [], label
    # Each screen's sheet follows the shared one, so its rules win where both set a property.
    shared, *screens = window.execute(RULE_ORDER, [".app-frame", ".inbox-card", ".routing-card", ".runtime-details",
                                                   ".pairing-card", ".channels-panel"])
    assert shared >= 0 and all(index > shared for index in screens), (shared, screens)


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
    agent.wait_for_local_api()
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


def test_trades_live_unpaired_and_follows_a_pairing_made_elsewhere(agents, fake_cloud, tmp_path):
    from connector_sim import Terminal
    from test_channel_panels import stored_channel, telegram_ready

    token = "e2e-bootstrap-" + uuid.uuid4().hex
    agent = agents(env={**telegram_ready(tmp_path), "LOCAL_API_BOOTSTRAP_TOKEN": token,
                        "CLOUD_API_URL": fake_cloud.base_url,
                        # The agent trusts the fake service's authority through OpenSSL's own setting.
                        "SSL_CERT_FILE": fake_cloud.ca_file})
    # A signed-in stand-in Telegram account that follows one channel.
    agent.seed(stored_channel("-1001", "Gold Room"))
    window = agent.start()
    agent.wait_for_frame()

    agent.wait_for_local_api()
    terminal = Terminal(agent.local_api_port)
    try:
        assert terminal.register(token).status == 200
        settings = answer(window, "get_routing_settings")
        routing = {
            "fixedVolume": 0.01, "maxSignalAgeSeconds": 60,
            "destinations": [{"terminalId": terminal.terminal_id, "enabled": True}],
            "mappings": [{"providerSymbol": "XAUUSD", "brokerSymbol": "XAUUSD",
                          "volumeMin": 0.01, "volumeMax": 10, "volumeStep": 0.01}]}
        routed = answer(window, "set_routing_settings", {"request": {
            **routing, "enabled": True, "confirmation": settings["enableConfirmation"]}})
        assert routed["enabled"] is True

        # Never paired, and trading: routing, terminal, source and channel are polled, so the page
        # follows without a reload.
        live = window.find(".trading-indicator.is-live", seconds=20)
        assert "Trading live" in live.text()
        assert not window.find_all("a.trading-indicator")
        complete = window.find(".setup-checklist.is-complete", seconds=20)
        assert "Pairing this device for the web dashboard is optional." in complete.text()
        assert window.find_by_text(".setup-checklist a", "Pair device").attribute("href").endswith("/settings")
        assert answer(window, "get_pairing_status")["paired"] is False
        for theme in ("light", "dark"):
            set_theme(window, theme)
            screenshot(window, f"trading-live-unpaired-{theme}")

        # With routing off the checklist lists its steps again, pairing among them, not done.
        answer(window, "set_routing_settings", {"request": {**routing, "enabled": False, "confirmation": None}})
        window.wait_for(lambda: "Routing is off" in window.find(".trading-indicator").text(), what="the routing blocker")
        pair_step = window.find('.setup-step[data-step="PAIR"]', seconds=20)
        assert "is-done" not in pair_step.attribute("class")

        # Paired through the page's bridge, as the dashboard's own flow would: the checklist
        # re-reads the pairing when the cloud link moves, without Settings and without a reload.
        paired = answer(window, "complete_pairing", {"request": {"pairingCode": fake_cloud.issue_token(),
                                                                 "displayName": "E2E desk"}})
        assert paired["paired"] is True
        assert fake_cloud.stats()["devices"][paired["deviceId"]]["name"] == "E2E desk"
        window.wait_for(lambda: "is-done" in window.find('.setup-step[data-step="PAIR"]').attribute("class"), seconds=20,
                        what="the pairing step to be done")
        assert window.path() == "/overview"
        window.wait_for_text("3 of 4 done")
        screenshot(window, "checklist-paired-routing-off")
    finally:
        terminal.close()
