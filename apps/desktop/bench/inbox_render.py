#!/usr/bin/env python3
"""Signal inbox in the real window with 10,000 stored messages: the time from the agent's answer
(the newest 200) to the 200 cards painted (target 500 ms), from a search keystroke to the filtered
cards painted (target 100 ms), and the time per frame while the list scrolls (target 50 ms), over
a number of runs (medians), and the web process's CPU time for each, which depends less on how
busy the machine is. Uses the end-to-end harness (WebKitWebDriver); the 1-minute load average is
printed with the figures.

    apps/desktop/tests/shell/xvfb.sh /usr/bin/python3 apps/desktop/bench/inbox_render.py [build folder] [runs]
"""
import json
import os
import sqlite3
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
if len(sys.argv) > 1:
    os.environ["TESSARINE_BUILD_DIR"] = str(Path(sys.argv[1]).resolve())
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from conftest import ORIGIN, Agent  # noqa: E402
from screens_support import sql_time  # noqa: E402
from window_bench import cpu_ms, load_average, web_process  # noqa: E402

MESSAGES = 10_000
SYMBOLS = ["XAUUSD", "EURUSD", "GBPJPY", "US30", "BTCUSD"]

# Opens the screen through the sidebar and reports once its 200 cards are painted.
MEASURE_OPEN = """
const done = arguments[arguments.length - 1];
const started = performance.now();
const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - started)));
const check = () => {
  if (document.querySelectorAll('article.inbox-card').length !== 200) return false;
  observer.disconnect();
  painted();
  return true;
};
const observer = new MutationObserver(check);
observer.observe(document.body, { childList: true, subtree: true });
[...document.querySelectorAll('nav a')].find((a) => a.textContent === 'Signals').click();
"""

# One keystroke into the search field as the browser delivers it, until the count shows the
# expected text and the frame after it is painted.
MEASURE_KEY = """
const [text, expected, done] = arguments;
const field = document.querySelector('input[aria-label="Search signals"]');
const count = document.querySelector('.inbox-count');
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
const started = performance.now();
let dom = 0;
let echo = 0;
let result = null;
// The field shows the keystroke on the next frame; the filtered cards follow on their own.
requestAnimationFrame(() => requestAnimationFrame(() => {
  echo = performance.now() - started;
  if (result) done(result.concat(echo));
}));
const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => {
  result = [dom, performance.now() - started];
  if (echo) done(result.concat(echo));
}));
const observer = new MutationObserver(() => {
  if (count.textContent !== expected) return;
  dom = performance.now() - started;
  observer.disconnect();
  painted();
});
observer.observe(document.querySelector('main') ?? document.body, { childList: true, subtree: true, characterData: true });
setter.call(field, text);
field.dispatchEvent(new Event('input', { bubbles: true }));
"""

# Two frames with nothing to change: what the display itself costs on this machine.
IDLE_FRAMES = """
const done = arguments[arguments.length - 1];
const started = performance.now();
requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - started)));
"""

# Scrolls the page down through the cards, one step per frame, and reports the time of each frame.
SCROLL = """
const done = arguments[arguments.length - 1];
const frames = [];
let last = performance.now();
const step = (now) => {
  frames.push(now - last);
  last = now;
  const page = document.scrollingElement;
  if (frames.length > 30 || page.scrollTop + innerHeight >= page.scrollHeight) { page.scrollTop = 0; done(frames.slice(1)); return; }
  page.scrollTop += 140;
  requestAnimationFrame(step);
};
requestAnimationFrame((now) => { last = now; requestAnimationFrame(step); });
"""

CALL = """
const done = arguments[arguments.length - 1];
const started = performance.now();
window.__TESSARINE__.invoke('get_signal_inbox').then((items) => done([performance.now() - started, items.length]));
"""


