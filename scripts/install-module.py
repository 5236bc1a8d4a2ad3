"""Copies the built extension module into this interpreter's site-packages."""
import glob
import os
import shutil
import sys
import sysconfig

build_dir = sys.argv[1]
built = glob.glob(os.path.join(build_dir, "_velmora*.so"))
if len(built) != 1:
    sys.exit(f"install-module: expected one built module in {build_dir}, found {built}")
target = sysconfig.get_paths()["platlib"]
shutil.copy2(built[0], target)
print(f"installed {os.path.basename(built[0])} into {target}")
