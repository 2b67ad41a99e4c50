#!/usr/bin/env python3
"""Idle CPU of the window's web process on each of the nine screens, in the real window: a filled
agent (10,000 stored messages, 200 commands, a connected simulator terminal) left alone on a
screen, measured over 10 s a number of times per screen (median and worst printed, target under
2% of one core), and Signals once more with its search field focused. Then the web process's
memory after every screen was visited. Uses the end-to-end harness (WebKitWebDriver); the 1-minute
load average is printed with the figures.

    apps/desktop/tests/shell/xvfb.sh /usr/bin/python3 apps/desktop/bench/window_idle.py [build folder] [runs]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
if len(sys.argv) > 1:
    os.environ["TESSARINE_BUILD_DIR"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from conftest import PEERS, Agent  # noqa: E402
from inbox_render import seed as seed_inbox  # noqa: E402
from screens_support import json_time, new_command_id, sql_time  # noqa: E402
from test_activity_screen import command_row, seed_commands  # noqa: E402
from window_bench import cpu_ms, load_average, memory_kb, web_process  # noqa: E402

SCREENS = ("Overview", "Terminals", "Sources", "Signals", "Routing", "Activity", "Diagnostics", "Settings", "About")
WINDOW_S = 10
SETTLE_S = 5

OPEN = """
const label = arguments[0];
[...document.querySelectorAll('nav a')].find((a) => a.textContent === label).click();
"""


def idle_share(web, runs):
    """The web process's share of one core over a number of windows, after the screen settled."""
    time.sleep(SETTLE_S)
    shares = []
    for _ in range(runs):
        before, started = cpu_ms([web]), time.monotonic()
        time.sleep(WINDOW_S)
        shares.append((cpu_ms([web]) - before) / ((time.monotonic() - started) * 1000) * 100)
    return {"median_percent_of_one_core": round(statistics.median(shares), 2), "max_percent_of_one_core": round(max(shares), 2)}


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = Path(tempfile.mkdtemp(prefix="tessarine-idle-bench-"))
    token = "bench-bootstrap-" + uuid.uuid4().hex
    agent = Agent(folder / "agent", {"LOCAL_API_BOOTSTRAP_TOKEN": token})
    seed_inbox(agent)
    seed_commands(agent, [command_row(new_command_id(), "OPEN_POSITION", "FILLED", "XAUUSD", sql_time(-1000 - i),
                                      json_time(3600), sql_time(-999 - i)) for i in range(200)])
    agent.start()
    seconds = (len(SCREENS) + 1) * (SETTLE_S + runs * WINDOW_S) + 60
    terminal = subprocess.Popen(["/usr/bin/python3", str(PEERS / "connector_sim.py"), "run", "--port", str(agent.local_api_port),
                                 "--token", token, "--terminals", "1", "--seconds", str(seconds), "--interval", "5"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = agent.wait_for_frame()
        web = web_process(agent)
        load_before = load_average()
        screens = {}
        for label in SCREENS:
            window.execute(OPEN, label)
            window.wait_for(lambda: window.find("nav a.active").text() == label, what=f"the {label} screen")
            screens[label] = idle_share(web, runs)
        # A focused field, as the search field stays after a search: a blinking caret would redraw
        # the window twice a second.
        window.execute(OPEN, "Signals")
        window.wait_for(lambda: window.find("nav a.active").text() == "Signals", what="the Signals screen")
        window.execute("document.querySelector('input[aria-label=\"Search signals\"]').focus();")
        window.wait_for(lambda: window.execute("return document.activeElement.getAttribute('aria-label');") == "Search signals",
                        what="the focused search field")
        screens["Signals, search field focused"] = idle_share(web, runs)
        print(json.dumps({
            "runs_per_screen": runs,
            "window_seconds": WINDOW_S,
            "target_percent_of_one_core": 2,
            "screens": screens,
            "web_process_memory_after_every_screen": memory_kb(web),
            "load_average_before": load_before,
            "load_average_after": load_average(),
        }, indent=1))
    finally:
        terminal.terminate()
        terminal.wait(timeout=10)
        agent.stop()


if __name__ == "__main__":
    main()
