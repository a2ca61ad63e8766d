#!/usr/bin/env bash
# Installs what is missing, builds, and runs corvane-desktop against the bundled demo backend.
# The demo installation (the shell beside python/bin/python3, which is the demo backend) is laid
# out under build/default/demo-install; the shell keeps its data in build/default/demo-data
# unless CORVANE_DESKTOP_DATA_DIR names another directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target demo-install
export CORVANE_DESKTOP_DATA_DIR="${CORVANE_DESKTOP_DATA_DIR:-$PWD/build/default/demo-data}"
exec build/default/demo-install/corvane-desktop "$@"
