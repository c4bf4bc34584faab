#!/usr/bin/env python3
"""Runs every benchmark program and prints one table per subject: each figure beside its
baseline from the same run, the ratio, and the target it is held to (medians of
--repetitions runs), then one summary line ("N of M targets missed").

    python3 bench/run.py [--build build] [--repetitions 5] [--json] [--check]
                         [--save DIR | --load DIR] [--plot DIR]

Progress goes to standard error, one line per program. --json prints one JSON document
instead of the tables: every figure with its unit, baseline, ratio, target and verdict.
--save keeps each program's own Google Benchmark output in DIR; --load reads such a DIR
instead of running anything (to print or plot a run again). --plot draws the scaling and
bulk figures into DIR as SVG (needs python3-matplotlib; left out with a note without it).

Exit codes: 0 when every program ran; 3 when one failed or left out a figure (its figures
are missing, the others are printed); with --check, 1 when a target was missed. A benchmark
on a shared machine is no verdict on the tree, so only a caller who asks gets one.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field

EXIT_MISSED = 1
EXIT_INCOMPLETE = 3

# Google Benchmark's time units, in seconds.
TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
MIB = 1 << 20


class ProgramFailed(Exception):
    """A program did not run to the end, or reported an error for one of its benchmarks."""


class FigureMissing(Exception):
    """A program ran but its output lacks a benchmark that a figure needs."""


# ---------------------------------------------------------------------------------------------
# Reading Google Benchmark's output


def medians(document, program):
    """The median of each benchmark's repetitions (or its one run), by run name."""
    found = {}
    for b in document.get("benchmarks", []):
        if b.get("error_occurred"):
            raise ProgramFailed(f"{program}: {b.get('name')}: {b.get('error_message')}")
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b
        elif b.get("run_type") == "iteration" and b["run_name"] not in found:
            found[b["run_name"]] = b
    return found


class Results:
    """One program's medians, looked up by name prefix."""

    def __init__(self, program, by_name):
        self.program = program
        self.by_name = by_name

    def find(self, prefix):
        for name, b in self.by_name.items():
            if name.startswith(prefix):
                return b
        raise FigureMissing(f"{self.program}: no benchmark {prefix}...")

    def seconds(self, prefix):
        """The benchmark's real time per iteration, in seconds whatever its time unit."""
        b = self.find(prefix)
        return b["real_time"] * TIME_UNITS[b.get("time_unit", "ns")]


# ---------------------------------------------------------------------------------------------
# Figures and targets


@dataclass
class Target:
    of: str  # "ratio", "value", or the key of one of the figure's extras
    op: str  # "<=" or ">="
    bound: float

    def holds(self, x):
        return x <= self.bound if self.op == "<=" else x >= self.bound

    def text(self, subject):
        """Names the quantity as `subject`'s table heads its column."""
        heads = {"ratio": subject.ratio, "value": subject.unit,
                 **{k: h for k, h, _ in subject.extras}}
        of = heads.get(self.of, self.of)
        return f"{of} {self.op} {self.bound:g}"


@dataclass
class Figure:
    subject: str
    name: str
    value: float
    baseline: float = None
    ratio: float = None
    target: Target = None
    extra: dict = field(default_factory=dict)

    def verdict(self):
        if self.target is None:
            return None
        x = {"ratio": self.ratio, "value": self.value}.get(self.target.of,
                                                           self.extra.get(self.target.of))
        return "met" if x is not None and self.target.holds(x) else "missed"


def ratio(a, b):
    return a / b if b else None


@dataclass
class Subject:
    """How one subject's figures are printed: every row of its table in the same units."""
    title: str
    unit: str
    baseline: str  # what the baseline is
    ratio: str  # what the ratio divides
    extras: tuple = ()  # (key, column header, format)
    value_format: str = "{:.2f}"


