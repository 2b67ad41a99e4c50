"""The Routing screen in the real window, with a terminal of the connector simulator connected."""

import sqlite3
import uuid

from conftest import ORIGIN, screenshot
from screens_support import erase, invoke, require_commands, set_theme

PHRASE = "ZSTFZU GDDYA NJEOELF"


def header_badge(window):
    return window.find(".page-header .status-badge").text()


def test_routing_add_destination_mapping_and_enable(agents):
    from connector_sim import Terminal

    token = "e2e-bootstrap-" + uuid.uuid4().hex
    agent = agents(env={"LOCAL_API_BOOTSTRAP_TOKEN": token})
    window = agent.start()
    agent.wait_for_frame()
    require_commands(window, "get_routing_settings", "set_routing_settings")
    agent.wait_for_local_api()
    terminal = Terminal(agent.local_api_port, display_name="MT5 Desk", account_login="5001234")
    try:
        assert terminal.register(token).status == 200
        assert terminal.heartbeat().status == 200
        window.go(ORIGIN + "/routing")
        assert header_badge(window) == "Routing disabled"
        window.wait_for_text("No destinations yet.")
        add = window.find_by_text(".destination-available button", "Add MT5 Desk — MetaTrader 5 · 5001234", seconds=15)
        add.click()
        window.find('button[aria-label="Remove MT5 Desk"]')
        window.wait_for_text("Every terminal this agent knows about is already a destination.")

        window.click_text("button", "Add mapping")
        window.find('input[placeholder="XAUUSD"]').type("XAUUSD")
        window.find('input[placeholder="XAUUSD.a"]').type("XAUUSD.a")
        enabled = window.find(".routing-toggle input")
        enabled.click()
        window.wait_for(lambda: enabled.property("checked"), seconds=20, what="the routing switch to be ticked")
        confirm = window.find(".routing-confirm input", seconds=20)
        assert PHRASE in window.find(".routing-confirm").text()

        # The phrase in lower case passes the page and is refused by the agent; the typed text stays.
        confirm.type(PHRASE.lower())
        window.click_text("button", "Save routing settings")
        window.wait_for_text(f"type {PHRASE} to enable routing")
        assert confirm.value() == PHRASE.lower()
        assert header_badge(window) == "Routing disabled"
        screenshot(window, "routing-confirmation-refused")

        erase(confirm)
        confirm.type(PHRASE)
        window.click_text("button", "Save routing settings")
        window.wait_for(lambda: header_badge(window) == "Routing enabled", what="routing to be on")
        # The saved row is the agent's now: it lost its remove button, and the field is gone.
        assert not window.find_all('button[aria-label="Remove MT5 Desk"]')
        assert not window.find_all(".routing-confirm")
        assert "Routing is off" not in window.find(".trading-indicator").text()
        for theme in ("dark", "light"):
            set_theme(window, theme)
            screenshot(window, f"routing-{theme}")

        # An edit under way, then the agent's mapping changes (as a cloud mirror would change it).
        base = window.find(".routing-grid input")
        erase(base)
        base.type("0.2")
        with sqlite3.connect(agent.db_path) as db:
            changed = db.execute("UPDATE local_symbol_mappings SET broker_symbol = 'XAUUSD.pro'").rowcount
        assert changed == 1
        window.wait_for_text("Routing settings changed in the agent while you were editing.", seconds=15)
        screenshot(window, "routing-changed-underneath")
        window.click_text("button", "Reload settings")
        window.wait_for(lambda: window.find('input[placeholder="XAUUSD.a"]').value() == "XAUUSD.pro", what="the reloaded form")
        assert window.find(".routing-grid input").value() != "0.2"
    finally:
        terminal.close()


# For each number field of the mapping table: its value, and whether the value fits in the field
# as drawn (the text's width in the field's font against the field's width inside its padding).
MAPPING_FITS = """
const canvas = document.createElement('canvas').getContext('2d');
return [...document.querySelectorAll('.mapping-number input')].map((input) => {
  const style = getComputedStyle(input);
  canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return [input.value, canvas.measureText(input.value).width <= room];
});
"""


def test_mapping_numbers_read_whole_in_the_narrowest_window(agent):
    window = agent.session
    require_commands(window, "get_routing_settings", "set_routing_settings")
    ok, saved = invoke(window, "set_routing_settings", {
        "enabled": False, "terminalId": None, "destinations": [], "fixedVolume": 0.01, "maxSignalAgeSeconds": 60,
        "confirmation": None, "requireStopLoss": True, "partialCloseFraction": 0.5,
        "mappings": [
            {"providerSymbol": "US30", "brokerSymbol": "US30.cash", "volumeMin": 0.0001, "volumeMax": 100000.25,
             "volumeStep": 0.00001},
            {"providerSymbol": "XAUUSD", "brokerSymbol": "XAUUSD.ecn", "volumeMin": 12345.678, "volumeMax": 999999999,
             "volumeStep": 0.01},
        ]})
    assert ok, saved
    window.set_size(820, 620)
    window.wait_for(lambda: window.execute("return window.innerWidth") <= 820, what="the narrowest window")
    window.go(ORIGIN + "/routing")
    window.find(".mapping-table")
    fields = window.wait_for(lambda: window.execute(MAPPING_FITS), what="the mapping fields")
    assert [value for value, _ in fields] == ["0.0001", "100000.25", "0.00001", "12345.678", "999999999", "0.01"], fields
    assert all(fits for _, fits in fields), fields
    window.execute("document.querySelector('.mapping-table').scrollIntoView({ block: 'center' });")
    for theme in ("dark", "light"):
        set_theme(window, theme)
        screenshot(window, f"routing-820-mappings-{theme}")
