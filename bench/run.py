"""Runs every benchmark script in this folder, one after the other, each in a
process of its own (a benchmark's thread settings stay its own); the exit
status is that of the first one that failed."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
scripts = sorted(p for p in here.glob("*_bench.py"))
if not scripts:
    print("no benchmarks yet")
failed = 0
for script in scripts:
    print(f"== {script.name}")
    sys.stdout.flush()
    code = subprocess.run([sys.executable, str(script)]).returncode
    if code != 0:
        print(f"{script.name} failed with exit status {code}")
        failed = failed or code
sys.exit(failed)
