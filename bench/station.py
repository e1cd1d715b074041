#!/usr/bin/env python3
"""Times the production station on the simulated GD32E230 over SWD (the bundled OpenOCD, CMSIS-DAP
over TCP) against a single `corvane --flash` of the same image, and the time from a board
answering to its programming starting. Boards are swapped through the simulator's control port
as soon as the station reports one, as a fast operator would.

  bench/station.py BUILD_DIR BUNDLED_OPENOCD_PREFIX [BOARDS]

BUILD_DIR holds corvane and gd32sim (tests/support/gd32sim/gd32sim). Prints medians in seconds.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def control(port, command):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall((command + "\n").encode())
        reply = s.makefile().readline().strip()
    if not reply.startswith("ok"):
        raise RuntimeError(f"{command}: {reply}")


def main():
    build, bundled = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    boards = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    src = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    corvane = os.path.join(build, "src", "corvane")
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "app.bin"), "wb") as f:
            f.write(os.urandom(32 * 1024))
        sim = subprocess.Popen(
            [os.path.join(build, "tests/support/gd32sim/gd32sim"), "--port", "0",
             "--control-port", "0", "--flash-file", os.path.join(work, "first.bin"),
             "--adapter", "cmsis-dap-tcp"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(sim.stdout.readline().split()[1])
            control_port = int(sim.stdout.readline().split()[1])
            template = open(os.path.join(src, "tests/support/gd32sim/sim-cmsis-dap-tcp.cfg.in")).read()
            cfg = os.path.join(work, "interface.cfg")
            with open(cfg, "w") as f:
                f.write(template.replace("@PORT@", str(port)))
            probe = ["--openocd", os.path.join(bundled, "bin/openocd"), "--scripts",
                     os.path.join(bundled, "share/openocd/scripts"), "--interface", cfg]

            flash = []
            for _ in range(boards):
                began = time.monotonic()
                subprocess.run([corvane, "--flash", "app.bin"] + probe, cwd=work, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                flash.append(time.monotonic() - began)

            control(control_port, "detach")
            station = subprocess.Popen(
                [corvane, "--production", "app.bin", "--count", str(boards), "--json",
                 "--serial-number", "1", "--serial-at", "0x0800FC00", "--log", "boards.csv"] + probe,
                cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            control(control_port, f"attach uid={1:024X} flash={work}/board1.bin")
            events, cycle, last = [], [], time.monotonic()
            for line in station.stdout:
                event = json.loads(line)
                if event["event"] != "board":
                    continue
                now = time.monotonic()
                events.append(event)
                cycle.append(now - last)
                last = now
                n = len(events) + 1
                control(control_port, f"attach uid={n:024X} flash={work}/board{n}.bin")
            station.wait()
        finally:
            sim.terminate()
            sim.wait()
    passed = sum(e["result"] == "PASS" for e in events)
    board = statistics.median(e["seconds"] for e in events)
    to_programming = [e["seconds_to_programming"] for e in events]
    print(f"boards: {len(events)}, passed: {passed}")
    print(f"corvane --flash, whole run:              median {statistics.median(flash):.3f} s")
    print(f"station, board answering to its row:     median {board:.3f} s "
          f"({(board / statistics.median(flash) - 1) * 100:+.1f} %)")
    print(f"station, board to board (swapped at once): median {statistics.median(cycle[1:]):.3f} s "
          f"({(statistics.median(cycle[1:]) / statistics.median(flash) - 1) * 100:+.1f} %)")
    print(f"station, answering to programming:       median {statistics.median(to_programming):.3f} s, "
          f"max {max(to_programming):.3f} s")


if __name__ == "__main__":
    main()
