"""The Signal inbox in the real window, over messages seeded into the database before start."""

import sqlite3
import uuid

from conftest import ORIGIN, screenshot
from screens_support import erase, require_commands, set_theme, sql_time

ACCOUNT = "default"
CHANNEL = "-1001"
REFUSAL = "no broker symbol mapping for XAUUSD"


def message(message_id, status, text, reason=None, seconds_ago=60):
    reason_sql = "NULL" if reason is None else f"'{reason}'"
    return (
        "INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, rejection_reason, "
        "source_created_at, received_at, processed_at, expires_at) VALUES "
        f"('{message_id}', '{ACCOUNT}', '{CHANNEL}', '{uuid.uuid4()}', '{text}', '{status}', {reason_sql}, "
        f"'{sql_time(-seconds_ago)}', '{sql_time(-seconds_ago)}', '{sql_time(-seconds_ago)}', '{sql_time(6 * 86400)}');")


def signal(signal_id, message_id, symbol, side, intent="ENTRY", routing="REVIEW_ONLY", command_id=None):
    command_sql = "NULL" if command_id is None else f"'{command_id}'"
    return (
        "INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, entry_price, stop_loss, "
        "take_profit, created_at, routing_status, routed_command_id, intent) VALUES "
        f"('{signal_id}', '{message_id}', 1, '{symbol}', '{side}', NULL, 2330.5, 2390, '{sql_time(-50)}', '{routing}', "
        f"{command_sql}, '{intent}');")


def inbox_seed():
    """An entry, an instruction, an ignored and a rejected message, and an entry routed to three
    destinations of which two queued; its trade is still open."""
    routed_signal, command_id = str(uuid.uuid4()), str(uuid.uuid4())
    sql = [
        "INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
        f"VALUES ('{ACCOUNT}', '/nonexistent', 'READY', '{sql_time(-3600)}', '{sql_time(-3600)}');",
        "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
        f"VALUES ('{ACCOUNT}', '{CHANNEL}', 'Gold Room', 'CHANNEL', '{sql_time(-3600)}');",
        message("m-entry", "PARSED", "BUY XAUUSD now\nSL 2330.5\nTP 2390", seconds_ago=500),
        signal(str(uuid.uuid4()), "m-entry", "XAUUSD", "BUY"),
        message("m-manage", "PARSED", "close half", seconds_ago=400),
        signal(str(uuid.uuid4()), "m-manage", "", "", intent="MANAGE"),
        message("m-ignored", "IGNORED", "good morning traders", "no trading instruction", seconds_ago=300),
        message("m-rejected", "REJECTED", "sell eurusd", "stop loss is required", seconds_ago=200),
        message("m-routed", "PARSED", "BUY GOLD fan-out", seconds_ago=100),
        signal(routed_signal, "m-routed", "XAUUSD", "BUY", routing="PARTIALLY_ROUTED", command_id=command_id),
        "INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
        f"VALUES ('{command_id}', 2, 'acc-1', 't-1', 'OPEN_POSITION', 'FILLED', '{{}}', '{sql_time(-90)}');",
    ]
    # The second account's order failed at its broker and the third account refused the signal: the card
    # says so per account, not only "filled" for the first.
    failed_command = str(uuid.uuid4())
    sql.append("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json, received_at) "
               f"VALUES ('{failed_command}', 2, 'acc-2', 't-2', 'OPEN_POSITION', 'FAILED', '{{}}', '{sql_time(-90)}');")
    outcomes = [("QUEUED", None, command_id), ("QUEUED", None, failed_command), ("REJECTED", REFUSAL, None)]
    for index, (status, reason, command) in enumerate(outcomes):
        sql.append("INSERT INTO routing_destinations (destination_id, destination_type, broker_account_id, label, enabled, "
                   f"created_at, updated_at) VALUES ('d-{index}', 'MT5_LOCAL', 'b-{index}', 'Account {'ABC'[index]}', 1, "
                   f"'{sql_time(-3600)}', '{sql_time(-3600)}');")
        reason_sql = "NULL" if reason is None else f"'{reason}'"
        command_sql = "NULL" if command is None else f"'{command}'"
        sql.append("INSERT INTO signal_destination_routing (signal_id, destination_id, status, reason, command_id, created_at) "
                   f"VALUES ('{routed_signal}', 'd-{index}', '{status}', {reason_sql}, {command_sql}, '{sql_time(-90 + index)}');")
    sql.append(
        "INSERT INTO signal_trades (signal_id, destination_id, account_id, channel_id, source_message_id, "
        "source_external_message_id, command_id, provider_symbol, broker_symbol, side, volume, state, opened_at, updated_at) "
        f"VALUES ('{routed_signal}', 'd-0', '{ACCOUNT}', '{CHANNEL}', 'm-routed', '5', '{command_id}', 'XAUUSD', 'XAUUSD', "
        f"'BUY', 0.01, 'OPEN', '{sql_time(-90)}', '{sql_time(-90)}');")
    return "\n".join(sql)


