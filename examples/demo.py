"""The main job, on what the library offers today.

Shows the process-wide seed, the log file, the metrics endpoint scraped once,
and (through the native example) seeded draws and a saved archive read back.
Grows into the end-to-end model example as the engine lands.
"""
import os
import socket
import subprocess
import sys
import tempfile
import urllib.request

import _velmora as velmora


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    print(f"velmora {velmora.__version__}")
    velmora.set_seed(42)
    velmora.set_global_num_threads(2)

    workdir = tempfile.mkdtemp(prefix="velmora-demo-")
    log_path = os.path.join(workdir, "velmora.log")
    velmora.logging.setup(log_to_stderr=False, path=log_path, level="debug")
    velmora.logging.info("demo started")
    velmora.logging.debug("seed 42, 2 threads")

    url = velmora.telemetry.start(free_port())
    with urllib.request.urlopen(url, timeout=10) as response:
        scraped = response.read().decode()
    velmora.telemetry.stop()
    families = sorted({line.split()[2] for line in scraped.splitlines()
                       if line.startswith("# TYPE velmora_")})
    print(f"metrics endpoint {url} serves {len(families)} histogram families:")
    for family in families:
        print(f"  {family}")

    velmora.logging.flush()
    print(f"log file {log_path}:")
    with open(log_path) as log:
        for line in log:
            print(f"  {line.rstrip()}")

    native = os.environ.get("VELMORA_NATIVE_DEMO")
    if native:
        print("native example:")
        sys.stdout.flush()
        subprocess.run([native, os.path.join(workdir, "demo.archive")], check=True)


if __name__ == "__main__":
    main()
