"""Runs every benchmark script in this folder, one after the other."""
import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
scripts = sorted(p for p in here.glob("*_bench.py"))
if not scripts:
    print("no benchmarks yet")
for script in scripts:
    print(f"== {script.name}")
    sys.stdout.flush()
    runpy.run_path(str(script), run_name="__main__")
