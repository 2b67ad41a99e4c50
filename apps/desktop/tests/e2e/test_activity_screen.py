"""The Activity screen in the real window over commands seeded into the agent's database."""

import json
import sqlite3
import time

from conftest import ORIGIN, screenshot
from screens_support import json_time, new_command_id, require_commands, set_theme, sql_time

# Watches the activity list for changes to its rows until stopped; the count is read back.
OBSERVE = """
window.__rowChanges = 0;
window.__rowObserver = new MutationObserver((records) => { window.__rowChanges += records.length; });
window.__rowObserver.observe(document.querySelector('ul.activity-list'), { childList: true, subtree: true, characterData: true, attributes: true });
"""


def command_row(command_id, action, status, symbol, received_at, expires_at, completed_at=None, terminal_id="a1b2c3d4e5f6"):
    payload = {"payload": {"expires_at": expires_at, "volume": 0.1}}
    if symbol:
        payload["payload"]["symbol"] = symbol
    return (command_id, terminal_id, action, status, json.dumps(payload), received_at, completed_at)


def seed_commands(agent, rows):
    agent.seed("")
    with sqlite3.connect(agent.db_path) as db:
        db.executemany("INSERT INTO commands (command_id, protocol_version, account_id, terminal_id, action, status, payload_json,"
                       " received_at, completed_at) VALUES (?, 2, 'acc-1', ?, ?, ?, ?, ?, ?)", rows)


def row(window, command_id):
    return window.find(f'li[data-command-id="{command_id}"]', seconds=20)


# Where the action column starts in each of the first rows: one place when the columns line up.
def action_column_starts(window):
    return window.execute("return [...document.querySelectorAll('li.activity-row .activity-cell:nth-child(2)')]"
                          ".slice(0, 8).map((cell) => Math.round(cell.getBoundingClientRect().left))")


def test_activity_follows_queued_filled_expired_and_close_all(agents):
    queued, overdue, close_all, unknown = new_command_id(), new_command_id(), new_command_id(), new_command_id()
    rows = [
        command_row(queued, "OPEN_POSITION", "QUEUED_FOR_EA", "EURUSD", sql_time(-10), json_time(3600)),
        command_row(overdue, "OPEN_POSITION", "QUEUED_FOR_EA", "GBPUSD", sql_time(-20), json_time(-5)),
        command_row(close_all, "CLOSE_ALL", "FILLED", None, sql_time(-30), json_time(3600), sql_time(-29), terminal_id="short"),
        command_row(unknown, "OPEN_POSITION", "UNKNOWN_RECONCILIATION_REQUIRED", "USDJPY", sql_time(-40), json_time(3600),
                    sql_time(-39)),
    ]
    # Older filled commands make up the 200 the screen lists.
    rows += [command_row(new_command_id(), "CLOSE_POSITION", "FILLED", "XAUUSD", sql_time(-1000 - i), json_time(3600), sql_time(-999 - i))
             for i in range(196)]
    agent = agents()
    seed_commands(agent, rows)
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, "get_activity")
    window.go(ORIGIN + "/activity")
    window.wait_for_text("200 commands", seconds=20)

    assert row(window, queued).find_text(".status-badge") == "QUEUED FOR EA"
    # An overdue queued command is expired by the read itself, with its reason.
    expired = row(window, overdue)
    assert expired.find_text(".status-badge") == "EXPIRED"
    assert "expired" in expired.find_text(".activity-detail").lower()
    closing = row(window, close_all)
    assert closing.find_text(".activity-title") == "CLOSE ALL"
    assert "CLOSE ALL" in closing.text() and "Terminal short" in closing.text()
    # Positions to check by hand: as loud as a failure.
    reconcile = row(window, unknown)
    assert reconcile.find_text(".status-badge") == "UNKNOWN RECONCILIATION REQUIRED"
    assert "tone-bad" in window.find(f'li[data-command-id="{unknown}"] .status-badge').attribute("class")

    # The long status of the row to check by hand moves no column of its row.
    starts = action_column_starts(window)
    assert len(starts) == 8 and len(set(starts)) == 1, starts
    # Polls with an unchanged answer change nothing in the list.
    window.execute(OBSERVE)
    time.sleep(6.5)
    assert window.execute("return window.__rowChanges") == 0

    with sqlite3.connect(agent.db_path, timeout=10) as db:
        db.execute("UPDATE commands SET status = 'FILLED', completed_at = ? WHERE command_id = ?", (sql_time(), queued))
    window.wait_for(lambda: row(window, queued).find_text(".status-badge") == "FILLED", seconds=15, what="the queued command to fill")
    assert window.execute("return window.__rowChanges") > 0
    screenshot(window, "activity_dark")
    set_theme(window, "light")
    screenshot(window, "activity_light")
    set_theme(window, "dark")
    # At the window's smallest size the columns still share the row.
    window.set_size(820, 620)
    window.wait_for(lambda: len(set(action_column_starts(window))) == 1 and action_column_starts(window)[0] < starts[0],
                    what="the columns to line up in the narrow window")
    screenshot(window, "activity_narrow")


def test_activity_on_a_fresh_folder_shows_the_empty_state(agent):
    window = agent.session
    require_commands(window, "get_activity")
    window.go(ORIGIN + "/activity")
    window.wait_for_text("Nothing to show yet", seconds=20)
    assert "0 commands" in window.text()
    assert not window.find_by_text(".toolbar button", "Filter").enabled()
