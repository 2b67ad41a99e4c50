"""The agent as `cmake --install` lays it out, started from a folder that is neither the build nor the
installation: it finds the connector in its own share/tessarine and installs it into a fake Wine
prefix; without its resources, the error names every folder it looked in and the wizard never says
that the connector was installed."""

import os
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, screenshot
from screens_support import home_with_prefix, invoke

PACKAGED_MISSING = "the packaged EA is missing or has failed integrity verification"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """One installation into a temporary prefix for the cases of this file."""
    folder = tmp_path_factory.mktemp("installed")
    done = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(folder)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return folder


def resource_folders_logged(agent):
    return [event["fields"]["folders"] for event in agent.log_events()
            if event.get("fields", {}).get("message") == "resource folders"]


def test_an_installed_agent_started_elsewhere_installs_a_connector_from_its_share_folder(agents, prefix, tmp_path):
    program = prefix / "bin" / "tessarine_desktop"
    share = prefix / "share" / "tessarine"
    assert os.access(program, os.X_OK)
    assert os.access(prefix / "bin" / "migrate", os.X_OK)
    packaged = share / "mt5" / "Corvalent.mq5"
    assert packaged.read_bytes() == (SOURCE_DIR / "apps" / "desktop" / "resources" / "mt5" / "Corvalent.mq5").read_bytes()
    assert (share / "mt4" / "Corvalent.mq4").is_file()

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    wine, env = home_with_prefix(tmp_path)
    agent = agents(env=env, program=program, cwd=elsewhere)
    agent.start()
    window = agent.wait_for_frame()
    # The installation's own folders come before the tree the build was configured in.
    folders = resource_folders_logged(agent)
    assert folders and folders[0].startswith(f"{prefix / 'bin' / 'resources'}, {share}, "), folders

    request = {"executablePath": str(wine.executable), "dataPath": str(wine.data), "displayName": "MetaTrader 5",
               "portable": False, "platform": "MT5_LOCAL"}
    ok, result = invoke(window, "install_terminal_connector", request)
    assert ok, result
    assert (wine.data / "MQL5" / "Experts" / "Mirelock" / "Corvalent.mq5").read_bytes() == packaged.read_bytes()
    provisioning = wine.data / "MQL5" / "Files" / "Mirelock" / "provisioning.txt"
    assert provisioning.stat().st_mode & 0o777 == 0o600
    assert provisioning.read_text().split("\n")[1] == result["installationId"]


def test_without_its_resources_the_error_names_the_folders_and_the_wizard_claims_no_installation(agents, prefix, tmp_path):
    empty = tmp_path / "no-resources"
    empty.mkdir()
    wine, env = home_with_prefix(tmp_path)
    agent = agents(env={**env, "TESSARINE_RESOURCE_DIR": str(empty)}, program=prefix / "bin" / "tessarine_desktop", cwd=tmp_path)
    agent.start()
    window = agent.wait_for_frame()
    missing = f"{PACKAGED_MISSING}: mt5/Corvalent.mq5 was not found in {empty}"
    warnings = [event["fields"].get("error") for event in agent.log_events() if event.get("level") == "WARN"]
    assert missing.split(": ", 1)[1] in warnings, warnings

    request = {"executablePath": str(wine.executable), "dataPath": str(wine.data), "displayName": "MetaTrader 5",
               "portable": False, "platform": "MT5_LOCAL"}
    assert invoke(window, "install_terminal_connector", request) == (False, missing)

    window.find_by_text("nav a", "Terminals").click()
    window.wait_for_text("1 MetaTrader installation(s) found", seconds=20)
    window.find("button.terminal-card").click()
    window.click_text(".wizard-box button", "Connect automatically")
    window.find(".consent-sheet", seconds=20)
    window.click_text(".consent-sheet button", "Connect MetaTrader 5")
    window.wait_for_text("This one needs a hand", seconds=60)
    assert window.find(".screen-notice .notice-text").text() == missing
    panel = window.find(".progress-box").text()
    assert "installed" not in panel, panel
    assert "already installed" not in window.find(".manual-guide").property("textContent")
    assert not (wine.data / "MQL5" / "Experts" / "Mirelock").exists()
    screenshot(window, "installed_agent_without_resources")
