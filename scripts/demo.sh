#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds and
# installs the package as `pip install` does (the module stripped of its
# debug sections, no tests) into build/demo-site, then runs
# examples/demo.py with it (enqueue a batch of example jobs into the
# default SQLite file and run a worker until they are all done).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing
SITE="$ROOT/build/demo-site"
# The same compile commands as the test command's plain build, so that
# ccache serves the objects one of them compiled to the other.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
export CMAKE_ARGS="${CMAKE_ARGS:-} -DTOVRIN_WERROR=ON"
# Quiet, root's warning included: the terminal is the demo's progress.
/usr/bin/python3 -m pip install --quiet --no-build-isolation --no-deps \
  --root-user-action=ignore --upgrade --target "$SITE" .
PYTHONPATH="$SITE" exec /usr/bin/python3 examples/demo.py "$@"
