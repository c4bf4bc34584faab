#!/usr/bin/env python3
"""Tests run.py's reading, tables, JSON and exit codes over canned Google Benchmark output, so
that no benchmark has to run: a full saved run is written to a temporary folder and read back
with --load."""
import contextlib
import importlib.util
import io
import json
import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import plots  # noqa: E402
import run  # noqa: E402


def benchmark(name, repetitions=3, time_unit="ns", **fields):
    """One benchmark as Google Benchmark writes it with repetitions: each repetition, then the
    aggregates. The repetitions lie around the median (x0.5, x1, x3) and the mean differs
    from it, so a reader that took anything but the median would get other figures."""
    out = []
    scaled = lambda k: {key: v * k for key, v in fields.items()}
    for i, k in enumerate((1.0,) if repetitions == 1 else (0.5, 3.0, 1.0)[:repetitions]):
        out.append({"name": name, "run_name": name, "run_type": "iteration",
                    "repetitions": repetitions, "repetition_index": i, "time_unit": time_unit,
                    **scaled(k)})
    if repetitions > 1:
        for aggregate, k in (("mean", 1.5), ("median", 1.0), ("stddev", 0.2)):
            out.append({"name": f"{name}_{aggregate}", "run_name": name,
                        "run_type": "aggregate", "aggregate_name": aggregate,
                        "repetitions": repetitions, "time_unit": time_unit, **scaled(k)})
    return out


def program(*benchmarks):
    return {"context": {"executable": "canned"}, "benchmarks": [b for bs in benchmarks for b in bs]}


# Medians chosen so that each target's verdict is known: marked MISSED where it is missed,
# unless every target is to be met.
def cannedRun(all_met=False):
    call = [benchmark(f"BM_{b}/{size}", real_time=t)
            for size in run.BLOB_SIZES
            for b, t in (("DirectCall", 100), ("BlobCopies", 50), ("LocalProxyCall", 300),
                         ("LoopbackProxyCall", 500))]
    overhead = []
    for road in (0, 1):
        for shape in run.OVERHEAD_SHAPES:
            missed = (shape, road) == ("Blob4K", 1) and not all_met
            # MISSED: 1.2 > 1.1. Met: 1.04 on the loopback (<= 1.05), 1.08 between processes.
            lib = 1.2 if missed else (1.04, 1.08)[road]
            overhead.append(benchmark(f"BM_{shape}/xproc:{road}/real_time", real_time=999,
                                      measured_us=lib, baseline_us=1.0, ratio=lib,
                                      measured_allocs=11, baseline_allocs=10))
    # Side by side: the ratio is the program's own counter (the median of pairs of batches),
    # not measured / baseline, so a reader that divided would get other figures. One CPU:
    # MISSED, 1.25 > 1.10. The time unit (us) is no part of these figures.
    xproc = [benchmark(f"BM_SmallestCallBesidePingPong/placement:{arg}/real_time", time_unit="us",
                       real_time=999, measured_us=m, baseline_us=b, ratio=x)
             for arg, m, b, x in ((0, 12, 10, 1.05 if all_met else 1.25), (1, 55, 50, 1.1),
                                  (2, 60, 50, 1.3))]
    # MISSED: 9 allocations in the calling process > 4.
    xproc.append(benchmark("BM_SmallestCall/real_time", real_time=50000,
                           allocs_per_call=3 if all_met else 9, server_allocs_per_call=7))

    def bulk(sizes, one_proc_share):
        out = []
        for mib in sizes:
            memcpy = mib * 1e6  # 1 ms per MiB: 1000 MiB/s
            out.append(benchmark(f"BM_Memcpy/MiB:{mib}/real_time", real_time=memcpy))
            out.append(benchmark(f"BM_Bulk/MiB:{mib}/xproc:0/real_time",
                                 real_time=memcpy / one_proc_share, faults=8, server_faults=0))
            out.append(benchmark(f"BM_Bulk/MiB:{mib}/xproc:1/real_time",
                                 real_time=memcpy / 0.5, faults=2, server_faults=3))
        return out

    fd = [benchmark("BM_OnData/real_time", real_time=1, items_per_second=700),
          benchmark("BM_RawRights/real_time", real_time=1, items_per_second=1000)]
    scale = []
    for n in run.COUNTS:
        # Threads: at 8 the latency grows x4 (MISSED: one target, latency x <= 3).
        rate = {1: 1000, 2: 1800, 4: 3000, 8: 900}[n]
        latency_ns = {1: 1000, 2: 1500, 4: 2000, 8: 2000 if all_met else 4000}[n]
        scale.append(benchmark(f"BM_Threads/real_time/threads:{n}", real_time=latency_ns,
                               items_per_second=rate))
        scale.append(benchmark(f"BM_Processes/{n}/iterations:1/real_time", repetitions=1,
                               real_time=5e8, calls_per_second=1000 * n, latency_us=20 + n))
    # MISSED: 2.5 < 5.
    scale.append(benchmark("BM_EightThreadsBesideOne/real_time", real_time=1e6,
                           eight_per_second=3000, one_per_second=1000,
                           ratio=5.5 if all_met else 2.5))
    memory = [benchmark("BM_ServiceMemory/iterations:1/real_time", repetitions=2, real_time=1,
                        idle_MiB=2.0, clients100_MiB=8.0, after_bulk_MiB=66.0, settled_MiB=2.1,
                        settled_over_idle=1.05)]
    return {
        "call_bench": program(*call),
        "overhead_bench": program(*overhead),
        "xproc_bench": program(*xproc),
        # 1 proc at 0.25 of memcpy: the 16 MiB target (0.4) MISSED; 2 procs at 0.5 meets 0.33.
        "bulk_bench": program(*bulk(run.BULK_MIB, 0.5 if all_met else 0.25)),
        "bulk_bench_keep_pages": program(*bulk((16,), 0.5)),
        "fd_bench": program(*fd),
        "scale_bench": program(*scale),
        "memory_bench": program(*memory),
    }


class SavedRunTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.save(cannedRun())
        # Which thread counts are held to a rate depends on the CPUs there are; the canned run
        # is read as if from a machine with eight, whatever this one has.
        cpus = mock.patch.object(run, "usableCpus", return_value=8)
        cpus.start()
        self.addCleanup(cpus.stop)

    def save(self, documents):
        for key, document in documents.items():
            with open(os.path.join(self.dir.name, key + ".json"), "w") as f:
                json.dump(document, f)

    def main(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            rc = run.main(["--load", self.dir.name, *args])
        return rc, out.getvalue(), err.getvalue()

    def document(self, *args):
        rc, out, err = self.main("--json", *args)
        return rc, json.loads(out), err

    def figure(self, doc, subject, name):
        [f] = [f for f in doc["figures"] if f["subject"] == subject and f["figure"] == name]
        return f

    def test_every_program_gives_its_figures_from_the_medians(self):
        rc, doc, err = self.document()
        self.assertEqual(rc, 0)
        self.assertEqual([p["run"] for p in doc["programs"]], [r.key for r in run.RUNS])
        self.assertIn("call_bench", [p["program"] for p in doc["programs"]])
        self.assertEqual(doc["missing"], [])
        cases = [
            # subject, figure, value, unit, baseline, ratio, verdict
            ("call", "4096 B, loopback", 0.5, "us", 0.1, 5.0, None),
            ("overhead", "Bool loopback", 1.04, "us", 1.0, 1.04, "met"),
            ("overhead", "OnData loopback", 1.04, "us", 1.0, 1.04, "met"),
            ("overhead", "OnData 2 procs", 1.08, "us", 1.0, 1.08, "met"),
            ("overhead", "Blob4K 2 procs", 1.2, "us", 1.0, 1.2, "missed"),
            ("round trip", "smallest call, one CPU", 12.0, "us", 10.0, 1.25, "missed"),
            ("round trip", "smallest call, two CPUs", 55.0, "us", 50.0, 1.1, "met"),
            ("round trip", "smallest call, scheduler", 60.0, "us", 50.0, 1.3, None),
            ("bulk", "16 MiB 1 proc", 250.0, "MiB/s", 1000.0, 0.25, "missed"),
            ("bulk", "16 MiB 2 procs", 500.0, "MiB/s", 1000.0, 0.5, "met"),
            ("bulk", "64 MiB 2 procs", 500.0, "MiB/s", 1000.0, 0.5, None),
            ("bulk", "16 MiB 1 proc, malloc keeps pages", 500.0, "MiB/s", 1000.0, 0.5, "met"),
            ("descriptors", "onData, 2 procs", 700.0, "calls/s", 1000.0, 0.7, "met"),
            ("threads", "4 threads", 3000.0, "calls/s", 1000.0, 3.0, "met"),
            ("threads", "2 threads", 1800.0, "calls/s", 1000.0, 1.8, "met"),
            ("threads", "8 threads", 900.0, "calls/s", 1000.0, 0.9, "missed"),
            ("one connection", "8 threads beside 1", 3000.0, "calls/s", 1000.0, 2.5, "missed"),
            ("processes", "8 processes", 8000.0, "calls/s", 1000.0, 8.0, "met"),
            ("memory", "1.5 s later", 2.1, "MiB", 2.0, 1.05, "met"),
        ]
        for subject, name, value, unit, baseline, ratio, verdict in cases:
            with self.subTest(figure=name):
                f = self.figure(doc, subject, name)
                self.assertAlmostEqual(f["value"], value)
                self.assertEqual(f["unit"], unit)
                self.assertEqual(f["baseline"]["unit"], unit)
                self.assertAlmostEqual(f["baseline"]["value"], baseline)
                self.assertAlmostEqual(f["ratio"], ratio)
                self.assertEqual(f["verdict"], verdict)
                self.assertEqual(f["target"] is None, verdict is None)

    def test_allocations_are_counts_held_to_a_bound_of_their_own(self):
        _, doc, _ = self.document()
        f = self.figure(doc, "allocations", "calling process")
        self.assertAlmostEqual(f["value"], 9)
        self.assertIsNone(f["baseline"])
        self.assertEqual((f["target"]["of"], f["target"]["text"]), ("value", "allocs/call <= 4"))
        self.assertEqual(f["verdict"], "missed")
        server = self.figure(doc, "allocations", "serving process")
        self.assertAlmostEqual(server["value"], 7)
        self.assertIsNone(server["target"])

    def test_a_build_without_the_allocation_count_keeps_the_round_trips(self):
        canned = cannedRun()["xproc_bench"]
        for b in canned["benchmarks"]:
            b.pop("allocs_per_call", None)
            b.pop("server_allocs_per_call", None)
        self.save({"xproc_bench": canned})
        rc, doc, _ = self.document()
        self.assertEqual(rc, run.EXIT_INCOMPLETE)
        self.assertEqual(len(doc["missing"]), 1)
        self.assertIn("allocation count", doc["missing"][0])
        self.assertNotIn("allocations", {f["subject"] for f in doc["figures"]})
        self.figure(doc, "round trip", "smallest call, one CPU")

    def test_extras_carry_faults_latency_and_their_targets(self):
        _, doc, _ = self.document()
        f = self.figure(doc, "bulk", "16 MiB 2 procs")
        self.assertEqual(f["extra"]["faults"], 5)  # the caller's and the server's
        f = self.figure(doc, "threads", "8 threads")
        self.assertEqual(f["target"]["of"], "latency_x")
        self.assertAlmostEqual(f["extra"]["latency_x"], 4.0)
        self.assertEqual(f["target"]["text"], "latency x <= 3")
        self.assertIsNone(self.figure(doc, "threads", "1 thread")["target"])
        # The loopback is held tighter than two processes.
        for name, bound in (("OnData loopback", 1.05), ("OnData 2 procs", 1.10),
                            ("smallest call, one CPU", 1.10)):
            with self.subTest(figure=name):
                [f] = [f for f in doc["figures"] if f["figure"] == name]
                self.assertEqual(f["target"]["bound"], bound)

    def test_summary_counts_the_missed_targets_and_only_check_turns_them_into_an_exit_code(self):
        rc, doc, err = self.document()
        # Missed: Blob4K 2 procs, smallest call on one CPU, its allocations, 16 MiB 1 proc,
        # 8 threads' latency, 8 threads beside 1.
        self.assertEqual(doc["summary"]["missed"], 6)
        targets = sum(1 for f in doc["figures"] if f["target"])
        self.assertEqual(doc["summary"]["targets"], targets)
        self.assertEqual(doc["summary"]["line"], f"6 of {targets} targets missed")
        self.assertIn(doc["summary"]["line"], err)
        self.assertEqual(rc, 0)
        self.assertEqual(self.main("--check")[0], run.EXIT_MISSED)

    def test_check_passes_when_every_target_is_met(self):
        self.save(cannedRun(all_met=True))
        rc, doc, _ = self.document("--check")
        self.assertEqual(doc["summary"]["missed"], 0, [f["figure"] for f in doc["figures"]
                                                       if f["verdict"] == "missed"])
        self.assertEqual(rc, 0)

    def test_tables_keep_one_unit_per_column_and_end_with_the_summary(self):
        rc, out, _ = self.main()
        lines = out.strip().splitlines()
        self.assertRegex(lines[-1], r"^6 of \d+ targets missed$")
        for subject, s in run.SUBJECTS.items():
            with self.subTest(subject=subject):
                i = lines.index(f"{subject}: {s.title}")
                header = [c.strip() for c in lines[i + 1].split("|")]
                self.assertEqual(header[1], f"measured {s.unit}")
                # A count with no baseline has no baseline or ratio column.
                self.assertEqual(header[2], f"{s.baseline} {s.unit}" if s.baseline else "target")
        row = next(line for line in lines if line.startswith("Blob4K 2 procs "))
        self.assertEqual([c.strip() for c in row.split("|")][1:],
                         ["1.20", "1.00", "1.20", "11.0", "10.0", "lib / raw <= 1.1", "MISSED"])

    def test_a_program_that_failed_leaves_its_figures_out_and_the_rest_in(self):
        os.remove(os.path.join(self.dir.name, "fd_bench.json"))
        canned = cannedRun()["xproc_bench"]
        canned["benchmarks"][0]["error_occurred"] = True
        canned["benchmarks"][0]["error_message"] = "peer did not start"
        self.save({"xproc_bench": canned})
        rc, doc, err = self.document("--check")
        self.assertEqual(rc, run.EXIT_INCOMPLETE)
        errors = {p["run"]: p["error"] for p in doc["programs"] if p["error"]}
        self.assertEqual(set(errors), {"fd_bench", "xproc_bench"})
        self.assertIn("peer did not start", errors["xproc_bench"])
        self.assertIn("FAILED", err)
        subjects = {f["subject"] for f in doc["figures"]}
        self.assertNotIn("descriptors", subjects)
        self.assertNotIn("round trip", subjects)
        self.assertNotIn("allocations", subjects)
        self.assertIn("bulk", subjects)
        self.assertIn("2 groups of figures missing", doc["summary"]["line"])

    def test_a_benchmark_missing_from_the_output_is_named(self):
        canned = cannedRun()["scale_bench"]
        canned["benchmarks"] = [b for b in canned["benchmarks"]
                                if not b["name"].startswith("BM_Processes/4/")]
        self.save({"scale_bench": canned})
        rc, doc, _ = self.document()
        self.assertEqual(rc, run.EXIT_INCOMPLETE)
        self.assertEqual(doc["missing"], ["scale_bench: no benchmark BM_Processes/4/..."])


class MediansTest(unittest.TestCase):
    def test_the_median_of_repetitions_else_the_one_run(self):
        doc = program(benchmark("A", real_time=10), benchmark("B", repetitions=1, real_time=7))
        found = run.medians(doc, "p")
        self.assertEqual(found["A"]["real_time"], 10)
        self.assertEqual(found["A"]["aggregate_name"], "median")
        self.assertEqual(found["B"]["real_time"], 7)

    def test_seconds_follow_the_time_unit(self):
        for unit, value in (("ns", 2e9), ("us", 2e6), ("ms", 2e3), ("s", 2)):
            with self.subTest(unit=unit):
                r = run.Results("p", run.medians(program(benchmark("X/1", time_unit=unit,
                                                                   real_time=value)), "p"))
                self.assertAlmostEqual(r.seconds("X/"), 2.0)


class PlotsTest(unittest.TestCase):
    def figures(self):
        with tempfile.TemporaryDirectory() as d:
            for key, document in cannedRun().items():
                with open(os.path.join(d, key + ".json"), "w") as f:
                    json.dump(document, f)
            results, _ = run.collect(mock.Mock(load=d, repetitions=1), lambda _: None)
        return run.figures(results, 8)[0]

    def test_without_matplotlib_draws_nothing_and_says_how_to_get_it(self):
        notes = []
        with tempfile.TemporaryDirectory() as d, mock.patch.dict(sys.modules, {"matplotlib": None}):
            self.assertEqual(plots.draw(self.figures(), d, notes.append), [])
            self.assertEqual(os.listdir(d), [])
        self.assertEqual(notes, [plots.MISSING_NOTE])
        self.assertIn("python3-matplotlib", notes[0])

    @unittest.skipUnless(importlib.util.find_spec("matplotlib"), "no matplotlib")
    def test_draws_the_scaling_and_bulk_figures_as_svg(self):
        with tempfile.TemporaryDirectory() as d:
            written = plots.draw(self.figures(), os.path.join(d, "plots"), lambda _: None)
            self.assertEqual([os.path.basename(p) for p in written], ["scaling.svg", "bulk.svg"])
            for path in written:
                with open(path) as f:
                    svg = f.read()
                self.assertIn("<svg", svg)
            with open(written[1]) as f:
                self.assertIn("memcpy", f.read())


if __name__ == "__main__":
    unittest.main()