def seed(agent):
    agent.seed("INSERT INTO source_accounts (id, session_directory, authorization_status, created_at, updated_at) "
               f"VALUES ('bench', '/nonexistent', 'READY', '{sql_time(-86400)}', '{sql_time(-86400)}');"
               "INSERT INTO source_monitored_channels (account_id, channel_id, title, channel_type, selected_at) "
               f"VALUES ('bench', 'c-1', 'Benchmark Signals', 'CHANNEL', '{sql_time(-86400)}');")
    expires = sql_time(6 * 86400)
    messages, signals = [], []
    for index in range(MESSAGES):
        at = sql_time(-80_000 + index * 7)
        symbol = SYMBOLS[index % len(SYMBOLS)]
        parsed = index % 3 != 0
        messages.append((f"m-{index}", "bench", "c-1", str(index),
                         f"BUY {symbol} @ market\nSL 2330.5\nTP1 2350 TP2 2370\nmessage {index} " + "lorem ipsum " * 8,
                         "PARSED" if parsed else "IGNORED", None if parsed else "no trading instruction",
                         at, at, at, expires))
        if parsed:
            signals.append((f"s-{index}", f"m-{index}", symbol, "BUY", 2340.25, 2330.5, 2370, at,
                            "REVIEW_ONLY" if index % 2 else "BLOCKED", None if index % 2 else "NO_DESTINATION"))
    with sqlite3.connect(agent.db_path) as db:
        db.executemany(
            "INSERT INTO source_messages (id, account_id, channel_id, message_id, raw_text, status, rejection_reason, "
            "source_created_at, received_at, processed_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", messages)
        db.executemany(
            "INSERT INTO normalized_signals (signal_id, source_message_id, parser_version, symbol, side, entry_price, "
            "stop_loss, take_profit, created_at, routing_status, routing_reason) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?)",
            signals)


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = Path(tempfile.mkdtemp(prefix="tessarine-inbox-bench-"))
    agent = Agent(folder / "agent")
    seed(agent)
    agent.start()
    try:
        window = agent.wait_for_frame()
        window.call("POST", "/timeouts", {"script": 60000})
        # The page cannot observe the answer itself: the time to paint is the time from opening
        # the screen less the median time of the call alone.
        opened, calls, keys, doms, frames, echoes = [], [], [], [], [], []
        # CPU time of the web process for each step: unlike the times, it hardly depends on how
        # busy the machine is.
        web = web_process(agent)
        open_cpu, key_cpu, scroll_cpu = [], [], []
        for _ in range(runs):
            window.go(ORIGIN + "/overview")
            agent.wait_for_frame()
            call_ms, count = window.execute_async(CALL)
            assert count == 200, count
            calls.append(call_ms)
            window.go(ORIGIN + "/overview")
            agent.wait_for_frame()
            before = cpu_ms([web])
            opened.append(window.execute_async(MEASURE_OPEN))
            open_cpu.append(cpu_ms([web]) - before)
            # A term that leaves some cards, then the field emptied again.
            expected = _count(window, "xau")
            before = cpu_ms([web])
            narrowed = window.execute_async(MEASURE_KEY, "xau", expected)
            middle = cpu_ms([web])
            widened = window.execute_async(MEASURE_KEY, "", "200 of 200")
            key_cpu += [middle - before, cpu_ms([web]) - middle]
            before = cpu_ms([web])
            keys += [narrowed[1], widened[1]]
            doms += [narrowed[0], widened[0]]
            echoes += [narrowed[2], widened[2]]
            scrolled = window.call("POST", "/execute/async", {"script": SCROLL, "args": []}, timeout=120)
            scroll_cpu.append((cpu_ms([web]) - before) / len(scrolled))
            frames.append(statistics.median(scrolled))
        idle = [window.execute_async(IDLE_FRAMES) for _ in range(runs)]
        call = statistics.median(calls)
        print(json.dumps({
            "messages_stored": MESSAGES,
            "cards": 200,
            "runs": runs,
            "call_ms_median": round(call, 1),
            "open_to_painted_ms_median": round(statistics.median(opened), 1),
            "answer_to_painted_ms_median": round(statistics.median(opened) - call, 1),
            "answer_to_painted_ms_worst": round(max(opened) - min(calls), 1),
            "keystroke_to_painted_ms_median": round(statistics.median(keys), 1),
            "keystroke_to_painted_ms_max": round(max(keys), 1),
            "keystroke_to_updated_ms_median": round(statistics.median(doms), 1),
            "keystroke_to_field_painted_ms_median": round(statistics.median(echoes), 1),
            "scroll_ms_per_frame_median": round(statistics.median(frames), 1),
            "scroll_ms_per_frame_worst_run": round(max(frames), 1),
            "idle_two_frames_ms_median": round(statistics.median(idle), 1),
            "web_cpu_ms_open_median": round(statistics.median(open_cpu)),
            "web_cpu_ms_keystroke_median": round(statistics.median(key_cpu)),
            "web_cpu_ms_per_scrolled_frame_median": round(statistics.median(scroll_cpu), 1),
            "load_average": load_average(),
        }))
    finally:
        agent.stop()


def _count(window, term):
    """The count text the search term leads to, worked out from the list the agent answers."""
    shown = window.execute_async(
        "const [term, done] = arguments;"
        "window.__TESSARINE__.invoke('get_signal_inbox').then((items) => done(items.filter((i) => "
        "[i.channelTitle, i.text, i.symbol, i.side, i.manageSummary].some((f) => typeof f === 'string' && f.toLowerCase().includes(term))).length));",
        term)
    return f"{shown} of 200"


if __name__ == "__main__":
    main()
