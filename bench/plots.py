"""Draws run.py's figures as SVG: the scaling figures (calls per second and latency against
client threads and processes) and the bulk figures (MiB/s against blob size, beside memcpy).

matplotlib is optional: without it draw() says so and draws nothing, so a run's tables and
JSON never depend on it.
"""
import os

MISSING_NOTE = ("no plots: matplotlib is missing (on Debian: apt-get install python3-matplotlib, "
                "then run with Debian's python3)")


def draw(figs, directory, log):
    """Writes scaling.svg and bulk.svg into `directory` (made if missing), for the figures
    that the run has; logs each file written."""
    try:
        import matplotlib
        matplotlib.use("svg")  # no display needed
        import matplotlib.pyplot as plt
    except ImportError:
        log(MISSING_NOTE)
        return []
    os.makedirs(directory, exist_ok=True)
    written = []
    for name, make in (("scaling.svg", scaling), ("bulk.svg", bulk)):
        figure = make(plt, figs)
        if figure is None:
            log(f"no {name}: the run has none of its figures")
            continue
        path = os.path.join(directory, name)
        # No date in the file, so that two drawings of the same run are the same bytes.
        figure.savefig(path, metadata={"Date": None})
        plt.close(figure)
        log(f"drew {path}")
        written.append(path)
    return written


def scaling(plt, figs):
    series = {s: sorted((f for f in figs if f.subject == s), key=lambda f: f.extra["count"])
              for s in ("threads", "processes")}
    if not any(series.values()):
        return None
    figure, (rate, latency) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained")
    for subject, rows in series.items():
        if not rows:
            continue
        counts = [f.extra["count"] for f in rows]
        label = f"client {subject}"
        rate.plot(counts, [f.value for f in rows], marker="o", label=label)
        latency.plot(counts, [f.extra["latency_us"] for f in rows], marker="o", label=label)
    for axes, title, unit in ((rate, "calls per second", "calls/s"),
                              (latency, "latency per call", "us")):
        axes.set_xscale("log", base=2)
        ticks = sorted({f.extra["count"] for rows in series.values() for f in rows})
        axes.set_xticks(ticks, [str(t) for t in ticks])
        axes.set_xlabel("clients")
        axes.set_ylabel(unit)
        axes.set_ylim(bottom=0)
        axes.set_title(title)
        axes.grid(True, alpha=0.3)
        axes.legend()
    return figure


def bulk(plt, figs):
    rows = [f for f in figs if f.subject == "bulk" and not f.extra.get("keep_pages")]
    if not rows:
        return None
    figure, axes = plt.subplots(figsize=(6, 4), layout="constrained")
    for road in dict.fromkeys(f.extra["road"] for f in rows):
        mine = sorted((f for f in rows if f.extra["road"] == road), key=lambda f: f.extra["MiB"])
        axes.plot([f.extra["MiB"] for f in mine], [f.value for f in mine], marker="o",
                  label=f"getCombinedOverrides, {road}")
    # memcpy is the same baseline for both roads at one size.
    memcpy = sorted({f.extra["MiB"]: f.baseline for f in rows}.items())
    axes.plot([m for m, _ in memcpy], [v for _, v in memcpy], marker="s", linestyle="--",
              color="gray", label="memcpy")
    axes.set_xscale("log", base=2)
    axes.set_xticks([m for m, _ in memcpy], [f"{m} MiB" for m, _ in memcpy])
    axes.set_xlabel("blob size")
    axes.set_ylabel("MiB/s")
    axes.set_ylim(bottom=0)
    axes.set_title("large blobs beside memcpy")
    axes.grid(True, alpha=0.3)
    axes.legend()
    return figure
