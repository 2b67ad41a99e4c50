"""The fake cloud service of tests/peers, run as a process for the window's cases."""

import json
import subprocess
from pathlib import Path

PEERS = Path(__file__).resolve().parents[1] / "peers"


class Cloud:
    """Serves HTTPS on loopback; steered by JSON lines. Use as a context manager."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/bin/python3", str(PEERS / "fake_cloud.py")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        first = json.loads(self.process.stdout.readline())
        self.port = first["port"]
        self.ca_file = first["ca_file"]

    def env(self):
        """What the agent needs to reach it and trust its certificate."""
        return {"CLOUD_API_URL": f"https://127.0.0.1:{self.port}", "SSL_CERT_FILE": self.ca_file}

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def issue_token(self):
        return self.send({"cmd": "issue_token"})["token"]

    def devices(self):
        return self.send({"cmd": "stats"})["devices"]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
