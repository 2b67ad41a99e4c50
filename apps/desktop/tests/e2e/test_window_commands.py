"""Window commands called from the real page through the window's own bridge, on a fresh data folder."""

import time

from conftest import answer, invoke, screenshot

HISTORY_TABLES = [
    "execution_results", "command_events", "ea_command_deliveries", "ea_request_receipts", "commands",
    "normalized_signals", "source_messages", "outbound_events", "cloud_inbox", "application_logs",
]
INVALID_PATH = "the selected path is not a valid MetaTrader installation or data folder"


def test_maintenance_and_terminal_commands_answer_on_a_fresh_data_folder(agents, tmp_path):
    # A home without Wine prefixes: this machine's MetaTrader terminals, if any, stay out of it.
    home = tmp_path / "home"
    home.mkdir()
    agent = agents(env={"HOME": str(home), "WINEPREFIX": str(home / "no-prefix"), "METATRADER_WINE_PREFIXES": ""})
    agent.start()
    window = agent.wait_for_frame()

    # Key order does not survive the driver's own serialisation; the records' goldens check it.
    summary = answer(window, "get_local_data_summary")
    assert set(summary) == {"counts", "totalRows", "unsentEvents"}
    assert [count["table"] for count in summary["counts"]] == HISTORY_TABLES
    assert summary["totalRows"] == sum(count["rows"] for count in summary["counts"])
    outbox = summary["counts"][HISTORY_TABLES.index("outbound_events")]["rows"]
    assert 0 <= summary["unsentEvents"] <= outbox

    # The start-up resync runs on its own; its time shows once it has.
    deadline = time.monotonic() + 15
    health = answer(window, "get_sync_health")
    while health["lastResyncAt"] is None and time.monotonic() < deadline:
        time.sleep(0.2)
        health = answer(window, "get_sync_health")
    assert set(health) == {"pending", "failing", "oldestPendingAt", "lastSyncedAt", "lastResyncAt", "pendingByType"}
    assert health["lastResyncAt"].endswith("Z")
    assert health["failing"] == 0 and health["lastSyncedAt"] is None
    assert health["pending"] == sum(entry["pending"] for entry in health["pendingByType"])
    assert [entry["eventType"] for entry in health["pendingByType"]] == sorted(e["eventType"] for e in health["pendingByType"])

    # Terminals that other programs on this machine are running may be found; on a fresh data
    # folder none of them has the connector.
    for terminal in answer(window, "discover_terminals", {"request": {}}):
        assert (terminal["health"], terminal["installationId"], terminal["wizardStep"]) == ("NOT_INSTALLED", None, "DISCOVERED")
    assert invoke(window, "discover_terminals", {"request": {"customPath": str(home)}}) == (False, INVALID_PATH)
    assert invoke(window, "open_terminal_target", {"request": {"executablePath": "/bin/sh", "dataPath": str(home),
                                                               "openDataFolder": False}}) == (False, INVALID_PATH)

    # Names outside the table and unreadable arguments get the framework's texts.
    for name in ["no_such_command", "Get_sync_health", "get_sync_health "]:
        assert invoke(window, name) == (False, f"no window command is named {name}")
    assert invoke(window, "clear_local_history") == (False, "command clear_local_history missing required key request")
    assert invoke(window, "import_account_history", {"request": {"days": "30"}}) == (
        False, 'invalid args `request` for command `import_account_history`: invalid type: string "30", expected i64')
    assert invoke(window, "import_account_history", {"request": {"days": 30}}) == (
        False, "no MetaTrader terminal is connected to import history from")
    screenshot(window, "window_commands_fresh_folder")
