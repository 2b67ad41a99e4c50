"""What the window benchmarks share: the processes of a running agent, their CPU time and memory."""
import os
from pathlib import Path

from conftest import children_of


def descendants(pid):
    found = []
    for child in children_of(pid):
        found += [child] + descendants(child)
    return found


def cpu_ms(pids):
    """CPU time (user and system) that the processes used so far, in milliseconds."""
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total * 1000 / os.sysconf("SC_CLK_TCK")


def web_process(agent):
    """The process id of the web content process that shows the window's page. WebKit may keep a
    spare web process beside it (a prewarmed one, or the one a navigation left), so the one that
    holds the page is taken to be the largest."""
    found = []
    for pid in descendants(agent.driver_process.pid):
        try:
            if Path(f"/proc/{pid}/comm").read_text().startswith("WebKitWebProces"):
                found.append((memory_kb(pid)["rss_kb"], pid))
        except OSError:
            continue
    if not found:
        raise RuntimeError("no web process found under the agent")
    return max(found)[1]


def memory_kb(pid):
    """Resident and proportional set size of a process, in kB."""
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
    rollup = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:] if ":" in line)
    return {"rss_kb": int(status["VmRSS"].split()[0]), "pss_kb": int(rollup["Pss"].split()[0])}


def load_average():
    return round(os.getloadavg()[0], 1)
