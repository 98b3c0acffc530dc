#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A flood of probe requests from many source addresses (run in the lab's WAN host, which holds
# them): each source sends requests of PORTS ports back to back for SECONDS, one connection at a
# time per source, all sources at once. Prints, per outcome, how many requests got it, and the
# most port tests one source had answered.
#   outside-flood.py URL SECONDS PORTS SOURCE...
import json
import socket
import sys
import threading
import time
import urllib.parse

url, seconds, ports = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
sources = sys.argv[4:]
parts = urllib.parse.urlsplit(url)
host, port = parts.hostname, parts.port or 80
body = json.dumps({"version": 1, "token": "floodfloodflood",
                   "ports": [{"protocol": "TCP", "port": 40000 + i} for i in range(ports)]}).encode()
request = (b"POST /probe HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: "
           + str(len(body)).encode() + b"\r\n\r\n" + body)
lock = threading.Lock()
outcomes = {}
answered_tests = {}


def flood(source):
    end = time.monotonic() + seconds
    tests = 0
    while time.monotonic() < end:
        status = "error"
        try:
            s = socket.socket()
            s.settimeout(10)
            s.bind((source, 0))
            s.connect((host, port))
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            s.close()
            status = data[9:12].decode() if len(data) > 12 else "closed"
        except OSError:
            pass
        if status == "200":
            tests += ports
        with lock:
            outcomes[status] = outcomes.get(status, 0) + 1
    with lock:
        answered_tests[source] = tests


threads = [threading.Thread(target=flood, args=(s,)) for s in sources]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("flood outcomes:", json.dumps(outcomes, sort_keys=True))
print("most port tests answered for one source:", max(answered_tests.values()))
