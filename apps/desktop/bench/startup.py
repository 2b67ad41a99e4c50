#!/usr/bin/env python3
"""Start-up time of the desktop agent: from process start to its window shown, to its page loaded
and to the front end's frame (navigation and trading indicator) painted. "Painted" is the first task
after the rendering update that followed the frame's arrival in the document, as seen by a watch the
probe installs before the page's own scripts; the page's own first-contentful-paint time is printed
beside it. Prints the steps between, in milliseconds since the start (medians of the runs), and the
size of the front end's scripts as built. Runs the agent built with the window tests' probe (the
shipped program's parts, plus the probe that records these times) a number of times under one
virtual display, each time as a first start (fresh data folder) and then as a later start (same
folder). Run it in a session bus as a desktop has one: without one, every library that looks for
the bus tries to start one first.

    xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
        apps/desktop/bench/startup.py build/bench/apps/desktop/tessarine_window_probe [runs]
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
    times = dict(line.strip().split("=", 1) for line in open(os.path.join(out, "times.txt")) if "=" in line)
    if int(times.get("frame_shown_at_ns", "0")) <= 0:
        raise SystemExit("the probe saw no painted frame")
    # Milliseconds from the start; a step the run could not time is left out.
    return {name[:-len("_at_ns")]: (int(value) - started) / 1e6 for name, value in times.items() if int(value) > 0}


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
        median = lambda step: statistics.median(s[step] for s in samples) if all(step in s for s in samples) else float("nan")
        print(f"{name}: window shown after {median('window_shown'):.0f} ms, page loaded after {median('page_loaded'):.0f} ms, "
              f"frame painted after {median('frame_shown'):.0f} ms (median of {runs}; target for the frame: 1000 ms; "
              f"load average {os.getloadavg()[0]:.1f})")
        steps = sorted(samples[0], key=lambda step: median(step))
        print("  " + ", ".join(f"{step} {median(step):.0f}" for step in steps))
    scripts = glob.glob(os.path.join(os.path.dirname(program), "src", "shell", "ui", "dist", "assets", "*.js"))
    entry = [script for script in scripts if os.path.basename(script).startswith("index-")]
    for script in entry:
        print(f"front-end entry script {os.path.basename(script)}: {os.path.getsize(script) / 1000:.1f} KB "
              "before compression (target: at most 500 KB)")
    if len(scripts) > len(entry):
        rest = sum(os.path.getsize(script) for script in scripts if script not in entry)
        print(f"screens' scripts, fetched after the frame: {len(scripts) - len(entry)} files, {rest / 1000:.1f} KB")


if __name__ == "__main__":
    main()
