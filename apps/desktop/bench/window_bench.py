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
    """The process id of the window's web content process (WebKit names it WebKitWebProcess)."""
    for pid in descendants(agent.driver_process.pid):
        try:
            if Path(f"/proc/{pid}/comm").read_text().startswith("WebKitWebProces"):
                return pid
        except OSError:
            continue
    raise RuntimeError("no web process found under the agent")


def memory_kb(pid):
    """Resident and proportional set size of a process, in kB."""
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
    rollup = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:] if ":" in line)
    return {"rss_kb": int(status["VmRSS"].split()[0]), "pss_kb": int(rollup["Pss"].split()[0])}


def load_average():
    return round(os.getloadavg()[0], 1)