SUBJECTS = {
    "call": Subject("one set-and-get round trip, in one process", "us", "in place",
                    "call / in place", (("MiB/s", "MiB/s", "{:.0f}"),), "{:.3f}"),
    "overhead": Subject("library call beside a raw transaction of the same bytes, side by side",
                        "us", "raw", "lib / raw",
                        (("allocs", "allocs/call", "{:.1f}"),
                         ("raw_allocs", "raw allocs/call", "{:.1f}"))),
    "round trip": Subject("smallest two-way call between two processes, by placement, side by "
                          "side with a socket ping-pong", "us", "socket ping-pong",
                          "call / socket", (("allocs", "allocs/call", "{:.1f}"),)),
    "allocations": Subject("heap allocations per smallest two-way call between two processes",
                           "allocs/call", "", "", value_format="{:.1f}"),
    "bulk": Subject("large blobs, getCombinedOverrides", "MiB/s", "memcpy", "of memcpy",
                    (("copies", "copies", "{:.0f}"), ("faults", "faults/call", "{:.0f}")),
                    "{:.0f}"),
    "descriptors": Subject("onData between two processes", "calls/s", "SCM_RIGHTS", "of raw",
                           value_format="{:.0f}"),
    "threads": Subject("client threads, one process", "calls/s", "1 thread", "rate x",
                       (("latency_us", "latency us", "{:.1f}"),
                        ("latency_x", "latency x", "{:.2f}")), "{:.0f}"),
    "one connection": Subject("8 client threads of one process beside 1, side by side",
                              "calls/s", "1 thread", "rate x", value_format="{:.0f}"),
    "processes": Subject("client processes", "calls/s", "1 process", "rate x",
                         (("latency_us", "latency us", "{:.1f}"),
                          ("latency_x", "latency x", "{:.2f}")), "{:.0f}"),
    "memory": Subject("the service's resident memory", "MiB", "idle", "of idle",
                      value_format="{:.1f}"),
}


# ---------------------------------------------------------------------------------------------
# The programs, and the figures each run gives


@dataclass
class Run:
    key: str  # names the run (and its file under --save/--load)
    program: str
    arguments: tuple = ()
    environment: dict = None
    repetitions: object = None  # repetitions -> repetitions for this run; None: as asked


# The faults left in the plain bulk run are the caller's and the implementation's own vectors,
# which glibc hands back to the system between calls (blocks beyond its mmap threshold, or a
# heap top beyond its trim threshold). The same run with an allocator told to keep them shows
# what the platform's part costs on its own.
KEEP_PAGES = {"GLIBC_TUNABLES": "glibc.malloc.trim_threshold=1073741824:"
                                "glibc.malloc.mmap_threshold=33554432"}

