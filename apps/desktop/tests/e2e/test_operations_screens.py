"""Diagnostics, Settings and About in the real window, on a data folder seeded before start."""

import re
import sqlite3
import uuid

from conftest import ORIGIN, answer as answer_of, screenshot
from screens_support import erase, require_commands, set_theme, sql_time


def outbox_rows(count, event_type="TRADE_RESULT", attempts=0):
    rows = []
    for _ in range(count):
        rows.append(
            "INSERT INTO outbound_events (id, account_id, event_type, payload_json, created_at, attempt_count, next_attempt_at) "
            f"VALUES ('{uuid.uuid4()}', NULL, '{event_type}', '{{}}', '{sql_time(-120)}', {attempts}, '{sql_time(3600)}');")
    return "\n".join(rows)


def toast_with_title(window, title, seconds=15):
    return window.wait_for(
        lambda: next((toast for toast in window.find_all(".toast") if toast.find_text(".toast-title") == title), None),
        seconds, f"the toast {title!r}")


def metric(window, caption):
    """(value, badge) of the metric card with the caption."""
    return tuple(window.execute(
        "const card = [...document.querySelectorAll('.metric')].find((c) => c.getAttribute('aria-label') === arguments[0]);"
        "return card ? [card.querySelector('.metric-value').textContent, card.querySelector('.status-badge').textContent] : null;",
        caption) or ())


def detail(window, label):
    """The value beside a label of a details list."""
    return window.execute(
        "const row = [...document.querySelectorAll('.runtime-details div')].find((r) => r.querySelector('dt').textContent === arguments[0]);"
        "return row ? row.querySelector('dd').textContent : null;", label)


def test_diagnostics_outbox_resync_and_import(agents):
    token = "e2e-bootstrap-" + uuid.uuid4().hex
    agent = agents(env={"LOCAL_API_BOOTSTRAP_TOKEN": token})
    agent.seed(outbox_rows(2, "TRADE_RESULT") + outbox_rows(1, "JOURNAL_NOTE"))
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_sync_health", "resync_local_state", "import_account_history")
    window.go(ORIGIN + "/diagnostics")
    # The agent re-announces its state at launch, so the outbox holds those events beside the seeded rows.
    window.wait_for(lambda: "journal note (1)" in window.text() and "trade result (2)" in window.text(), what="the queued types")
    pending = int(detail(window, "Waiting to sync"))
    assert pending >= 3
    # Never paired: the rows wait for a pairing rather than drain.
    assert metric(window, "Cloud sync") == (f"{pending} queued", "Waiting for pairing")
    for theme in ("light", "dark"):
        set_theme(window, theme)
        screenshot(window, f"diagnostics-waiting-for-pairing-{theme}")

    window.click_text("button", "Resync now")
    toast = toast_with_title(window, "Resync queued")
    message = toast.find_text(".toast-message")
    assert message.startswith("Queued ") and message.endswith("Trade history is never replayed."), message
    queued = int(message.split()[1])
    # The queued state events join the outbox, which the card shows on its next poll.
    window.wait_for(lambda: metric(window, "Cloud sync")[0] == f"{pending + queued} queued", seconds=15, what="the resync in the outbox")

    window.click_text("button", "Import account history")
    refused = toast_with_title(window, "Could not request import")
    assert refused.find_text(".toast-message") == "no MetaTrader terminal is connected to import history from"
    screenshot(window, "diagnostics-import-refused")

    from connector_sim import Terminal
    agent.wait_for_local_api()
    terminal = Terminal(agent.local_api_port, terminal_id=str(uuid.uuid4()))
    try:
        assert terminal.register(token).status == 200
        assert terminal.heartbeat().status == 200
        window.execute("const s = document.querySelector('.sync-actions select');"
                       "s.value = '365'; s.dispatchEvent(new Event('change', { bubbles: true }));")
        window.click_text("button", "Import account history")
        done = toast_with_title(window, "Account history import requested")
        assert "in the last 365 days on its next heartbeat" in done.find_text(".toast-message")
    finally:
        terminal.close()
    for theme in ("dark", "light"):
        set_theme(window, theme)
        screenshot(window, f"diagnostics-{theme}")


def bridge_address_layout(window):
    """The bridge card's value, the number of lines it takes, whether it stays inside the card's
    padding, and the page's width."""
    return window.execute(
        "const card = [...document.querySelectorAll('.metric')].find((c) => c.getAttribute('aria-label') === 'Loopback bridge');"
        "const value = card.querySelector('.metric-value');"
        "const range = document.createRange(); range.selectNodeContents(value);"
        "const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;"
        "const text = range.getBoundingClientRect(); const box = card.getBoundingClientRect();"
        "const pad = parseFloat(getComputedStyle(card).paddingRight);"
        "return [value.textContent, lines, text.left >= box.left && text.right <= box.right - pad + 0.5, window.innerWidth];")


