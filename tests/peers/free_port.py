#!/usr/bin/env python3
"""Prints a loopback TCP port that is free and claimed for this caller.

Picked the way every test of the repository picks one (tests/support/testing.cc free_port): a random
port between 20000 and the kernel's ephemeral range, which no bind to port 0 or outgoing connection
takes, claimed by making /tmp/tessaryn-test-ports/<port>; a claim older than a minute is stale.
"""
import os
import random
import socket
import time

CLAIMS = "/tmp/tessaryn-test-ports"


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        return low if low > 21000 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def bind_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def claim(port):
    path = os.path.join(CLAIMS, str(port))
    try:
        os.mkdir(path)
        return True
    except FileExistsError:
        try:
            if time.time() - os.stat(path).st_mtime < 60:
                return False
            os.utime(path)  # stale: ours now
            return True
        except OSError:
            return False
    except OSError:
        return True  # no claims folder for us: the bind test alone


def free_port():
    try:
        os.makedirs(CLAIMS)
        os.chmod(CLAIMS, 0o1777)
    except OSError:
        pass  # there already, or not ours to make: claim() copes
    top = ephemeral_low() - 1
    for _ in range(500):
        port = random.randint(20000, top)
        if claim(port) and bind_free(port):
            return port
    raise SystemExit("no free loopback port between 20000 and the ephemeral range")


if __name__ == "__main__":
    print(free_port())