def count(window):
    return window.find(".inbox-count").text()


def listed(window):
    """The ids of the cards in the page, in their order."""
    return window.execute("return [...document.querySelectorAll('article[data-message-id]')].map((a) => a.dataset.messageId)")


def shown(window):
    """The ids of the cards the page shows, in their order."""
    return window.execute("return [...document.querySelectorAll('article[data-message-id]')].filter((a) => a.getClientRects().length > 0).map((a) => a.dataset.messageId)")


def card(window, message_id):
    found = window.find_all(f'article[data-message-id="{message_id}"]')
    return found[0] if found else None


def values(window, message_id):
    """The labelled values of a card, as their texts."""
    return window.execute(
        "const card = document.querySelector(`article[data-message-id=\"${arguments[0]}\"]`);"
        "return Object.fromEntries([...card.querySelectorAll('.inbox-value')].map((v) => [v.querySelector('dt').textContent, v.querySelector('dd').textContent]));",
        message_id)


def destinations(window, message_id):
    """The per-destination outcome lines of a card."""
    return window.execute(
        "const card = document.querySelector(`article[data-message-id=\"${arguments[0]}\"]`);"
        "return [...card.querySelectorAll('.inbox-destinations li')].map((li) => li.textContent);", message_id)


def choose(window, label, value):
    window.execute(
        "const select = [...document.querySelectorAll('.inbox-select')].find((l) => l.textContent.startsWith(arguments[0])).querySelector('select');"
        "select.value = arguments[1]; select.dispatchEvent(new Event('change', { bubbles: true }));", label, value)


def delete(window, message_id):
    """Presses the card's delete button and returns the confirmation's text, leaving the dialog open."""
    assert card(window, message_id)
    window.execute(f'document.querySelector(\'article[data-message-id="{message_id}"] button[aria-label^="Delete signal"]\').click()')
    return window.wait_for(window.alert_text, what="the confirmation dialog")


