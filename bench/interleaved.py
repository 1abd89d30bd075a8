"""Two builds of ours side by side: bench/run.py's workloads timed in turn, old, new, old, new...

Run from the repository root, each build installed apart (e.g. tools/build.sh in two checkouts):
    python3 bench/interleaved.py OLD_PKG NEW_PKG [--only 1,2,3,4,5,7] [--rounds 5] [--quick]
Each round times every figure of the workloads once per build, each build in a fresh process
(the first round's pair is a warm-up and is not counted), so that a change in the machine's
load moves both sides alike. Prints, per figure, each build's median and the ratio new / old
of each round's pair: its median, minimum and maximum. A change of a figure is claimed from
these ratios and their spread only, never from two runs made apart.

Large workloads: the minimum of bench/run.py's repeats (--quick: its small sizes); workload 7:
microseconds per call of each operation on small operands, ours alone.
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def child(only, quick):
    """One build's figures, printed as JSON: {figure: seconds}."""
    sys.path.insert(0, HERE)
    import run

    args = argparse.Namespace(quick=quick, repeats=2 if quick else 3, budget=4.0 if quick else 40.0)
    libs, _ = run.load_libraries(["ours"])
    (ours,) = libs
    figures = {}
    with contextlib.redirect_stdout(sys.stderr):  # run.py's progress lines
        for key in ("1", "2", "3", "4", "5"):
            if key not in only:
                continue
            _, method, make, full, small, label, _ = run.WORKLOADS[key]
            for size in small if quick else full:
                res = run.run_ours(ours, key, method, make, size, make(size), args)
                figures["workload %s, %s" % (key, label.format(size))] = res.seconds
        if "7" in only:
            for n in run.SMALL_SIZES:
                names, forms, cleanup = ours.small_operands(run.small_data(n))
                for op, _ in run.SMALL_OPS:
                    seconds, _ = run.per_call(forms[op], names, 0.02 if quick else 0.05)
                    figures["n = %d: %s" % (n, op)] = seconds
                cleanup()
    print(json.dumps(figures))


def measure(pkg, only, quick):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--only", only] + (["--quick"] if quick else [])
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pkg))
    p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if p.returncode:
        sys.exit("%s failed:\n%s" % (pkg, p.stderr[-2000:]))
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("old", nargs="?")
    p.add_argument("new", nargs="?")
    p.add_argument("--only", default="1,2,3,4,5,7")
    p.add_argument("--rounds", type=int, default=5, help="counted rounds (one more is a warm-up)")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    only = set(args.only.split(","))
    if args.child:
        return child(only, args.quick)
    if not args.new:
        p.error("two builds are compared: OLD_PKG NEW_PKG")
    old, new = [], []
    for r in range(args.rounds + 1):
        a, b = measure(args.old, args.only, args.quick), measure(args.new, args.only, args.quick)
        if r:
            old.append(a)
            new.append(b)
        print("round %d of %d%s" % (r, args.rounds, " (warm-up)" if not r else ""), file=sys.stderr, flush=True)
    print("| figure | old (median) | new (median) | new / old: median | min | max |")
    print("|---|---|---|---|---|---|")
    for key in old[0]:
        pairs = [(a[key], b[key]) for a, b in zip(old, new) if a.get(key) and b.get(key)]
        if not pairs:
            continue
        ratios = [b / a for a, b in pairs]
        unit, scale = ("us", 1e6) if key.startswith("n = ") else ("s", 1.0)
        print("| %s | %.4g %s | %.4g %s | %.3f | %.3f | %.3f |" % (
            key, statistics.median(a for a, _ in pairs) * scale, unit, statistics.median(b for _, b in pairs) * scale,
            unit, statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
