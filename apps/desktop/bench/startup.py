#!/usr/bin/env python3
"""Start-up time of the desktop agent: from process start to its window shown, to its page
loaded and to the front end's frame (navigation and trading indicator) rendered. Also prints the
size of the front end's script as built. Runs the agent built with the window tests' probe (the
shipped program's parts, plus the probe that records these times) a number of times under one
virtual display, each time as a first start (fresh data folder) and then as a later start (same
folder), and prints the medians.

    xvfb-run -a -s "-screen 0 1600x1000x24" apps/desktop/bench/startup.py build/bench/apps/desktop/tessarine_window_probe [runs]
"""
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(program, home):
    out = tempfile.mkdtemp(prefix="tessarine-startup-")
    env = dict(os.environ)
    env.update({
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_RUNTIME_DIR": home,
    })
    started = time.time_ns()
    done = subprocess.run([program, out], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    if done.returncode != 0:
        raise SystemExit(f"the agent ended with code {done.returncode}")
    times = dict(line.strip().split("=", 1) for line in open(os.path.join(out, "times.txt")))
    shown = (int(times["window_shown_at_ns"]) - started) / 1e6
    loaded = (int(times["page_loaded_at_ns"]) - started) / 1e6
    frame = (int(times["frame_shown_at_ns"]) - started) / 1e6
    return shown, loaded, frame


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
        shown = statistics.median(s[0] for s in samples)
        loaded = statistics.median(s[1] for s in samples)
        frame = statistics.median(s[2] for s in samples)
        print(f"{name}: window shown after {shown:.0f} ms, page loaded after {loaded:.0f} ms, "
              f"frame rendered after {frame:.0f} ms (median of {runs}; target for the frame: 1000 ms; "
              f"load average {os.getloadavg()[0]:.1f})")
    scripts = glob.glob(os.path.join(os.path.dirname(program), "src", "shell", "ui", "dist", "assets", "*.js"))
    for script in scripts:
        print(f"front-end script {os.path.basename(script)}: {os.path.getsize(script) / 1000:.1f} KB "
              "before compression (target: at most 500 KB)")


if __name__ == "__main__":
    main()
