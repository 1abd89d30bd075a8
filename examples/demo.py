"""quovrapy demo: builds models through the platform stand-in and uses each native module.

Each part lives in its own file (demo_<module>.py) with a run() function; this script
runs them in order and prints what they did.
"""
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

PARTS = ["demo_propio", "demo_tensorkit", "demo_stack", "demo_mquadexpr", "demo_mnlexpr", "demo_bulkio", "demo_batch", "demo_buildaux"]


def main():
    ran = 0
    for name in PARTS:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".py")
        if not os.path.exists(path):
            continue
        print(f"== {name[5:]}")
        importlib.import_module(name).run()
        ran += 1
    print(f"demo finished: {ran} part(s) ran")


if __name__ == "__main__":
    main()
