#!/usr/bin/env python3
"""Memory cost of decoding request bodies.

Starts the built kavrin and zephrin (each afresh for every measurement, so
that the peak is this measurement's own), sends request bodies of the
largest size both programs take (1 MiB) whose JSON is as costly to decode as
we know how to make it, one alone and then sixteen at once, and prints for
each the growth of the program's peak resident memory (VmHWM) over its
resident memory before the request (VmRSS), with the answers' statuses.

Usage: bench/body_memory.py [-b BUILD_DIR] [-n CONCURRENT]
  -b BUILD_DIR   where the programs were built (default: build beside this folder)
  -n CONCURRENT  bodies sent at once in the second run (default 16)

The bodies (each exactly 1,048,576 bytes):
  numbers  {"x":[0,0,0,...]}            small array items under an unknown key
  objects  {"x":[{},{},...]}            empty objects under an unknown key
  nested   {"x":[[],[],...]}            empty arrays under an unknown key
  strings  {"x":["","",...]}            empty texts under an unknown key
  pairs    {"x":[{"a":0},{"a":0},...]}  one-member objects under an unknown key
  members  {"k0":0,"k1":0,...}          many members of the top-level object
Kavrin gets them as creates (POST /api/v0/containers), Zephrin as path-loss
settings (PUT /api/v0/wireless/path-loss-model); both refuse them with 400.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

LIMIT = 1 << 20  # the programs' body limit


def free_port():
    s = socket.socket(socket.AF_INET6)
    s.bind(("::1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def fill(prefix, item, sep, suffix):
    """prefix item sep item sep ... item suffix, exactly LIMIT bytes."""
    room = LIMIT - len(prefix) - len(suffix)
    n = (room + len(sep)) // (len(item) + len(sep))
    body = prefix + sep.join([item] * n)
    pad = LIMIT - len(body) - len(suffix)
    return (body + " " * pad + suffix).encode()


def members():
    parts, size, i = [], 1, 0
    while True:
        m = f'"k{i}":0'
        if size + len(m) + 1 + 1 > LIMIT:
            break
        parts.append(m)
        size += len(m) + 1
        i += 1
    body = "{" + ",".join(parts)
    return (body + " " * (LIMIT - len(body) - 1) + "}").encode()


BODIES = {
    "numbers": fill('{"x":[', "0", ",", "]}"),
    "objects": fill('{"x":[', "{}", ",", "]}"),
    "nested": fill('{"x":[', "[]", ",", "]}"),
    "strings": fill('{"x":[', '""', ",", "]}"),
    "pairs": fill('{"x":[', '{"a":0}', ",", "]}"),
    "members": members(),
}


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} not in /proc/{pid}/status")


def wait_ready(url, proc):
    for _ in range(200):
        if proc.poll() is not None:
            raise RuntimeError(f"program ended with {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=1):
                return
        except Exception:
            time.sleep(0.05)
    raise RuntimeError(f"{url} never answered")


class Program:
    def __init__(self, build, which, work):
        self.port = free_port()
        self.log = open(os.path.join(work, which + ".log"), "wb")
        if which == "kavrin":
            base = os.path.join(work, "base")
            os.makedirs(base, exist_ok=True)
            cmd = [os.path.join(build, "kavrin", "kavrin"), "-base", base,
                   "-socket", os.path.join(work, "events.sock"),
                   "-port", str(self.port), "-level", "error"]
            self.ready = f"http://[::1]:{self.port}/api/v0/ready"
            self.method, self.path = "POST", "/api/v0/containers"
        else:
            disc = os.path.join(work, "discovery")
            cmd = [os.path.join(build, "zephrin", "zephrin"), "-virtio-discovery-dir", disc,
                   "-listen", f"[::1]:{self.port}"]
            self.ready = f"http://[::1]:{self.port}/api/v0/wireless/path-loss-model"
            self.method, self.path = "PUT", "/api/v0/wireless/path-loss-model"
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=self.log, cwd=work)
        wait_ready(self.ready, self.proc)

    def send(self, body, out, i):
        req = urllib.request.Request(f"http://[::1]:{self.port}{self.path}", data=body,
                                     method=self.method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                out[i] = r.status
        except urllib.error.HTTPError as e:
            out[i] = e.code
        except Exception as e:  # noqa: BLE001 - reported as the answer
            out[i] = type(e).__name__

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def measure(build, which, body, concurrent, work):
    p = Program(build, which, work)
    try:
        time.sleep(0.2)
        before = status_kb(p.proc.pid, "VmRSS")
        answers = [None] * concurrent
        threads = [threading.Thread(target=p.send, args=(body, answers, i)) for i in range(concurrent)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        peak = status_kb(p.proc.pid, "VmHWM")
        alive = p.proc.poll() is None
    finally:
        p.stop()
    return (peak - before) / 1024, took, sorted(set(map(str, answers))), alive


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description="Memory cost of decoding maximal request bodies")
    ap.add_argument("-b", dest="build", default=os.path.join(here, "build"))
    ap.add_argument("-n", dest="concurrent", type=int, default=16)
    args = ap.parse_args()
    print(f"{'program':8} {'body':8} {'at once':>7} {'peak growth MiB':>16} {'seconds':>8}  answers")
    with tempfile.TemporaryDirectory(prefix="orrery-bodymem.") as work:
        for which in ("kavrin", "zephrin"):
            for name, body in BODIES.items():
                for n in (1, args.concurrent):
                    grow, took, answers, alive = measure(args.build, which, body, n, work)
                    note = "" if alive else "  (program ended)"
                    print(f"{which:8} {name:8} {n:7} {grow:16.1f} {took:8.2f}  {','.join(answers)}{note}",
                          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
