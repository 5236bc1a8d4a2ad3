#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test velmora.
# Safe to run again: it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcereal-dev pybind11-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libeigen3-dev libutf8proc-dev prometheus-cpp-dev libcivetweb-dev
  libgtest-dev libgmock-dev googletest
)
# PyPI name, then the module name when it differs. pybind11-stubgen makes the
# type stubs at build time, mypy checks them in the tests; scikit-build-core
# (with pybind11, cmake and ninja) builds the module for `pip install .`.
PY_PACKAGES=(numpy pytest pybind11-stubgen:pybind11_stubgen mypy
  scikit-build-core:scikit_build_core pybind11)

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
