#!/usr/bin/env python3
"""The resident memory of facedebugd before, during and after a soak: parallel clients that
set and read large overrides, listeners that receive streams, then quiet. Prints the daemon's
RSS idle at start, at the soak's peak, and after it has been quiet for a while, beside the
bound it is held to: after the soak, within 2x idle plus the state's size.

    python3 bench/daemon_memory.py [--build build] [--seconds 20] [--clients 8]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--quiet", type=float, default=25, help="seconds of quiet after the soak")
    args = parser.parse_args()
    daemon_bin = os.path.join(args.build, "tools", "facedebugd")
    client_bin = os.path.join(args.build, "tools", "facedebug")

    root = tempfile.mkdtemp(prefix="facedebugd_memory.")
    spool = os.path.join(root, "spool")
    os.mkdir(spool)
    state = os.path.join(root, "state")
    env = {**os.environ, "BINDER_SERVICE_DIR": os.path.join(root, "binder"),
           "BINDER_SERVICE_WAIT_MS": "5000"}
    daemon = subprocess.Popen([daemon_bin, "--state", state, "--spool", spool], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if subprocess.run([client_bin, "info"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            sys.exit("facedebugd did not start")
        time.sleep(1)
        idle = rss_kib(daemon.pid)

        blob = os.path.join(root, "blob")
        with open(blob, "wb") as out:
            out.write(os.urandom(4 << 20))
        until = time.monotonic() + args.seconds
        peak = [idle]
        failures = [0]

        def client(index):
            while time.monotonic() < until:
                for command in (["overrides", "set", "--user", str(index), blob],
                                ["overrides", "get", "--user", str(index), os.devnull]):
                    if subprocess.run([client_bin, *command], env=env,
                                      capture_output=True).returncode != 0:
                        failures[0] += 1
                peak[0] = max(peak[0], rss_kib(daemon.pid))

        listeners = [subprocess.Popen([client_bin, "listen", "--out",
                                       tempfile.mkdtemp(dir=root)], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for _ in range(4)]
        threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for thread in threads:
            thread.start()
        produced = 0
        while time.monotonic() < until:
            hidden = os.path.join(spool, f".s{produced}")
            with open(hidden, "wb") as out:
                out.write(os.urandom(1 << 20))
            os.rename(hidden, os.path.join(spool, f"s{produced}"))
            produced += 1
            time.sleep(0.05)
        for thread in threads:
            thread.join()
        for listener in listeners:
            listener.send_signal(signal.SIGINT)
            listener.wait(timeout=20)

        time.sleep(args.quiet)
        after = rss_kib(daemon.pid)
        with open(f"/proc/{daemon.pid}/status") as status:
            detail = " ".join(line.split()[0] + line.split()[1] for line in status
                              if line.startswith(("RssAnon", "RssFile", "RssShmem", "Threads")))
        state_kib = os.path.getsize(state) // 1024 if os.path.exists(state) else 0
        bound = 2 * idle + state_kib
        print(f"{'idle at start':<28}{idle:>10} KiB")
        print(f"{'peak during the soak':<28}{peak[0]:>10} KiB")
        print(f"{'after %.0f s quiet' % args.quiet:<28}{after:>10} KiB")
        print(f"{'':<28}{detail}")
        print(f"{'state file':<28}{state_kib:>10} KiB")
        print(f"{'bound (2x idle + state)':<28}{bound:>10} KiB  {'ok' if after <= bound else 'OVER'}")
        print(f"{'failed client calls':<28}{failures[0]:>10}")
        print(f"{'streams produced':<28}{produced:>10}")
        return 0 if after <= bound and failures[0] == 0 else 1
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=20)
        except subprocess.TimeoutExpired:
            daemon.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
