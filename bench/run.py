#!/usr/bin/env python3
"""Runs every benchmark program and prints one table per subject: each figure beside its
baseline from the same run, the ratio, and the target it is held to (medians of --repetitions
runs). Each column holds one quantity in one unit, named in its header.

    python3 bench/run.py [--build build] [--repetitions 5] [--json] [--plot DIR]

Progress goes to standard error, one line per program. The last line says how many targets
were missed; the exit status is 1 when any was.

--json prints the rows as one JSON object per line instead of the tables. --plot DIR also
draws the scaling figures (calls per second and latency against threads and processes) and the
bulk figures (MiB/s against size, beside memcpy) as SVG files in DIR, with python3-matplotlib;
without it, the plots are left out with a note.
"""
import argparse
import json
import os
import subprocess
import sys
import time

PROGRAMS = ("overhead_bench", "xproc_bench", "bulk_bench", "fd_bench", "scale_bench",
            "memory_bench", "call_bench")


class Progress:
    """One line per program run on standard error: which, how far, how long it took."""

    def __init__(self, total):
        self.total = total
        self.done = 0

    def run(self, label, action):
        self.done += 1
        print(f"[{self.done}/{self.total}] {label} ...", file=sys.stderr, end="", flush=True)
        start = time.monotonic()
        result = action()
        print(f" {time.monotonic() - start:.0f} s", file=sys.stderr, flush=True)
        return result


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


class Table:
    """The rows of one subject. Each column is (header with its unit, format)."""

    def __init__(self, subject, columns):
        self.subject = subject
        self.columns = columns
        self.rows = []

    def add(self, figure, values, target="", holds=None):
        self.rows.append({"subject": self.subject, "figure": figure, "values": values,
                          "target": target, "holds": holds})

    def lines(self):
        header = ["figure"] + [name for name, _ in self.columns] + ["target", "holds"]
        cells = []
        for row in self.rows:
            cell = [row["figure"]]
            for name, fmt in self.columns:
                value = row["values"].get(name)
                cell.append("" if value is None else format(value, fmt))
            cell += [row["target"], "" if row["holds"] is None else ("yes" if row["holds"] else "NO")]
            cells.append(cell)
        widths = [max(len(c[i]) for c in cells + [header]) for i in range(len(header))]
        line = lambda c: " | ".join(v.ljust(w) for v, w in zip(c, widths)).rstrip()
        return [self.subject, line(header), "-+-".join("-" * w for w in widths)] + \
            [line(c) for c in cells]


