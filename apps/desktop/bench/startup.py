#!/usr/bin/env python3
"""Start-up time of the desktop agent: from the request to start it to its page loaded, to the
first paint and to the front end's frame (navigation and trading indicator) rendered. Also prints
the size of the front end's script as built. Runs the built program a number of times under one
virtual display through WebKitWebDriver (the program started with --automation), each time as a
first start (fresh data folder) and then as a later start (same folder), and prints the medians.
The driver's own start is left out; its session request starts the program.

    xvfb-run -a -s "-screen 0 1600x1000x24" apps/desktop/bench/startup.py build/release/apps/desktop/tessarine_desktop [runs]
"""
import glob
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402

# Times in the page's clock, in milliseconds since 1970.
PAGE_TIMES = """
const done = arguments[arguments.length - 1];
const frame = () => document.querySelector('nav') && document.querySelector('.trading-indicator');
const finish = () => {
  const origin = performance.timeOrigin;
  const navigation = performance.getEntriesByType('navigation')[0];
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  done({
    loaded: origin + (navigation ? navigation.loadEventEnd || navigation.domContentLoadedEventEnd : 0),
    painted: paint ? origin + paint.startTime : 0,
    frame: origin + performance.now(),
  });
};
const wait = (left) => (frame() || left === 0 ? finish() : requestAnimationFrame(() => wait(left - 1)));
wait(600);
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def one_run(program, home):
    env = dict(os.environ)
    env.update({
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_RUNTIME_DIR": home,
        "LOCAL_API_PORT": str(free_port()),
    })
    port = free_port()
    driver_process = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        driver = Driver(port)
        driver.wait_until_up()
        started = time.time() * 1000
        session = driver.new_session(program, ["--automation"], timeout=120)
        times = session.execute_async(PAGE_TIMES)
        session.close()
    finally:
        os.killpg(driver_process.pid, signal.SIGTERM)
        driver_process.wait(timeout=30)
    return (times["loaded"] - started, times["painted"] - started if times["painted"] else float("nan"),
            times["frame"] - started)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    first, later = [], []
    for _ in range(runs):
        home = tempfile.mkdtemp(prefix="tessarine-home-")
        first.append(one_run(program, home))
        later.append(one_run(program, home))
    for name, samples in (("first start", first), ("later start", later)):
        loaded = statistics.median(s[0] for s in samples)
        painted = statistics.median(s[1] for s in samples)
        frame = statistics.median(s[2] for s in samples)
        print(f"{name}: page loaded after {loaded:.0f} ms, first paint after {painted:.0f} ms, "
              f"frame rendered after {frame:.0f} ms (median of {runs}; target for the frame: 1000 ms)")
    print(f"load average: {os.getloadavg()[0]:.2f}")
    scripts = glob.glob(os.path.join(os.path.dirname(program), "src", "shell", "ui", "dist", "assets", "*.js"))
    for script in scripts:
        print(f"front-end script {os.path.basename(script)}: {os.path.getsize(script) / 1000:.1f} KB "
              "before compression (target: at most 500 KB)")


if __name__ == "__main__":
    main()
