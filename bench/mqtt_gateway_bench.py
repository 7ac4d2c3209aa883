#!/usr/bin/env python3
"""The MQTT gateway's figures (a benchmark, not a test): on one simulated
bus, the measurement rate through qx318-mqtt and a broker against
`qx318 measure` alone, the latency from the device's answer to a
subscriber, and the gateway's RSS and CPU with 8 buses x 4 devices.

Usage: bench/mqtt_gateway_bench.py [BUILD_DIR]   (default build/dev)

Starts its own mosquitto on a free loopback port and qx318-sim buses, all
in a temporary folder, and stops them at the end."""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
TOOL = f"{BUILD}/tools/qx318"
SIM = f"{BUILD}/tools/qx318-sim"
GATEWAY = f"{BUILD}/tools/qx318-mqtt"
SECONDS = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(folder, name, addresses, pairs):
    link = f"{folder}/{name}"
    sim = subprocess.Popen([SIM, "--address", addresses, "--pairs", str(pairs), "--link", link],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sim.stdout.readline()
    return sim, link


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def utc_seconds(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(fraction * len(ordered) + 0.5) - 1))]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    with tempfile.TemporaryDirectory(prefix="qx318-mqtt-bench-") as folder:
        port = free_port()
        with open(f"{folder}/mosquitto.conf", "w") as conf:
            conf.write(f"user {os.environ.get('USER', 'root')}\nallow_anonymous true\n"
                       f"max_queued_messages 0\nlistener {port} 127.0.0.1\n")
        broker = subprocess.Popen(["mosquitto", "-c", f"{folder}/mosquitto.conf"],
                                  stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        try:
            run(folder, port)
        finally:
            stop(broker)


def run(folder, port):
    # 1. The rate of qx318 measure alone, continuously, on one bus of one
    #    device, and its exchange time.
    sim, link = start_sim(folder, "bus", "1", 64)
    alone = subprocess.run([TOOL, "--port", link, "measure", "--every", "0", "--duration",
                            str(SECONDS), "--json"], capture_output=True, text=True)
    records = [json.loads(line) for line in alone.stdout.splitlines() if line.startswith("{")]
    rate_alone = len(records) / SECONDS
    cycle = [l for l in alone.stderr.splitlines() if "cycle time" in l]

    # 2. The same bus through the gateway and the broker to a subscriber
    #    that stamps each arrival (nanoseconds).
    # Into a file: a pipe nobody reads would stall the subscriber.
    arrivals_file = open(f"{folder}/arrivals", "w+")
    subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                                   "-t", "bench/bus/1/measurement", "-F", "%U %p"],
                                  stdout=arrivals_file, text=True)
    time.sleep(0.5)
    gateway = subprocess.Popen([GATEWAY, "--broker", f"mqtt://127.0.0.1:{port}", "--port", link,
                                "--prefix", "bench", "--measure-every", "0"],
                               stderr=subprocess.DEVNULL)
    time.sleep(SECONDS + 1)
    stop(gateway)
    time.sleep(1)
    stop(subscriber)
    stop(sim)
    arrivals = []
    arrivals_file.seek(0)
    for line in arrivals_file.read().splitlines():
        stamp, payload = line.split(" ", 1)
        arrivals.append((float(stamp), json.loads(payload)))
    sent = [utc_seconds(r["time_utc"]) for _, r in arrivals]
    span = sent[-1] - sent[0] if len(sent) > 1 else 1
    rate_gateway = (len(sent) - 1) / span
    # From the request leaving to the subscriber: the exchange itself and
    # the way through gateway and broker.
    latency_ms = [(at - utc_seconds(r["time_utc"])) * 1000 for at, r in arrivals]

    print(f"measure alone: {rate_alone:.0f} records/s ({cycle[0].strip() if cycle else ''})")
    print(f"through qx318-mqtt and mosquitto: {rate_gateway:.0f} records/s "
          f"(ratio {rate_gateway / rate_alone:.3f})")
    print(f"request sent -> subscriber: p50 {percentile(latency_ms, 0.5):.2f} ms, "
          f"p99 {percentile(latency_ms, 0.99):.2f} ms over {len(latency_ms)} records")

    # 3. 8 buses x 4 devices, every device every 100 ms: the gateway's own
    #    RSS and CPU (the buses are qx318-sim processes of their own).
    sims = []
    lines = ["broker: {url: \"mqtt://127.0.0.1:%d\", client_id: bench8}" % port, "buses:"]
    for b in range(8):
        process, bus_link = start_sim(folder, f"bus{b}", "1,2,3,4", 64)
        sims.append(process)
        devices = ", ".join(f"{{address: {a}, measure_every: 100}}" for a in range(1, 5))
        lines.append(f"  - {{name: bus{b}, port: \"{bus_link}\", devices: [{devices}]}}")
    with open(f"{folder}/eight.yaml", "w") as conf:
        conf.write("\n".join(lines) + "\n")
    count_file = open(f"{folder}/count", "w+")
    count = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                              "-t", "qx318/+/+/measurement", "-F", "%t"],
                             stdout=count_file, text=True)
    gateway = subprocess.Popen([GATEWAY, "--config", f"{folder}/eight.yaml"],
                               stderr=open(f"{folder}/gateway.err", "w"))
    time.sleep(3)
    cpu_start, wall_start = cpu_seconds(gateway.pid), time.monotonic()
    time.sleep(SECONDS)
    cpu = (cpu_seconds(gateway.pid) - cpu_start) / (time.monotonic() - wall_start)
    rss = rss_kib(gateway.pid)
    stop(gateway)
    time.sleep(1)
    stop(count)
    for process in sims:
        stop(process)
    count_file.seek(0)
    received = len(count_file.read().splitlines())
    print(open(f"{folder}/gateway.err").read(), file=sys.stderr)
    print(f"8 buses x 4 devices every 100 ms: RSS {rss / 1024:.1f} MiB, CPU {cpu * 100:.1f} % "
          f"of one core, {received} records received")


if __name__ == "__main__":
    main()