def measure(build, reps, progress):
    tables = []
    raw = {}  # what the plots draw

    overhead = progress.run("overhead_bench", lambda: run(build, "overhead_bench", reps))
    t = Table("overhead", [("library (us)", ".2f"), ("raw transaction (us)", ".2f"),
                           ("ratio", ".2f")])
    for road, name in ((0, "loopback"), (1, "2 procs")):
        for shape in ("OneWay", "Absent", "Bool", "Blob4K"):
            lib = find(overhead, f"BM_Lib_{shape}/xproc:{road}/")["real_time"]
            base = find(overhead, f"BM_Raw_{shape}/xproc:{road}/")["real_time"]
            r = lib / base
            t.add(f"{shape} {name}", {"library (us)": lib / 1e3, "raw transaction (us)": base / 1e3,
                                      "ratio": r}, "ratio <= 1.10", r <= 1.10)
    tables.append(t)

    trip = progress.run("xproc_bench", lambda: run(build, "xproc_bench", reps))
    call = find(trip, "BM_SmallestCall")["real_time"]
    ping = find(trip, "BM_RawSocketPingPong")["real_time"]
    t = Table("round trip", [("call (us)", ".2f"), ("socket ping-pong (us)", ".2f"), ("ratio", ".2f")])
    t.add("smallest call, 2 procs", {"call (us)": call / 1e3, "socket ping-pong (us)": ping / 1e3,
                                     "ratio": call / ping}, "ratio <= 1.2", call / ping <= 1.2)
    tables.append(t)

    bulk = progress.run("bulk_bench", lambda: run(build, "bulk_bench", reps))
    # Copies of the payload outside the implementation's and the caller's vectors, by road:
    # into the reply parcel. Between two processes that parcel lies in memory the caller maps
    # too, so no copy goes into the socket or out of it.
    copies = {0: 1, 1: 1}
    t = Table("bulk", [("rate (MiB/s)", ".0f"), ("copies", "d"), ("page faults", ".0f"),
                       ("memcpy (MiB/s)", ".0f"), ("ratio", ".3f")])
    raw["bulk"] = []
    for mib in (1, 16, 64):
        memcpy = find(bulk, f"BM_Memcpy/MiB:{mib}/")["real_time"]
        memcpy_rate = mib * (1 << 20) / memcpy * 1e9 / (1 << 20)
        for road, name in ((0, "1 proc"), (1, "2 procs")):
            b = find(bulk, f"BM_Bulk/MiB:{mib}/xproc:{road}/")
            rate = b["bytes_per_second"] / (1 << 20)
            faults = b.get("faults", 0) + b.get("server_faults", 0)
            target = {0: 0.4, 1: 0.33}[road] if mib == 16 else None
            r = memcpy / b["real_time"]
            t.add(f"{mib} MiB {name}", {"rate (MiB/s)": rate, "copies": copies[road],
                                        "page faults": faults, "memcpy (MiB/s)": memcpy_rate,
                                        "ratio": r},
                  f"ratio >= {target}" if target else "", (r >= target) if target else None)
            raw["bulk"].append((mib, name, rate, memcpy_rate))

    # The faults left above are the caller's and the implementation's own vectors, which
    # glibc hands back to the system between calls (blocks beyond its mmap threshold, or a
    # heap top beyond its trim threshold). The same run with an allocator told to keep them
    # shows what the platform's part costs on its own.
    keep = {"GLIBC_TUNABLES": "glibc.malloc.trim_threshold=1073741824:"
                              "glibc.malloc.mmap_threshold=33554432"}
    kept = progress.run("bulk_bench (malloc keeps pages)",
                        lambda: run(build, "bulk_bench", reps, ("--benchmark_filter=MiB:16",), keep))
    memcpy = find(kept, "BM_Memcpy/MiB:16/")["real_time"]
    for road, name in ((0, "1 proc"), (1, "2 procs")):
        b = find(kept, f"BM_Bulk/MiB:16/xproc:{road}/")
        faults = b.get("faults", 0) + b.get("server_faults", 0)
        target = {0: 0.4, 1: 0.33}[road]
        r = memcpy / b["real_time"]
        t.add(f"16 MiB {name}, malloc keeps pages",
              {"rate (MiB/s)": b["bytes_per_second"] / (1 << 20), "page faults": faults,
               "memcpy (MiB/s)": 16e9 / memcpy, "ratio": r}, f"ratio >= {target}", r >= target)
    tables.append(t)

    fd = progress.run("fd_bench", lambda: run(build, "fd_bench", reps))
    on_data = find(fd, "BM_OnData")["items_per_second"]
    rights = find(fd, "BM_RawRights")["items_per_second"]
    t = Table("descriptors", [("onData (calls/s)", ".0f"), ("SCM_RIGHTS (round trips/s)", ".0f"),
                              ("ratio", ".2f")])
    t.add("onData, 2 procs", {"onData (calls/s)": on_data, "SCM_RIGHTS (round trips/s)": rights,
                              "ratio": on_data / rights}, "ratio >= 0.6", on_data / rights >= 0.6)
    tables.append(t)

    scale = progress.run("scale_bench", lambda: run(build, "scale_bench", reps))
    cores = os.cpu_count() or 1
    t = Table("scale", [("rate (calls/s)", ".0f"), ("latency (us)", ".1f"),
                        ("rate / one", ".2f"), ("latency / one", ".2f")])
    raw["threads"], raw["processes"] = [], []
    base = None
    for threads in (1, 2, 4, 8):
        b = find(scale, f"BM_Threads/real_time/threads:{threads}")
        rate, latency = b["items_per_second"], b["real_time"] / 1e3
        base = base or (rate, latency)
        grows = rate >= base[0] if threads <= cores else None
        t.add(f"{threads} threads", {"rate (calls/s)": rate, "latency (us)": latency,
                                     "rate / one": rate / base[0], "latency / one": latency / base[1]},
              "latency <= x3 at 8" if threads == 8 else "rate grows",
              (latency / base[1] <= 3) if threads == 8 else grows)
        raw["threads"].append((threads, rate, latency))
    base = None
    for procs in (1, 2, 4, 8):
        b = find(scale, f"BM_Processes/{procs}/")
        rate, latency = b["calls_per_second"], b["latency_us"]
        base = base or (rate, latency)
        t.add(f"{procs} processes", {"rate (calls/s)": rate, "latency (us)": latency,
                                     "rate / one": rate / base[0], "latency / one": latency / base[1]},
              "latency <= x3 at 8" if procs == 8 else "rate grows",
              (latency / base[1] <= 3) if procs == 8 else rate >= base[0])
        raw["processes"].append((procs, rate, latency))
    tables.append(t)

    memory = find(progress.run("memory_bench",
                               lambda: run(build, "memory_bench", max(1, reps // 2))),
                  "BM_ServiceMemory")
    t = Table("memory", [("resident (MiB)", ".1f"), ("over idle", ".2f")])
    t.add("service idle", {"resident (MiB)": memory["idle_MiB"]})
    t.add("100 clients", {"resident (MiB)": memory["clients100_MiB"]})
    t.add("after 64 MiB calls", {"resident (MiB)": memory["after_bulk_MiB"]})
    settled = memory["settled_over_idle"]
    t.add("1.5 s later", {"resident (MiB)": memory["settled_MiB"], "over idle": settled},
          "over idle <= 1.10", settled <= 1.10)
    tables.append(t)

    calls = progress.run("call_bench", lambda: run(build, "call_bench", reps))
    # No target: how each road's round trip compares with the blob's plain copies.
    t = Table("call roads", [("in place (us)", ".3f"), ("local proxy (us)", ".3f"),
                             ("loopback (us)", ".3f"), ("plain copies (us)", ".3f"),
                             ("loopback / copies", ".1f")])
    for size in (0, 1, 16, 256, 4096, 65536):
        copies_us = find(calls, f"BM_BlobCopies/{size}")["real_time"] / 1e3
        loopback = find(calls, f"BM_LoopbackProxyCall/{size}")["real_time"] / 1e3
        t.add(f"set and get, {size} bytes",
              {"in place (us)": find(calls, f"BM_DirectCall/{size}")["real_time"] / 1e3,
               "local proxy (us)": find(calls, f"BM_LocalProxyCall/{size}")["real_time"] / 1e3,
               "loopback (us)": loopback, "plain copies (us)": copies_us,
               "loopback / copies": loopback / copies_us if copies_us > 0 else None})
    tables.append(t)
    return tables, raw


def plot(directory, raw):
    """The scaling and bulk figures as SVG; False (with a note) without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("svg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("bench/run.py: --plot needs python3-matplotlib (apt-get install python3-matplotlib); "
              "plots left out", file=sys.stderr)
        return False
    os.makedirs(directory, exist_ok=True)
    for kind in ("threads", "processes"):
        points = raw[kind]
        figure, rate_axis = plt.subplots(figsize=(6, 4))
        rate_axis.plot([p[0] for p in points], [p[1] for p in points], "o-", label="calls/s")
        rate_axis.set_xlabel(f"client {kind}")
        rate_axis.set_ylabel("calls per second")
        latency_axis = rate_axis.twinx()
        latency_axis.plot([p[0] for p in points], [p[2] for p in points], "s--", color="tab:red",
                          label="latency")
        latency_axis.set_ylabel("latency (us)")
        rate_axis.set_title(f"Calls between processes against client {kind}")
        figure.legend(loc="upper left")
        figure.tight_layout()
        figure.savefig(os.path.join(directory, f"scale_{kind}.svg"))
        plt.close(figure)
    figure, axis = plt.subplots(figsize=(6, 4))
    for road in ("1 proc", "2 procs"):
        points = [p for p in raw["bulk"] if p[1] == road]
        axis.plot([p[0] for p in points], [p[2] for p in points], "o-",
                  label=f"getCombinedOverrides, {road}")
    memcpy = {p[0]: p[3] for p in raw["bulk"]}
    axis.plot(sorted(memcpy), [memcpy[m] for m in sorted(memcpy)], "k:", label="memcpy")
    axis.set_xscale("log", base=2)
    axis.set_xlabel("blob size (MiB)")
    axis.set_ylabel("MiB/s")
    axis.set_title("Large blobs against one memcpy")
    axis.legend()
    figure.tight_layout()
    figure.savefig(os.path.join(directory, "bulk.svg"))
    plt.close(figure)
    print(f"bench/run.py: plots in {directory}: scale_threads.svg, scale_processes.svg, bulk.svg",
          file=sys.stderr)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="one JSON object per row")
    parser.add_argument("--plot", metavar="DIR", help="draw SVG figures into DIR")
    args = parser.parse_args()
    for program in PROGRAMS:
        if not os.access(os.path.join(args.build, "bench", program), os.X_OK):
            sys.exit(f"bench/run.py: {args.build}/bench/{program} is not built "
                     "(build with FACEDEBUG_BENCHMARKS=ON)")

    tables, raw = measure(args.build, args.repetitions, Progress(len(PROGRAMS) + 1))
    rows = [row for table in tables for row in table.rows]
    if args.json:
        for row in rows:
            print(json.dumps(row))
    else:
        for table in tables:
            print("\n".join(table.lines()))
            print()
    if args.plot:
        plot(args.plot, raw)
    judged = [row for row in rows if row["holds"] is not None]
    missed = [row for row in judged if not row["holds"]]
    print(f"{len(missed)} of {len(judged)} targets missed"
          + (": " + "; ".join(f"{r['subject']} {r['figure']}" for r in missed) if missed else ""),
          file=sys.stderr if args.json else sys.stdout)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
