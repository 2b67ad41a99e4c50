"""The Overview screen in the real window: the bridge unable to listen, the cloud link backing
off against a refusing cloud, and terminals of the connector simulator, one over files."""

import socket
import subprocess

import pytest

from conftest import ORIGIN, PEERS, screenshot
from screens_support import home_with_prefix, invoke, require_commands, set_theme

STATUS_COMMANDS = ("get_agent_status", "get_bridge_status", "get_cloud_status", "get_file_channel_status")


def card(window, label):
    """Value and badge of the card with the label."""
    element = window.find(f'.metric-card[aria-label="{label}"]')
    return element.find_text(".metric-value"), element.find_text(".status-badge")


def wait_for_card(window, label, shown, seconds=20):
    window.wait_for(lambda: card(window, label) == shown, seconds, f"the {label} card to read {shown} (now {card(window, label)})")


def test_bridge_that_cannot_listen_shows_failed(agents):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        agent = agents(env={"LOCAL_API_PORT": str(taken.getsockname()[1])})
        agent.start()
        window = agent.wait_for_frame()
        require_commands(window, "get_agent_status", "get_bridge_status", "get_cloud_status")
        window.go(ORIGIN + "/overview")
        wait_for_card(window, "Connected terminals", ("0", "FAILED"))
        assert "tone-bad" in window.find('.metric-card[aria-label="Connected terminals"] .status-badge').attribute("class")
        # The reason sits beside the failure, and the sidebar names the bridge.
        ok, bridge = invoke(window, "get_bridge_status")
        assert ok and bridge["state"] == "FAILED" and bridge["detail"], bridge
        assert window.find('.metric-card[aria-label="Connected terminals"] .metric-detail').text() == bridge["detail"]
        indicator = window.find("a.trading-indicator")
        window.wait_for(lambda: "Terminal bridge failed" in indicator.text(), what="the bridge blocker")
        assert indicator.attribute("href").endswith("/overview")
        assert bridge["detail"] in window.find('.setup-step[data-step="TERMINAL"]').text()
        assert card(window, "MetaTrader transport") == ("Idle", "No terminal yet")
        assert card(window, "Cloud connection") == ("Unpaired", "UNPAIRED")
        assert card(window, "Local database") == ("Ready", "Healthy")
        assert window.find(".page-header .status-badge").text() == "Agent online"
        assert [fact.text() for fact in window.find_all(".foundation-facts dd")][1] == "v0.1.0"
        screenshot(window, "overview_bridge_failed_dark")
        set_theme(window, "light")
        screenshot(window, "overview_bridge_failed_light")


def test_cloud_link_backing_off_against_a_refusing_cloud(agents, fake_cloud):
    agent = agents(env={
        "CLOUD_API_URL": fake_cloud.base_url,
        "CLOUD_CONFIG_VERIFYING_KEY": fake_cloud.config_public_key,
        "SSL_CERT_FILE": fake_cloud.ca_file,
        # The WebSocket mode: each connection of its link starts with an access token request.
        "MOCK_CLOUD": "1",
    })
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, *STATUS_COMMANDS, "get_pairing_status")
    window.go(ORIGIN + "/overview")
    wait_for_card(window, "Cloud connection", ("Unpaired", "UNPAIRED"))

    # Paired, then the cloud refuses every access token: the link backs off and counts its attempts.
    fake_cloud.command(cmd="script", route="token", actions=[{"kind": "status", "status": 401, "body": {}}] * 50)
    token = fake_cloud.issue_token()
    paired, answer = invoke(window, "complete_pairing", {"pairingCode": token, "displayName": "Screens test"})
    assert paired, answer
    window.wait_for(lambda: card(window, "Cloud connection")[0] == "Reconnecting", 40, "the cloud card to read Reconnecting")
    value, badge = card(window, "Cloud connection")
    assert badge.startswith("Retry ") and int(badge.split()[1]) >= 1
    assert "tone-warn" in window.find('.metric-card[aria-label="Cloud connection"] .status-badge').attribute("class")
    # Between its waits the link tries again (CONNECTING); the wait itself says why it failed.
    def backing_off():
        ok, status = invoke(window, "get_cloud_status")
        assert ok, status
        return status if status["state"] == "BACKING_OFF" else None
    status = window.wait_for(backing_off, 40, "the cloud status to read BACKING_OFF")
    assert status["detail"] == "token refresh was rejected with status 401 Unauthorized"
    screenshot(window, "overview_cloud_backing_off")


def test_two_terminals_of_the_simulator_one_over_files(agents, tmp_path):
    prefix, env = home_with_prefix(tmp_path)
    bootstrap = "bootstrap-" + "7" * 24
    agent = agents(env={**env, "LOCAL_API_BOOTSTRAP_TOKEN": bootstrap})
    agent.start()
    window = agent.wait_for_frame()
    require_commands(window, *STATUS_COMMANDS)
    window.go(ORIGIN + "/overview")
    wait_for_card(window, "Connected terminals", ("0", "Ready to connect"))

    # One terminal installed into the fake prefix reports in over files, another over HTTP.
    ok, installed = invoke(window, "install_terminal_connector", {
        "executablePath": str(prefix.executable), "dataPath": str(prefix.data), "displayName": "MetaTrader 5",
        "portable": False, "platform": "MT5_LOCAL"})
    assert ok, installed
    port = invoke(window, "get_bridge_status")[1]["address"].rsplit(":", 1)[1]
    over_http = subprocess.Popen(["/usr/bin/python3", str(PEERS / "connector_sim.py"), "run", "--port", port, "--token", bootstrap,
                                  "--terminals", "1", "--seconds", "25", "--interval", "0.5"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    over_files = subprocess.Popen(["/usr/bin/python3", str(PEERS / "connector_sim.py"), "provision", "--data-folder", str(prefix.data),
                                   "--transport", "file", "--heartbeats", "20"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_card(window, "Connected terminals", ("2", "Executing"), seconds=30)
        wait_for_card(window, "MetaTrader transport", ("File channel", "No permissions needed"), seconds=30)
        screenshot(window, "overview_two_terminals_one_over_files")
    finally:
        for process in (over_http, over_files):
            process.terminate()
            process.wait(timeout=10)
