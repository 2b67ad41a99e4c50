"""The Terminals screen and its connection wizard in the real window, on a fake Wine prefix."""

import shutil
import subprocess

import pytest

from conftest import ORIGIN, SOURCE_DIR, not_offered_yet, screenshot
from screens_support import home_with_prefix, set_theme

INVALID_PATH = "the selected path is not a valid MetaTrader installation or data folder"
CONNECTOR_SIM = SOURCE_DIR / "apps" / "desktop" / "tests" / "peers" / "connector_sim.py"


def notice_text(window):
    return window.find(".screen-notice .notice-text").text()


def path_without_wine(tmp_path):
    """A PATH on which the driver is found and Wine is not, so that MetaTrader cannot be started."""
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "WebKitWebDriver").symlink_to(shutil.which("WebKitWebDriver"))
    return str(folder)


def test_terminal_found_in_a_wine_prefix_connects_through_the_wizard(agents, tmp_path):
    prefix, env = home_with_prefix(tmp_path)
    agent = agents(env={**env, "PATH": path_without_wine(tmp_path)})
    agent.start()
    window = agent.wait_for_frame()
    window.find_by_text("nav a", "Terminals").click()
    window.wait_for_text("1 MetaTrader installation(s) found", seconds=20)
    card = window.find("button.terminal-card")
    assert card.find_text(".status-badge") == "NOT CONNECTED"
    # The path is cut with an ellipsis on the card; its whole text is the tooltip.
    assert window.find("button.terminal-card .terminal-path").attribute("title") == str(prefix.data)
    assert card.find_text(".terminal-facts") == "Standard data folder · Closed"

    # A path that is no terminal: the agent's text, the field and the list unchanged.
    field = window.find("#custom-terminal-path")
    field.type(str(prefix.root / "drive_c"))
    window.click_text(".custom-path-row button", "Resolve path")
    window.wait_for(lambda: window.find_all(".screen-notice"), what="the error notice")
    assert notice_text(window) == INVALID_PATH
    assert field.value() == str(prefix.root / "drive_c")
    assert "1 MetaTrader installation(s) found" in window.text()
    screenshot(window, "terminals_bad_custom_path")

    # Choosing the card clears the notice and opens the wizard.
    card.click()
    window.wait_for(lambda: not window.find_all(".screen-notice"), what="the notice to clear")
    assert window.find(".selected-head h2").text() == "MetaTrader 5"
    assert "Connect this terminal" in window.find(".wizard-box").text()
    window.click_text(".wizard-box button", "Connect automatically")
    window.wait_for(lambda: window.find_all(".consent-sheet") or window.find_all(".screen-notice"), seconds=20,
                    what="the consent sheet or a refusal")
    if window.find_all(".screen-notice") and not_offered_yet(notice_text(window)):
        pytest.skip("the agent does not plan connections yet: " + notice_text(window))

    sheet = window.find(".consent-sheet")
    text = sheet.text()
    assert "Review before connecting" in text and "AWAITING YOUR OK" in text
    assert "files, all inside this terminal's own folder" in text
    assert "MQL5/Experts/Mirelock/Corvalent" in text
    # The connector ships as MQL source, which MetaTrader compiles: nothing may call it precompiled.
    assert "The connector Expert Advisor as MQL source, which MetaTrader compiles" in text
    assert "precompiled" not in text.lower()
    assert "Local only · loopback http://127.0.0.1:" in text
    # The terminal is not running: no restart is asked for.
    assert "needs to restart" not in text
    set_theme(window, "light")
    screenshot(window, "terminals_consent_sheet_light")
    set_theme(window, "dark")

    # No Wine here: the run installs and provisions, then the start fails, and the wizard says so
    # with the cause, beside a failed start step; nothing after it is ticked.
    window.click_text(".consent-sheet button", "Connect MetaTrader 5")
    window.wait_for_text("This one needs a hand", seconds=60)
    markers = [step.attribute("data-marker") for step in window.find_all(".wizard-step")]
    assert markers == ["done", "done", "failed", "pending", "pending"], markers
    assert window.find(".progress-text").text() == (
        "MetaTrader 5 could not be started automatically: wine was not found on PATH. "
        "Start it yourself, then attach the connector by hand.")
    window.find(".manual-guide summary").click()
    assert "Algo Trading" in window.find(".manual-guide").text()
    screenshot(window, "terminals_needs_attention")
    window.set_size(820, 660)
    screenshot(window, "terminals_needs_attention_narrow")
    window.set_size(1200, 760)

    # Discovery brings the installation; the connector, started by hand, then reports in with the
    # credential the run wrote into the folder, and the wizard moves on by itself: nobody presses
    # "Check again".
    check_again = window.find_by_text(".progress-box button", "Check again", seconds=20)
    window.wait_for(check_again.enabled, seconds=20, what="Check again to be usable")
    sim = subprocess.run(["/usr/bin/python3",
                          str(CONNECTOR_SIM), "provision", "--data-folder", str(prefix.data), "--heartbeats", "3"],
                         capture_output=True, text=True, timeout=60)
    assert sim.returncode == 0, sim.stderr
    window.wait_for_text("Connected and ready", seconds=30)
    assert not (prefix.data / "config" / "mirelock-startup.ini").exists()
    # Discovery keeps the selected copy current.
    window.wait_for(lambda: window.find(".selected-head .status-badge").text() == "CONNECTED", seconds=20,
                    what="the selected terminal to show CONNECTED")
    screenshot(window, "terminals_connected")

    # Removal asks first; refusing the question keeps everything.
    window.wait_for(lambda: window.find_all(".action-row .danger-button"), seconds=20, what="Remove and revoke")
    window.find(".action-row .danger-button").click()
    assert window.alert_text() == "Remove the connector files and revoke this terminal's identity?"
    window.dismiss_alert()
    assert window.find_all(".selected-head")
    window.find(".action-row .danger-button").click()
    window.accept_alert()
    window.wait_for_text("Choose a terminal to connect", seconds=20)
    window.wait_for(lambda: window.find("button.terminal-card").find_text(".status-badge") == "REVOKED", seconds=20,
                    what="the card to show the revoked connector")


def test_a_fresh_machine_shows_no_terminals_and_the_linux_placeholder(agents, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    agent = agents(env={"HOME": str(home), "WINEPREFIX": str(home / "no-prefix"), "METATRADER_WINE_PREFIXES": ""})
    agent.start()
    window = agent.wait_for_frame()
    window.go(ORIGIN + "/terminals")
    window.wait_for_text("No MetaTrader terminals found", seconds=20)
    assert "0 MetaTrader installation(s) found" in window.text()
    field = window.find("#custom-terminal-path")
    assert field.attribute("placeholder").startswith("~/.wine/drive_c/")
    resolve = window.find_by_text(".custom-path-row button", "Resolve path")
    field.type("   ")
    assert not resolve.enabled()
    assert "Choose a terminal to connect" in window.text()
