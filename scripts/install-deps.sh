#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test velmora
# (strace: the kill tests of in-place directory saves inject kills with it).
# Safe to run again: it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcereal-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libeigen3-dev libutf8proc-dev prometheus-cpp-dev libcivetweb-dev
  libgtest-dev libgmock-dev googletest
  strace
)
# PyPI name, then the module name when it differs. pybind11-stubgen makes the
# type stubs at build time, mypy checks them in the tests; scikit-build-core
# builds the module for `make install`. pybind11 comes apart, below.
PY_PACKAGES=(numpy pytest pybind11-stubgen:pybind11_stubgen mypy
  scikit-build-core:scikit_build_core)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: apt packages: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

PYTHON="${PYTHON:-python3}"
pymissing=()
for entry in "${PY_PACKAGES[@]}"; do
  name="${entry%%:*}"
  module="${entry#*:}"
  module="${module//-/_}"
  if ! "$PYTHON" -c "import $module" >/dev/null 2>&1; then pymissing+=("$name"); fi
done
if [ "${#pymissing[@]}" -gt 0 ]; then
  echo "install-deps: python packages: ${pymissing[*]}"
  "$PYTHON" -m pip install -q "${pymissing[@]}"
fi

# pybind11: exactly the version pinned in pyproject.toml's build requirements,
# the one `pip install .` builds with (CMakeLists.txt refuses any other).
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
pin="$(sed -n 's/^requires *=.*"pybind11==\([0-9][0-9.]*\)".*/\1/p' "$ROOT/pyproject.toml")"
if [ -z "$pin" ]; then
  echo "install-deps: pyproject.toml pins no pybind11 version" >&2
  exit 1
fi
have="$("$PYTHON" -c 'import pybind11; print(pybind11.__version__)' 2>/dev/null || true)"
if [ "$have" != "$pin" ]; then
  echo "install-deps: python package pybind11==$pin${have:+ (in place of $have)}"
  "$PYTHON" -m pip install -q "pybind11==$pin"
fi
