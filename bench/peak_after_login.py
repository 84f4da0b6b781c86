#!/usr/bin/python3
"""Peak resident memory of one process after its login's key derivation.

    peak_after_login.py exit  [--stdin TEXT] -- CMD...
        runs CMD to its end; prints the peak RSS in MiB from the moment the
        derivation gave its memory back to the exit.
    peak_after_login.py settle --pid-file FILE [--quiet SECONDS] -- CMD...
        runs CMD (a window program; whoever measures types the password),
        writes its process id to FILE, waits for the derivation and then
        until the resident memory stays within 1 MiB for SECONDS; prints the
        peak RSS in MiB since the derivation and the RSS then, and ends CMD.

The derivation is the one allocation of 64 MiB or more that comes and goes
before the data is read: once the resident memory has dropped by 48 MiB
from its highest point, the kernel's high-water mark is reset
(/proc/PID/clear_refs, "5"), and reset again until the memory stops
falling, so what is reported is the data's peak.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

DROP_KIB = 48 * 1024


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def wait_for_derivation(proc, timeout):
    """Polls until the derivation's memory is gone; returns False if the
    process ended first or the time ran out."""
    highest = 0
    end = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < end:
        rss = status_kib(proc.pid, "VmRSS")
        if rss is None:
            return False
        highest = max(highest, rss)
        if highest - rss >= DROP_KIB:
            settle_drop(proc.pid, rss)
            return True
        time.sleep(0.0005)
    return False


def settle_drop(pid, rss):
    """The kernel takes a few milliseconds to unmap the derivation's memory:
    the mark is reset again while the resident memory keeps falling, so the
    reset does not happen halfway down (which would report the half-freed
    derivation as the data's peak)."""
    reset_peak(pid)
    while True:
        time.sleep(0.001)
        now = status_kib(pid, "VmRSS")
        if now is None or now > rss - 1024:
            return
        reset_peak(pid)
        rss = now


def run_to_exit(args):
    proc = subprocess.Popen(args.cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if args.stdin is not None:
        proc.stdin.write((args.stdin + "\n").encode())
    proc.stdin.close()
    found = wait_for_derivation(proc, 120)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    if proc.returncode != 0:
        sys.exit(f"{args.cmd[0]} failed ({proc.returncode}): {err}")
    if not found:
        sys.exit("the derivation's memory was never given back")
    # ru_maxrss: the high-water mark at the exit, counted from the reset.
    print(f"{usage.ru_maxrss / 1024:.1f}")


def run_settled(args):
    proc = subprocess.Popen(args.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(args.pid_file, "w") as f:
        f.write(f"{proc.pid}\n")
    try:
        if not wait_for_derivation(proc, 120):
            sys.exit("the derivation's memory was never given back")
        last, since = status_kib(proc.pid, "VmRSS"), time.monotonic()
        end = time.monotonic() + 300
        while time.monotonic() < end:
            time.sleep(0.05)
            rss = status_kib(proc.pid, "VmRSS")
            if rss is None:
                sys.exit("the program ended before it settled")
            if abs(rss - last) > 1024:
                last, since = rss, time.monotonic()
            elif time.monotonic() - since >= args.quiet:
                break
        peak = status_kib(proc.pid, "VmHWM")
        print(f"{peak / 1024:.1f} {status_kib(proc.pid, 'VmRSS') / 1024:.1f}")
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["exit", "settle"])
    parser.add_argument("--stdin")
    parser.add_argument("--pid-file")
    parser.add_argument("--quiet", type=float, default=3.0)
    parser.add_argument("cmd", nargs="+")
    args = parser.parse_args()
    if args.mode == "exit":
        run_to_exit(args)
    else:
        if not args.pid_file:
            parser.error("settle needs --pid-file")
        run_settled(args)


if __name__ == "__main__":
    main()
