"""Ports the harness picks for the programs it starts: the agent's local API, WebDriver, the web
inspector.

A port-0 bind hands out one of the kernel's ephemeral ports, and the kernel hands the same ports to
every other port-0 bind and outgoing connection of the machine: once the probe closed, any of them
could take the port before the program bound it, and the program's start failed. So a port is drawn
at random below the ephemeral range, and held from then on by a socket bound to it that allows
address reuse once bound: a program that listens with address reuse (the agent, WebKitWebDriver)
still binds it, while every other bind finds it taken, another test's draw among them."""

import random
import socket

LOWEST = 20000
RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"


def ephemeral_start(path=RANGE_FILE):
    """The first port the kernel hands out on its own."""
    try:
        with open(path) as ports:
            return int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


class Reserved:
    """A port held for a program the harness starts, until released."""

    def __init__(self):
        top = ephemeral_start()
        lowest = min(LOWEST, top // 2)
        for _ in range(200):
            port = random.SystemRandom().randrange(lowest, top)
            holder = socket.socket()
            try:
                # Without address reuse the bind fails while anything else holds the port, another
                # reservation too; reuse comes after, for the program that is to listen on it.
                holder.bind(("127.0.0.1", port))
            except OSError:
                holder.close()
                continue
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.port = port
            self._holder = holder
            return
        raise RuntimeError(f"no free port on 127.0.0.1 between {lowest} and {top}")

    def release(self):
        self._holder.close()
