#!/usr/bin/env python3
"""Runs the benchmarks listed by the build and gathers their headline figures.

Each benchmark prints, besides its own output, one line per headline figure:
"BENCH_RESULT " and a JSON object (see bench/bench_result.h), and one
"BENCH_FAILURE " line per requirement of the run that did not hold. This
script runs them one after the other, keeps each one's whole output in a
log, prints one table of the figures and writes them, with the run's date,
commit and failures, as JSON.

  bench_results.py run MANIFEST OUT.json LOGDIR [--compare OLD.json] [NAME...]
  bench_results.py compare OLD.json NEW.json
"""

import argparse
import datetime
import json
import os
import shlex
import subprocess
import sys
import time

PREFIX = "BENCH_RESULT "
FAILURE_PREFIX = "BENCH_FAILURE "
REQUIRED = {"benchmark", "figure", "value", "unit"}
# Generous: the slowest benchmark (room_subscribe_bench) takes about three
# minutes; a hang must not block the run for good.
TIMEOUT_SECONDS = 900


def number(value):
    if value is None:
        return "-"
    magnitude = abs(value)
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    if magnitude >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


def with_unit(value, unit):
    return "-" if value is None else f"{number(value)} {unit}"


def ratio_text(ratio):
    return "-" if ratio is None else f"{ratio:.2f}"


def print_table(header, rows, right_aligned):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]

    def line(row):
        cells = [str(c).rjust(w) if i in right_aligned else str(c).ljust(w)
                 for i, (c, w) in enumerate(zip(row, widths))]
        return "  ".join(cells).rstrip()

    print(line(header))
    print(line(["-" * w for w in widths]))
    for row in rows:
        print(line(row))


def git(root, *args):
    try:
        return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def read_manifest(path):
    benchmarks = []
    with open(path) as manifest:
        for line in manifest:
            line = line.rstrip("\n")
            if not line:
                continue
            name, program, args = (line.split("\t") + ["", ""])[:3]
            benchmarks.append((name, program, shlex.split(args)))
    return benchmarks


def run_one(name, program, args, logdir):
    """Runs one benchmark; returns its records and a failure text or None."""
    log_path = os.path.join(logdir, name + ".log")
    started = time.monotonic()
    failure = None
    try:
        done = subprocess.run([program, *args], capture_output=True, text=True, errors="replace",
                              timeout=TIMEOUT_SECONDS)
        stdout, stderr = done.stdout, done.stderr
        if done.returncode != 0:
            failure = f"exit status {done.returncode}"
    except subprocess.TimeoutExpired as expired:
        stdout = expired.stdout.decode(errors="replace") if expired.stdout else ""
        stderr = expired.stderr.decode(errors="replace") if expired.stderr else ""
        failure = f"timed out after {TIMEOUT_SECONDS} s"
    elapsed = time.monotonic() - started
    with open(log_path, "w") as log:
        log.write(f"$ {shlex.join([program, *args])}\n{stdout}")
        if stderr:
            log.write(f"\n--- standard error ---\n{stderr}")

    records = []
    reported = []
    for line in stdout.splitlines():
        # Anywhere in the line: other output (a terminal colour code, say)
        # may precede it.
        at = line.find(FAILURE_PREFIX)
        if at >= 0:
            try:
                reported.append(str(json.loads(line[at + len(FAILURE_PREFIX):])["failure"]))
            except (json.JSONDecodeError, TypeError, KeyError):
                reported.append(f"malformed failure line: {line}")
            continue
        at = line.find(PREFIX)
        if at < 0:
            continue
        try:
            record = json.loads(line[at + len(PREFIX):])
        except json.JSONDecodeError:
            record = None
        if not isinstance(record, dict) or not REQUIRED <= record.keys():
            failure = failure or f"malformed result line: {line}"
            continue
        records.append(record)
    if not records and failure is None:
        failure = "reported no figure"
    if reported:
        failure = "; ".join(reported + ([failure] if failure else []))
    status = f"FAILED ({failure})" if failure else f"{len(records)} figure{'s' if len(records) != 1 else ''}"
    print(f"bench: {name}: {status}, {elapsed:.1f} s (output: {log_path})", flush=True)
    return records, failure


