#!/usr/bin/env python3
"""Activity screen in the real window with 200 stored commands: the time from the agent's answer
to the 200 rows painted, over a number of fresh page loads, and the row changes that three polls
with an unchanged answer cause (none expected). Also the CPU time all the window's and agent's processes spend on one
opening, which does not depend on how busy the machine is. Uses the end-to-end harness
(WebKitWebDriver).

    apps/desktop/tests/shell/xvfb.sh /usr/bin/python3 apps/desktop/bench/activity_render.py [build folder] [runs]
"""
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
if len(sys.argv) > 1:
    os.environ["TESSARINE_BUILD_DIR"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from conftest import ORIGIN, Agent  # noqa: E402
from screens_support import json_time, new_command_id, sql_time  # noqa: E402
from test_activity_screen import command_row, seed_commands  # noqa: E402
from window_bench import cpu_ms, descendants, load_average  # noqa: E402

# Opens the screen through the sidebar and reports once its 200 rows are painted.
MEASURE = """
const done = arguments[arguments.length - 1];
const started = performance.now();
const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - started)));
const check = () => {
  if (document.querySelectorAll('li.activity-row').length !== 200) return false;
  observer.disconnect();
  painted();
  return true;
};
const observer = new MutationObserver(check);
observer.observe(document.body, { childList: true, subtree: true });
[...document.querySelectorAll('nav a')].find((a) => a.textContent === 'Activity').click();
"""

# One get_activity call as the page makes it, in milliseconds.
CALL = """
const done = arguments[arguments.length - 1];
const started = performance.now();
window.__TESSARINE__.invoke('get_activity').then((items) => done([performance.now() - started, items.length]));
"""

# Row changes while the screen polls three times (every 2 s) with an unchanged answer.
POLLS = """
const done = arguments[arguments.length - 1];
let changes = 0;
const observer = new MutationObserver((records) => { changes += records.length; });
observer.observe(document.querySelector('ul.activity-list'), { childList: true, subtree: true, characterData: true, attributes: true });
setTimeout(() => { observer.disconnect(); done(changes); }, 6500);
"""


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    folder = Path(tempfile.mkdtemp(prefix="tessarine-activity-bench-"))
    agent = Agent(folder / "agent")
    rows = [command_row(new_command_id(), "OPEN_POSITION", "FILLED", "XAUUSD", sql_time(-1000 - i), json_time(3600), sql_time(-999 - i),)
            for i in range(200)]
    seed_commands(agent, rows)
    agent.start()
    try:
        window = agent.wait_for_frame()
        window.call("POST", "/timeouts", {"script": 60000})
        # The page cannot observe the answer itself (the window's bridge is frozen): the time to
        # paint is the time from opening the screen less the median time of the call alone.
        opened, calls, cpu = [], [], []
        for _ in range(runs):
            window.go(ORIGIN + "/about")
            agent.wait_for_frame()
            call_ms, count = window.execute_async(CALL)
            assert count == 200, count
            calls.append(call_ms)
            # Opened from a quiet screen once the page has settled, so that the figure is this
            # screen's own work.
            window.go(ORIGIN + "/about")
            agent.wait_for_frame()
            time.sleep(0.5)
            processes = descendants(agent.driver_process.pid)
            before = cpu_ms(processes)
            opened.append(window.execute_async(MEASURE))
            cpu.append(cpu_ms(processes) - before)
        call = statistics.median(calls)
        changes = window.execute_async(POLLS)
        print(json.dumps({
            "activity_rows": 200,
            "runs": runs,
            "call_ms_median": round(call, 1),
            "open_to_painted_ms_median": round(statistics.median(opened), 1),
            "open_to_painted_ms_max": round(max(opened), 1),
            "answer_to_painted_ms_median": round(statistics.median(opened) - call, 1),
            "answer_to_painted_ms_worst": round(max(opened) - min(calls), 1),
            # The window's and the agent's processes together, so the figure holds on a busy machine too.
            "cpu_ms_of_all_processes_per_open_median": round(statistics.median(cpu), 1),
            "load_average": load_average(),
            "row_changes_during_three_unchanged_polls": changes,
        }))
    finally:
        agent.stop()


if __name__ == "__main__":
    main()
