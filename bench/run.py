#!/usr/bin/env python3
"""Runs every benchmark program and prints one table: each figure beside its baseline from the
same run, the ratio, and the target it is held to (medians of --repetitions runs).

    python3 bench/run.py [--build build] [--repetitions 5]
"""
import argparse
import json
import os
import subprocess
import sys


def run(build, program, repetitions, extra=(), env=None):
    path = os.path.join(build, "bench", program)
    # Repetitions interleaved in random order, so that a burst of load on a shared machine
    # falls on a figure and its baseline alike.
    command = [path, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true",
               *extra]
    out = subprocess.run(command, check=True, capture_output=True, text=True,
                         env=None if env is None else {**os.environ, **env}).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{program}: {b['name']}: {b.get('error_message')}")
        # The median when there are repetitions, else the one run.
        if b.get("aggregate_name") == "median" or b.get("run_type") == "iteration":
            if b["run_name"] not in medians or b.get("aggregate_name") == "median":
                medians[b["run_name"]] = b
    return medians


def find(results, prefix):
    for name, b in results.items():
        if name.startswith(prefix):
            return b
    raise KeyError(prefix)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    reps = args.repetitions
    rows = []

    def row(subject, figure, value, baseline, ratio, target, holds):
        rows.append((subject, figure, value, baseline, ratio, target,
                     "" if holds is None else ("yes" if holds else "NO")))

    overhead = run(args.build, "overhead_bench", reps)
    for road, name in ((0, "loopback"), (1, "2 procs")):
        for shape in ("OneWay", "Absent", "Bool", "Blob4K"):
            lib = find(overhead, f"BM_Lib_{shape}/xproc:{road}/")["real_time"]
            raw = find(overhead, f"BM_Raw_{shape}/xproc:{road}/")["real_time"]
            r = lib / raw
            row("overhead", f"{shape} {name}", f"{lib / 1e3:.2f} us", f"raw {raw / 1e3:.2f} us",
                f"{r:.2f}", "<= 1.10", r <= 1.10)

    trip = run(args.build, "xproc_bench", reps)
    call = find(trip, "BM_SmallestCall")["real_time"]
    ping = find(trip, "BM_RawSocketPingPong")["real_time"]
    row("round trip", "smallest call, 2 procs", f"{call / 1e3:.2f} us",
        f"socket {ping / 1e3:.2f} us", f"{call / ping:.2f}", "<= 1.2", call / ping <= 1.2)

    bulk = run(args.build, "bulk_bench", reps)
    # Copies of the payload outside the implementation's and the caller's vectors, by road:
    # into the reply parcel. Between two processes that parcel lies in memory the caller maps
    # too, so no copy goes into the socket or out of it.
    copies = {0: 1, 1: 1}
    for mib in (1, 16, 64):
        memcpy = find(bulk, f"BM_Memcpy/MiB:{mib}/")["real_time"]
        for road, name in ((0, "1 proc"), (1, "2 procs")):
            b = find(bulk, f"BM_Bulk/MiB:{mib}/xproc:{road}/")
            t = b["real_time"]
            rate = b["bytes_per_second"] / (1 << 20)
            faults = b.get("faults", 0) + b.get("server_faults", 0)
            target = {0: 0.4, 1: 0.33}[road] if mib == 16 else None
            r = memcpy / t
            row("bulk", f"{mib} MiB {name}",
                f"{rate:.0f} MiB/s, {copies[road]} copies, {faults:.0f} faults",
                f"memcpy {mib * (1 << 20) / memcpy * 1e9 / (1 << 20):.0f} MiB/s", f"{r:.3f}",
                f">= {target}" if target else "", (r >= target) if target else None)

    # The faults left above are the caller's and the implementation's own vectors, which
    # glibc hands back to the system between calls (blocks beyond its mmap threshold, or a
    # heap top beyond its trim threshold). The same run with an allocator told to keep them
    # shows what the platform's part costs on its own.
    keep = {"GLIBC_TUNABLES": "glibc.malloc.trim_threshold=1073741824:"
                              "glibc.malloc.mmap_threshold=33554432"}
    kept = run(args.build, "bulk_bench", reps, ("--benchmark_filter=MiB:16",), keep)
    memcpy = find(kept, "BM_Memcpy/MiB:16/")["real_time"]
    for road, name in ((0, "1 proc"), (1, "2 procs")):
        b = find(kept, f"BM_Bulk/MiB:16/xproc:{road}/")
        t = b["real_time"]
        faults = b.get("faults", 0) + b.get("server_faults", 0)
        target = {0: 0.4, 1: 0.33}[road]
        row("bulk", f"16 MiB {name}, malloc keeps pages",
            f"{b['bytes_per_second'] / (1 << 20):.0f} MiB/s, {faults:.0f} faults",
            f"memcpy {16e9 / memcpy:.0f} MiB/s", f"{memcpy / t:.3f}", f">= {target}",
            memcpy / t >= target)

    fd = run(args.build, "fd_bench", reps)
    on_data = find(fd, "BM_OnData")["items_per_second"]
    rights = find(fd, "BM_RawRights")["items_per_second"]
    row("descriptors", "onData, 2 procs", f"{on_data:.0f}/s", f"SCM_RIGHTS {rights:.0f}/s",
        f"{on_data / rights:.2f}", ">= 0.6", on_data / rights >= 0.6)

    scale = run(args.build, "scale_bench", reps)
    cores = os.cpu_count() or 1
    base = None
    for threads in (1, 2, 4, 8):
        b = find(scale, f"BM_Threads/real_time/threads:{threads}")
        rate, latency = b["items_per_second"], b["real_time"]
        if base is None:
            base = (rate, latency)
        grows = rate >= base[0] if threads <= cores else None
        row("scale", f"{threads} threads", f"{rate:.0f}/s, {latency / 1e3:.1f} us",
            f"1 thread {base[0]:.0f}/s", f"x{rate / base[0]:.2f} rate, x{latency / base[1]:.2f} lat",
            "lat <= x3 at 8" if threads == 8 else "grows",
            (latency / base[1] <= 3) if threads == 8 else grows)
    base = None
    for procs in (1, 2, 4, 8):
        b = find(scale, f"BM_Processes/{procs}/")
        rate, latency = b["calls_per_second"], b["latency_us"]
        if base is None:
            base = (rate, latency)
        row("scale", f"{procs} processes", f"{rate:.0f}/s, {latency:.1f} us",
            f"1 process {base[0]:.0f}/s", f"x{rate / base[0]:.2f} rate, x{latency / base[1]:.2f} lat",
            "lat <= x3 at 8" if procs == 8 else "grows",
            (latency / base[1] <= 3) if procs == 8 else rate >= base[0])

    memory = find(run(args.build, "memory_bench", max(1, reps // 2)), "BM_ServiceMemory")
    row("memory", "service idle", f"{memory['idle_MiB']:.1f} MiB", "", "", "", None)
    row("memory", "100 clients", f"{memory['clients100_MiB']:.1f} MiB", "", "", "", None)
    row("memory", "after 64 MiB calls", f"{memory['after_bulk_MiB']:.1f} MiB", "", "", "", None)
    settled = memory["settled_over_idle"]
    row("memory", "1.5 s later", f"{memory['settled_MiB']:.1f} MiB",
        f"idle {memory['idle_MiB']:.1f} MiB", f"{settled:.2f}", "<= 1.10", settled <= 1.10)

    header = ("subject", "figure", "measured", "baseline", "ratio", "target", "holds")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: " | ".join(str(c).ljust(w) for c, w in zip(r, widths))
    print(line(header))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