RUNS = (
    Run("call_bench", "call_bench"),
    Run("overhead_bench", "overhead_bench"),
    Run("xproc_bench", "xproc_bench"),
    Run("bulk_bench", "bulk_bench"),
    Run("bulk_bench_keep_pages", "bulk_bench", ("--benchmark_filter=MiB:16",), KEEP_PAGES),
    Run("fd_bench", "fd_bench"),
    Run("scale_bench", "scale_bench"),
    Run("memory_bench", "memory_bench", repetitions=lambda r: max(1, r // 2)),
)

BLOB_SIZES = (0, 1, 16, 256, 4096, 65536)
BULK_MIB = (1, 16, 64)
COUNTS = (1, 2, 4, 8)


def callFigures(r):
    out = []
    for size in BLOB_SIZES:
        direct = r.seconds(f"BM_DirectCall/{size}")
        for road, bench in (("local proxy", "BM_LocalProxyCall"),
                            ("loopback", "BM_LoopbackProxyCall")):
            t = r.seconds(f"{bench}/{size}")
            out.append(Figure("call", f"{size} B, {road}", t * 1e6, direct * 1e6, ratio(t, direct),
                              extra={"bytes": size, "road": road,
                                     "MiB/s": 2 * size / t / MIB if size else None}))
    return out


# Overhead bounds by road: on the loopback the library's own work is all there is beside the
# platform's; between two processes the socket's wake-ups come on top of both.
OVERHEAD_SHAPES = ("OneWay", "Absent", "Bool", "Blob4K", "OnData")
OVERHEAD_ROADS = ((0, "loopback", 1.05), (1, "2 procs", 1.10))


def overheadFigures(r):
    out = []
    for road, name, bound in OVERHEAD_ROADS:
        for shape in OVERHEAD_SHAPES:
            lib, raw, x, allocs = sideBySide(r, f"BM_{shape}/xproc:{road}/")
            out.append(Figure("overhead", f"{shape} {name}", lib * 1e6, raw * 1e6, x,
                              Target("ratio", "<=", bound), allocs))
    return out


# Placements of the two processes, by xproc_bench's argument; only one CPU (the software cost
# alone) is held to a tight bound: a wake-up of another CPU costs a virtual machine more than
# the whole call.
PLACEMENTS = ((0, "one CPU", 1.10), (1, "two CPUs", 1.2), (2, "scheduler", None))


def sideBySide(r, prefix):
    """measured, baseline (seconds per call), their ratio from a side-by-side benchmark, and
    each side's allocations per call (None where the build counts none)."""
    b = r.find(prefix)
    try:
        times = b["measured_us"] * 1e-6, b["baseline_us"] * 1e-6, b["ratio"]
    except KeyError as e:
        raise FigureMissing(f"{r.program}: {prefix}... has no counter {e}")
    return (*times, {"allocs": b.get("measured_allocs"), "raw_allocs": b.get("baseline_allocs")})


def roundTripFigures(r):
    out = []
    for arg, name, bound in PLACEMENTS:
        call, ping, x, allocs = sideBySide(r, f"BM_SmallestCallBesidePingPong/placement:{arg}/")
        out.append(Figure("round trip", f"smallest call, {name}", call * 1e6, ping * 1e6, x,
                          Target("ratio", "<=", bound) if bound else None,
                          {"placement": name, "allocs": allocs["allocs"]}))
    return out


def allocationFigures(r):
    b = r.find("BM_SmallestCall/")
    if "allocs_per_call" not in b:
        raise FigureMissing(f"{r.program}: no allocation count (a sanitizer's build?)")
    out = [Figure("allocations", "calling process", b["allocs_per_call"],
                  target=Target("value", "<=", 4))]
    if "server_allocs_per_call" in b:
        out.append(Figure("allocations", "serving process", b["server_allocs_per_call"]))
    return out


# The 16 MiB figures are held to a share of memcpy's rate, by road.
BULK_TARGETS = {0: 0.4, 1: 0.33}
ROADS = {0: "1 proc", 1: "2 procs"}
# Copies of the payload outside the implementation's and the caller's vectors, by road: into
# the reply parcel. Between two processes that parcel lies in memory the caller maps too, so
# no copy goes into the socket or out of it.
BULK_COPIES = {0: 1, 1: 1}


def bulkFigures(r, sizes=BULK_MIB, keep_pages=False):
    out = []
    for mib in sizes:
        memcpy = r.seconds(f"BM_Memcpy/MiB:{mib}/")
        for road, name in ROADS.items():
            prefix = f"BM_Bulk/MiB:{mib}/xproc:{road}/"
            b = r.find(prefix)
            t = r.seconds(prefix)
            target = Target("ratio", ">=", BULK_TARGETS[road]) if mib == 16 else None
            out.append(Figure(
                "bulk", f"{mib} MiB {name}" + (", malloc keeps pages" if keep_pages else ""),
                mib / t, mib / memcpy, ratio(memcpy, t), target,
                {"MiB": mib, "road": name, "keep_pages": keep_pages, "copies": BULK_COPIES[road],
                 "faults": b.get("faults", 0) + b.get("server_faults", 0)}))
    return out


def descriptorFigures(r):
    on_data = r.find("BM_OnData")["items_per_second"]
    rights = r.find("BM_RawRights")["items_per_second"]
    return [Figure("descriptors", "onData, 2 procs", on_data, rights, ratio(on_data, rights),
                   Target("ratio", ">=", 0.6))]


def scaleFigures(r, cores):
    """Calls per second should grow up to the cores there are; latency at 8 stays within x3."""
    out = []
    for subject, unit, lookup in (
            ("threads", ("thread", "threads"),
             lambda n: (r.find(f"BM_Threads/real_time/threads:{n}")["items_per_second"],
                        r.seconds(f"BM_Threads/real_time/threads:{n}") * 1e6)),
            ("processes", ("process", "processes"),
             lambda n: (r.find(f"BM_Processes/{n}/")["calls_per_second"],
                        r.find(f"BM_Processes/{n}/")["latency_us"]))):
        base_rate, base_latency = lookup(1)
        for n in COUNTS:
            rate, latency = lookup(n)
            if n == 1:
                target = None  # the baseline itself
            elif n == COUNTS[-1]:
                target = Target("latency_x", "<=", 3)
            elif subject == "processes" or n <= cores:
                target = Target("ratio", ">=", 1)
            else:
                target = None
            out.append(Figure(subject, f"{n} {unit[n > 1]}", rate, base_rate,
                              ratio(rate, base_rate), target,
                              {"count": n, "latency_us": latency,
                               "latency_x": ratio(latency, base_latency)}))
    # Threads of one process share one connection: eight of them should get five times the
    # calls through that one does, measured side by side in alternating batches.
    b = r.find("BM_EightThreadsBesideOne/")
    try:
        eight, one, x = b["eight_per_second"], b["one_per_second"], b["ratio"]
    except KeyError as e:
        raise FigureMissing(f"{r.program}: BM_EightThreadsBesideOne has no counter {e}")
    out.append(Figure("one connection", "8 threads beside 1", eight, one, x,
                      Target("ratio", ">=", 5)))
    return out


def memoryFigures(r):
    m = r.find("BM_ServiceMemory")
    idle = m["idle_MiB"]
    return [
        Figure("memory", "service idle", idle),
        Figure("memory", "100 clients", m["clients100_MiB"], idle,
               ratio(m["clients100_MiB"], idle)),
        Figure("memory", "after 64 MiB calls", m["after_bulk_MiB"], idle,
               ratio(m["after_bulk_MiB"], idle)),
        Figure("memory", "1.5 s later", m["settled_MiB"], idle, m["settled_over_idle"],
               Target("ratio", "<=", 1.10)),
    ]


def figures(results, cores):
    """Every figure that the runs in `results` (key -> Results) give, and a note for each
    group that could not be made."""
    groups = (
        ("call_bench", callFigures),
        ("overhead_bench", overheadFigures),
        ("xproc_bench", roundTripFigures),
        ("xproc_bench", allocationFigures),
        ("bulk_bench", bulkFigures),
        ("bulk_bench_keep_pages", lambda r: bulkFigures(r, (16,), keep_pages=True)),
        ("fd_bench", descriptorFigures),
        ("scale_bench", lambda r: scaleFigures(r, cores)),
        ("memory_bench", memoryFigures),
    )
    out, missing = [], []
    for key, make in groups:
        if key not in results:
            note = f"{key}: no output (the program failed)"
            if note not in missing:  # one note for a program that gives several groups
                missing.append(note)
            continue
        try:
            out.extend(make(results[key]))
        except (FigureMissing, KeyError) as e:
            missing.append(str(e) if isinstance(e, FigureMissing) else f"{key}: no field {e}")
    return out, missing


# ---------------------------------------------------------------------------------------------
# Running the programs


def runProgram(build, run, repetitions):
    """The program's Google Benchmark output, as a parsed document."""
    path = os.path.join(build, "bench", run.program)
    if not os.access(path, os.X_OK):
        raise ProgramFailed(f"{path}: not built (configure with Google Benchmark installed)")
    # Repetitions interleaved in random order, so that a burst of load on a shared machine
    # falls on a figure and its baseline alike.
    command = [path, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
               "--benchmark_enable_random_interleaving=true", *run.arguments]
    env = None if run.environment is None else {**os.environ, **run.environment}
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or [""]
        raise ProgramFailed(f"{run.program}: exit code {done.returncode} {last[0]}".rstrip())
    try:
        return json.loads(done.stdout)
    except json.JSONDecodeError as e:
        raise ProgramFailed(f"{run.program}: output is not JSON ({e})")


def collect(args, log):
    """Runs (or loads) every program: key -> Results, and one record per run."""
    results, records = {}, []
    for i, run in enumerate(RUNS, 1):
        reps = run.repetitions(args.repetitions) if run.repetitions else args.repetitions
        label = run.program + (f" ({run.key})" if run.key != run.program else "")
        record = {"run": run.key, "program": run.program, "arguments": list(run.arguments),
                  "environment": run.environment or {}, "repetitions": reps,
                  "seconds": None, "error": None}
        records.append(record)
        started = time.monotonic()
        try:
            if args.load:
                path = os.path.join(args.load, run.key + ".json")
                log(f"[{i}/{len(RUNS)}] {label}: reading {path}")
                try:
                    with open(path) as f:
                        document = json.load(f)
                except (OSError, json.JSONDecodeError) as e:
                    raise ProgramFailed(f"{path}: {e}")
            else:
                log(f"[{i}/{len(RUNS)}] {label}: running, {reps} repetitions ...")
                document = runProgram(args.build, run, reps)
                if args.save:
                    os.makedirs(args.save, exist_ok=True)
                    with open(os.path.join(args.save, run.key + ".json"), "w") as f:
                        json.dump(document, f, indent=1)
            results[run.key] = Results(run.program, medians(document, run.program))
            if args.load:
                # What the saved run did, not what this command line would do.
                record["repetitions"] = next(
                    (b.get("repetitions") for b in document.get("benchmarks", [])), None)
                continue
        except ProgramFailed as e:
            record["error"] = str(e)
            log(f"[{i}/{len(RUNS)}] {label}: FAILED: {e}")
            continue
        record["seconds"] = round(time.monotonic() - started, 1)
        log(f"[{i}/{len(RUNS)}] {label}: done in {record['seconds']:.0f} s")
    return results, records


# ---------------------------------------------------------------------------------------------
# Output


def summaryLine(figs, missing):
    held = [f for f in figs if f.target is not None]
    missed = sum(1 for f in held if f.verdict() == "missed")
    line = f"{missed} of {len(held)} targets missed"
    if missing:
        line += f"; {len(missing)} group{'s' if len(missing) > 1 else ''} of figures missing"
    return line


def cell(fmt, x):
    if x is None or (isinstance(x, float) and not math.isfinite(x)):
        return ""
    return fmt.format(x) if isinstance(x, (int, float)) and not isinstance(x, bool) else str(x)


def tables(figs):
    """One table per subject, in the order the subjects first appear."""
    lines = []
    for key in dict.fromkeys(f.subject for f in figs):
        s = SUBJECTS[key]
        rows = [f for f in figs if f.subject == key]
        header = ["figure", f"measured {s.unit}", f"{s.baseline} {s.unit}", s.ratio,
                  *(h for _, h, _ in s.extras), "target", "verdict"]
        body = [[f.name, cell(s.value_format, f.value), cell(s.value_format, f.baseline),
                 cell("{:.3f}" if key == "bulk" else "{:.2f}", f.ratio),
                 *(cell(fmt, f.extra.get(k)) for k, _, fmt in s.extras),
                 f.target.text(s) if f.target else "",
                 {"met": "met", "missed": "MISSED", None: ""}[f.verdict()]] for f in rows]
        if not s.baseline:  # a count held to a bound of its own: no baseline, no ratio
            header, body = header[:2] + header[4:], [r[:2] + r[4:] for r in body]
        widths = [max(len(r[i]) for r in body + [header]) for i in range(len(header))]
        show = lambda r: " | ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
        lines += ["", f"{key}: {s.title}", show(header), "-+-".join("-" * w for w in widths)]
        lines += [show(r) for r in body]
    return lines[1:]


def finite(x):
    return None if isinstance(x, float) and not math.isfinite(x) else x


def document(figs, missing, records, repetitions):
    def one(f):
        s = SUBJECTS[f.subject]
        return {
            "subject": f.subject, "figure": f.name, "value": finite(f.value), "unit": s.unit,
            "baseline": None if f.baseline is None else
            {"name": s.baseline, "value": finite(f.baseline), "unit": s.unit},
            "ratio": finite(f.ratio), "ratio_of": s.ratio,
            "target": None if f.target is None else
            {"of": f.target.of, "op": f.target.op, "bound": f.target.bound,
             "text": f.target.text(s)},
            "verdict": f.verdict(),
            "extra": {k: finite(v) for k, v in f.extra.items()},
        }
    held = [f for f in figs if f.target is not None]
    return {
        "repetitions": repetitions,
        "programs": records,
        "figures": [one(f) for f in figs],
        "missing": missing,
        "summary": {"targets": len(held),
                    "missed": sum(1 for f in held if f.verdict() == "missed"),
                    "line": summaryLine(figs, missing)},
    }


def usableCpus():
    """The CPUs this process may run on (taskset decides), which the programs inherit."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build folder (default build)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="print one JSON document")
    parser.add_argument("--check", action="store_true",
                        help=f"exit {EXIT_MISSED} when a target is missed")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--save", metavar="DIR", help="keep each program's output in DIR")
    group.add_argument("--load", metavar="DIR", help="read a --save DIR instead of running")
    parser.add_argument("--plot", metavar="DIR", help="draw the figures into DIR as SVG")
    args = parser.parse_args(argv)
    if args.repetitions < 1:
        parser.error("--repetitions must be at least 1")

    log = lambda line: print(line, file=sys.stderr, flush=True)
    results, records = collect(args, log)
    figs, missing = figures(results, usableCpus())
    for note in missing:
        log(f"missing: {note}")

    if args.json:
        json.dump(document(figs, missing, records, args.repetitions), sys.stdout, indent=1,
                  allow_nan=False)
        print()
        log(summaryLine(figs, missing))
    else:
        for line in tables(figs):
            print(line)
        print()
        print(summaryLine(figs, missing))

    if args.plot:
        sys.dont_write_bytecode = True  # no __pycache__ in the source tree
        import plots  # beside this file; it imports matplotlib only when asked
        plots.draw(figs, args.plot, log)

    if any(r["error"] for r in records) or missing:
        return EXIT_INCOMPLETE
    if args.check and any(f.verdict() == "missed" for f in figs):
        return EXIT_MISSED
    return 0


if __name__ == "__main__":
    sys.exit(main())
