#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the
# module, then runs examples/demo.py (enqueue a batch of example jobs into
# the default SQLite file and run a worker until they are all done).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target _tovrin
PYTHONPATH="$ROOT" exec /usr/bin/python3 examples/demo.py "$@"