def print_results(results):
    rows = []
    for r in results:
        reference = r.get("reference")
        rows.append([
            r["benchmark"],
            r["figure"],
            with_unit(r["value"], r["unit"]),
            reference if reference is not None else "(none)",
            with_unit(r.get("reference_value"), r.get("reference_unit")),
            ratio_text(r.get("ratio")),
        ])
    print_table(["benchmark", "figure", "value", "reference (same run)", "ref. value", "ratio"], rows, {2, 4, 5})


def run(arguments):
    benchmarks = read_manifest(arguments.manifest)
    known = {name for name, _, _ in benchmarks}
    unknown = [n for n in arguments.names if n not in known]
    if unknown:
        print(f"bench: unknown benchmark {', '.join(unknown)}; known: {', '.join(sorted(known))}", file=sys.stderr)
        return 2
    if arguments.names:
        benchmarks = [b for b in benchmarks if b[0] in arguments.names]
    # Read first: OLD may be the very file this run overwrites.
    old = load(arguments.compare) if arguments.compare else None
    os.makedirs(arguments.logdir, exist_ok=True)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    results, failed = [], []
    started = time.monotonic()
    for name, program, args in benchmarks:
        records, failure = run_one(name, program, args, arguments.logdir)
        results += records
        if failure:
            failed.append({"benchmark": name, "failure": failure})

    run_record = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "commit": git(root, "rev-parse", "HEAD"),
        # Uncommitted changes to tracked files make the commit only an approximation.
        "dirty": bool(git(root, "status", "--porcelain", "--untracked-files=no")),
        "cores": os.cpu_count(),
        "seconds": round(time.monotonic() - started, 1),
        "results": results,
        "failed": failed,
    }
    with open(arguments.out, "w") as out:
        json.dump(run_record, out, indent=2)
        out.write("\n")

    print()
    print(f"Headline figures, {run_record['date']}, commit {(run_record['commit'] or 'unknown')[:12]}"
          f"{' (with uncommitted changes)' if run_record['dirty'] else ''}, {run_record['cores']} cores; "
          "ratio = value / reference")
    print()
    print_results(results)
    print()
    print(f"bench: {len(results)} figures from {len(benchmarks) - len(failed)} of {len(benchmarks)} benchmarks "
          f"in {run_record['seconds']:.0f} s; written to {arguments.out}")
    for f in failed:
        print(f"bench: {f['benchmark']} FAILED: {f['failure']}", file=sys.stderr)
    if old is not None:
        print()
        compare(arguments.compare, old, arguments.out, run_record)
    return 1 if failed else 0


def load(path):
    with open(path) as f:
        return json.load(f)


def compare(old_path, old, new_path, new):
    key = lambda r: (r["benchmark"], r["figure"])
    old_by_key = {key(r): r for r in old["results"]}
    new_keys = {key(r) for r in new["results"]}
    rows = []
    for r in new["results"]:
        o = old_by_key.get(key(r), {})
        rows.append([r["benchmark"], r["figure"], with_unit(o.get("value"), o.get("unit")),
                     with_unit(r["value"], r["unit"]), ratio_text(o.get("ratio")), ratio_text(r.get("ratio"))])
    for r in old["results"]:
        if key(r) not in new_keys:
            rows.append([r["benchmark"], r["figure"], with_unit(r["value"], r["unit"]), "-",
                         ratio_text(r.get("ratio")), "-"])
    print(f"Compared: old {old_path} ({old.get('date')}, {(old.get('commit') or 'unknown')[:12]}) "
          f"with new {new_path} ({new.get('date')}, {(new.get('commit') or 'unknown')[:12]})")
    print("Values move with the machine's load; ratios to the same run's reference are what compares.")
    print()
    print_table(["benchmark", "figure", "old value", "new value", "old ratio", "new ratio"], rows, {2, 3, 4, 5})
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    run_parser = commands.add_parser("run")
    run_parser.add_argument("manifest")
    run_parser.add_argument("out")
    run_parser.add_argument("logdir")
    run_parser.add_argument("--compare", metavar="OLD.json")
    run_parser.add_argument("names", nargs="*")
    compare_parser = commands.add_parser("compare")
    compare_parser.add_argument("old")
    compare_parser.add_argument("new")
    arguments = parser.parse_args()
    if arguments.command == "run":
        return run(arguments)
    return compare(arguments.old, load(arguments.old), arguments.new, load(arguments.new))


if __name__ == "__main__":
    sys.exit(main())