def test_diagnostics_never_breaks_the_bridge_address(agent):
    window = agent.session
    window.go(ORIGIN + "/diagnostics")
    window.find('.metric[aria-label="Loopback bridge"]')
    # The window's default width, the narrowest that lays the cards out five in a row, and the
    # narrowest the window allows (three in a row).
    for width in (1280, 1181, 820):
        window.set_size(width, 760)
        window.wait_for(lambda: bridge_address_layout(window)[3] == width, what=f"the page to be {width} px wide")
        window.wait_for(lambda: re.fullmatch(r"127\.0\.0\.1:\d{5}", bridge_address_layout(window)[0]), what="the bridge address")
        window.settle()
        address, lines, inside, _ = bridge_address_layout(window)
        assert (lines, inside) == (1, True), f"at {width} px the address {address} takes {lines} lines, inside the card: {inside}"
        screenshot(window, f"diagnostics-{width}")
    window.set_size(1200, 760)


def test_settings_clears_local_data_with_unsent_events(agents):
    agent = agents()
    agent.seed(outbox_rows(2) + outbox_rows(1, "JOURNAL_NOTE"))
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_local_data_summary", "clear_local_history")
    window.go(ORIGIN + "/settings")
    # Beside the seeded rows the outbox holds the state the agent re-announced at launch.
    window.wait_for_text("trade events have not reached the cloud yet and will be lost.")
    rows = int(window.find(".danger-card .section-note").text().split()[0])
    assert rows >= 3
    assert window.find(".danger-card .section-note").text().startswith(f"{rows} rows across 1 table · ")
    assert f"{rows} trade events have not reached" in window.text()
    phrase = window.find('input[aria-label="Type CLEAR LOCAL DATA to confirm clearing local data"]')
    button = window.find_by_text(".danger-button", "Clear local data")
    phrase.type("clear local data")
    assert not button.enabled()
    phrase.clear()
    phrase.type("CLEAR LOCAL DATA ")
    window.wait_for(button.enabled, what="the clear button to be usable")
    screenshot(window, "settings-clear-warning")
    button.click()
    toast = toast_with_title(window, "Local data cleared")
    assert toast.find_text(".toast-message") == f"Removed {rows} rows. Pairing, source sign-ins and routing settings were kept."
    window.wait_for_text("0 rows across 0 tables")
    assert "have not reached the cloud yet" not in window.text()
    assert phrase.value() == ""
    with sqlite3.connect(agent.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM outbound_events").fetchone()[0] == 0
    for theme in ("dark", "light"):
        set_theme(window, theme)
        screenshot(window, f"settings-{theme}")


def test_about_shows_the_product_card(agent):
    window = agent.session
    window.go(ORIGIN + "/about")
    line = window.find(".about-version")
    window.wait_for(lambda: line.text().startswith("Version ") and line.text().endswith(" · Execution agent"),
                    what="the version line")
    assert "A local execution agent that turns normalized trade commands into MetaTrader orders." in window.text()
    for theme in ("dark", "light"):
        set_theme(window, theme)
        screenshot(window, f"about-{theme}")


def test_settings_pairs_refuses_and_unpairs(agents, fake_cloud):
    agent = agents(env={"CLOUD_API_URL": fake_cloud.base_url, "SSL_CERT_FILE": fake_cloud.ca_file,
                        "CLOUD_CONFIG_VERIFYING_KEY": fake_cloud.config_public_key})
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_pairing_status", "complete_pairing", "unpair_device")
    window.go(ORIGIN + "/settings")
    name = window.find('input[placeholder="Trading workstation"]', seconds=15)
    token = window.find('input[placeholder="Paste the one-time token from your dashboard"]')
    assert "Not paired" in window.find(".pairing-card").text()

    # A token the service never issued: the agent's text in the toast and in the card.
    name.type("  Desk one  ")
    token.type("NOT-A-REAL-TOKEN")
    window.click_text("button", "Pair device")
    refused = toast_with_title(window, "Pairing failed")
    text = refused.find_text(".toast-message")
    assert text
    assert window.find(".pairing-card [role=alert]").text() == text
    assert token.value() == "NOT-A-REAL-TOKEN" and name.value() == "  Desk one  "
    screenshot(window, "settings-pairing-refused")

    erase(token)
    token.type("  " + fake_cloud.issue_token() + "  ")
    window.click_text("button", "Pair device")
    toast_with_title(window, "Device paired")
    window.find_by_text(".pairing-card button", "Unpair device", seconds=15)
    assert "Desk one" in window.find(".pairing-details").text()
    assert [device["name"] for device in fake_cloud.stats()["devices"].values()] == ["Desk one"]
    screenshot(window, "settings-paired")

    # Unpairing asks first and says what stops; keeping the pairing changes nothing.
    window.click_text("button", "Unpair device")
    confirm = window.find(".unpair-confirm")
    assert "Unpair this device?" in confirm.text()
    assert "Local trading goes on" in confirm.text()
    for theme in ("light", "dark"):
        set_theme(window, theme)
        screenshot(window, f"settings-unpair-confirm-{theme}")
    window.click_text(".unpair-confirm button", "Keep paired")
    window.find_by_text(".pairing-card button", "Unpair device")
    assert answer_of(window, "get_pairing_status")["paired"] is True
    window.click_text("button", "Unpair device")
    window.click_text(".unpair-confirm button", "Unpair")
    toast_with_title(window, "Device unpaired")
    token = window.find('input[placeholder="Paste the one-time token from your dashboard"]')
    assert token.value() == ""
    assert window.find('input[placeholder="Trading workstation"]').value() == "  Desk one  "
