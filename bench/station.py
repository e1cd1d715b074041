#!/usr/bin/env python3
"""Times the production station on the simulated GD32E230 over SWD (the bundled OpenOCD, CMSIS-DAP
over TCP) against a single `corvane --flash` of the same image, side by side in one run: ROUNDS
rounds, each BOARDS lone `corvane --flash` runs and then one station run. In the station run the
first BOARDS boards are swapped through the simulator's control port the moment the station
reports one (the probe stays plugged in; the board-to-board cycle), then REMOVALS boards are each
taken off 0.3-0.7 s after their report and the time until the station waits for the next one is taken
(removal seen), before the next board is plugged in.

  bench/station.py BUILD_DIR BUNDLED_OPENOCD_PREFIX [ROUNDS] [BOARDS] [REMOVALS]

BUILD_DIR holds corvane and gd32sim (tests/support/gd32sim/gd32sim). Prints medians in seconds.
"""
import json
import os
import random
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


class Bench:
    def __init__(self, build, bundled, work):
        self.corvane = os.path.join(build, "src", "corvane")
        self.work = work
        self.sim = subprocess.Popen(
            [os.path.join(build, "tests/support/gd32sim/gd32sim"), "--port", "0",
             "--control-port", "0", "--flash-file", os.path.join(work, "first.bin"),
             "--adapter", "cmsis-dap-tcp"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = int(self.sim.stdout.readline().split()[1])
        self.control_port = int(self.sim.stdout.readline().split()[1])
        src = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
        template = open(os.path.join(src, "tests/support/gd32sim/sim-cmsis-dap-tcp.cfg.in")).read()
        cfg = os.path.join(work, "interface.cfg")
        with open(cfg, "w") as f:
            f.write(template.replace("@PORT@", str(port)))
        self.probe = ["--openocd", os.path.join(bundled, "bin/openocd"), "--scripts",
                      os.path.join(bundled, "share/openocd/scripts"), "--interface", cfg]
        self.next_board = 0

    def plug_next(self):
        self.next_board += 1
        n = self.next_board
        control(self.control_port, f"attach uid={n:024X} flash={self.work}/board{n}.bin")

    def lone_flash(self):
        began = time.monotonic()
        subprocess.run([self.corvane, "--flash", "app.bin"] + self.probe, cwd=self.work,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.monotonic() - began

    def station(self, boards, removals, log):
        """Board events, board-to-board cycles, removal times."""
        control(self.control_port, "detach")
        station = subprocess.Popen(
            [self.corvane, "--production", "app.bin", "--count", str(boards + removals), "--json",
             "--serial-number", "1", "--serial-at", "0x0800FC00", "--log", log] + self.probe,
            cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        events, cycles, removed = [], [], []
        last, pulled = None, None
        for line in station.stdout:
            now = time.monotonic()
            if line.startswith("等待芯片"):
                if pulled is not None:
                    removed.append(now - pulled)
                    pulled = None
                if len(events) >= boards or last is None:
                    self.plug_next()
                continue
            if not line.startswith("{"):
                continue
            event = json.loads(line)
            if event["event"] != "board":
                continue
            events.append(event)
            if last is not None and len(events) <= boards:
                cycles.append(now - last)
            last = now
            if len(events) < boards:
                self.plug_next()  # swapped at once: the old board is replaced
            elif len(events) < boards + removals:
                # Taken off at a moment of its own, not in step with the station's looks.
                time.sleep(random.uniform(0.3, 0.7))
                control(self.control_port, "detach")
                pulled = time.monotonic()
        station.wait()
        return events, cycles, removed

    def close(self):
        self.sim.terminate()
        self.sim.wait()


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    build, bundled = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    boards = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    removals = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "app.bin"), "wb") as f:
            f.write(os.urandom(32 * 1024))
        bench = Bench(build, bundled, work)
        flash, events, cycles, removed = [], [], [], []
        try:
            for r in range(rounds):
                control(bench.control_port, f"attach flash={work}/lone.bin")
                flash += [bench.lone_flash() for _ in range(boards)]
                e, c, rm = bench.station(boards, removals, f"round{r}.csv")
                events += e
                cycles += c
                removed += rm
        finally:
            bench.close()
    passed = sum(e["result"] == "PASS" for e in events)
    lone = median(flash)
    board = median([e["seconds"] for e in events])
    cycle = median(cycles)
    to_programming = [e["seconds_to_programming"] for e in events]
    print(f"rounds: {rounds}, boards: {len(events)}, passed: {passed}")
    print(f"corvane --flash, whole run:                median {lone:.3f} s")
    print(f"station, board answering to its row:       median {board:.3f} s "
          f"({board / lone:.3f}x)")
    print(f"station, board to board (swapped at once): median {cycle:.3f} s ({cycle / lone:.3f}x), "
          f"max {max(cycles):.3f} s")
    print(f"station, answering to programming:         median {median(to_programming) * 1000:.0f} ms, "
          f"max {max(to_programming) * 1000:.0f} ms")
    print(f"station, board taken off to seen:          median {median(removed) * 1000:.0f} ms, "
          f"max {max(removed) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