def test_inbox_filters_cards_and_deletes(agents):
    agent = agents()
    agent.seed(inbox_seed())
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_signal_inbox")
    window.go(ORIGIN + "/signals")
    window.wait_for(lambda: count(window) == "5 of 5", what="five messages")
    # Newest first.
    order = listed(window)
    assert order == ["m-routed", "m-rejected", "m-ignored", "m-manage", "m-entry"]

    routed = card(window, "m-routed").text()
    assert "partially routed" in routed and "2 of 3 destinations" in routed and "filled" in routed
    assert destinations(window, "m-routed") == ["Account A: filled", "Account B: failed", f"Account C: not sent — {REFUSAL}"]
    assert destinations(window, "m-entry") == []
    assert values(window, "m-manage") == {"Instruction": "—", "Applies to": "the replied-to trade"}
    assert values(window, "m-entry") == {"Side": "BUY", "Symbol": "XAUUSD", "Order": "market", "Entry": "—",
                                         "Stop loss": "2330.5", "Take profit": "2390"}
    assert values(window, "m-ignored") == {}
    assert "Not a trading instruction: no trading instruction" in card(window, "m-ignored").text()
    assert "Rejected: stop loss is required" in card(window, "m-rejected").text()
    window.wait_for(lambda: shown(window) == order, what="every card shown")
    for theme in ("dark", "light"):
        set_theme(window, theme)
        screenshot(window, f"inbox-{theme}")

    window.find('input[aria-label="Search signals"]').type("xau")
    window.wait_for(lambda: count(window) == "2 of 5", what="the search")
    # Only the matching cards show.
    window.wait_for(lambda: shown(window) == ["m-routed", "m-entry"], what="only the matching cards")
    choose(window, "Routing", "PARTIALLY_ROUTED")
    window.wait_for(lambda: count(window) == "1 of 5", what="the routing filter")
    erase(window.find('input[aria-label="Search signals"]'))
    choose(window, "Routing", "ALL")
    choose(window, "Status", "IGNORED")
    window.wait_for(lambda: count(window) == "1 of 5", what="the status filter")
    choose(window, "Status", "REJECTED")
    window.find('input[aria-label="Search signals"]').type("btc")
    window.wait_for_text("No matching signals")
    assert count(window) == "0 of 5"
    screenshot(window, "inbox-no-match")
    erase(window.find('input[aria-label="Search signals"]'))
    choose(window, "Status", "ALL")
    window.wait_for(lambda: count(window) == "5 of 5", what="the filters cleared")

    # Cancelled, nothing happens; accepted, the card goes.
    assert delete(window, "m-ignored").startswith("Remove this signal from the local inbox?\n\n")
    window.dismiss_alert()
    assert card(window, "m-ignored")
    delete(window, "m-ignored")
    window.accept_alert()
    window.wait_for(lambda: count(window) == "4 of 4", what="the deleted card to go")

    # Removed behind the page's back while the dialog was open.
    delete(window, "m-rejected")
    with sqlite3.connect(agent.db_path) as db:
        db.execute("DELETE FROM source_messages WHERE id = 'm-rejected'")
    window.accept_alert()
    window.wait_for_text("signal inbox item was not found")
    # The next poll drops the card of the message that is gone.
    window.wait_for(lambda: count(window) == "3 of 3", what="the vanished card to go")

    # A signal whose trade is still open is refused and stays.
    delete(window, "m-routed")
    window.accept_alert()
    window.wait_for_text("this signal still has an open trade; remove it once the trade has ended")
    assert card(window, "m-routed")
    screenshot(window, "inbox-open-trade-refused")
    with sqlite3.connect(agent.db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM source_messages WHERE id = 'm-routed'").fetchone()[0] == 1


WARNING = "the close this instruction gave way to did not go through or its outcome is unknown, so the trade may still be open: check the terminal and act on it there"


def test_inbox_marks_a_warning_to_act(agents):
    """A queued instruction whose reason sends the trader to the terminal has its routing badge
    marked as a blocked signal's is."""
    agent = agents()
    warned, queued = (str(uuid.uuid4()) for _ in range(2))
    agent.seed("\n".join([
        message("m-warned", "PARSED", "close all", seconds_ago=200),
        signal(warned, "m-warned", "", "", intent="MANAGE", routing="QUEUED"),
        f"UPDATE normalized_signals SET routing_reason = '{WARNING}' WHERE signal_id = '{warned}';",
        message("m-queued", "PARSED", "close half", seconds_ago=100),
        signal(queued, "m-queued", "", "", intent="MANAGE", routing="QUEUED"),
    ]))
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_signal_inbox")
    window.go(ORIGIN + "/signals")
    window.wait_for(lambda: len(listed(window)) == 2, what="two cards")

    def routing_badge(message_id):
        return window.execute(
            f"return document.querySelector('article[data-message-id=\"{message_id}\"] .inbox-routing .status-badge').className")
    assert "tone-bad" in routing_badge("m-warned")
    assert "tone-warn" in routing_badge("m-queued")
    window.execute("document.querySelector('article[data-message-id=\"m-warned\"]').scrollIntoView()")
    screenshot(window, "inbox-warning-to-act")
