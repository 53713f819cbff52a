#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs every test (unit and end-to-end).
#   scripts/test.sh                 Debug build in build/
#   LUMORA_SANITIZE=address scripts/test.sh   ASan+UBSan build in build-address/
#   LUMORA_SANITIZE=thread  scripts/test.sh   TSan build in build-thread/
set -euo pipefail

# The usage is the header above.
usage() {
  echo "usage: scripts/test.sh [--help]"
  sed -n '2,/^[^#]/s/^# \{0,1\}\(.*\)/\1/p' "$0"
}
if [ $# -gt 0 ]; then
  case "$1" in
    -h|--help) usage; exit 0 ;;
    *) echo "scripts/test.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
fi

cd "$(dirname "$0")/.."

scripts/install-deps

sanitize="${LUMORA_SANITIZE:-}"
build_dir="build${sanitize:+-$sanitize}"
# CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of build jobs (cmake --build reads it
# too); the tests run with as many jobs.
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${LUMORA_BUILD_TYPE:-Debug}" \
  -DLUMORA_SANITIZE="$sanitize" -DLUMORA_WERROR="${LUMORA_WERROR:-OFF}" -DLUMORA_BUILD_BENCH=ON >/dev/null
start=$(date +%s)
cmake --build "$build_dir" -j "$jobs"
echo "build took $(( $(date +%s) - start )) s"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" ${LUMORA_CTEST_ARGS:-}

# The unit tests once more, each binary in a shuffled order, so a test that depends on what an
# earlier one left behind fails here. The seed is fixed per commit (LUMORA_SHUFFLE_SEED chooses
# another) and printed, so a failing order can be run again with the flags below.
seed="${LUMORA_SHUFFLE_SEED:-}"
if [ -z "$seed" ]; then
  commit=$(git -C "$OLDPWD" rev-parse --short=7 HEAD 2>/dev/null || echo 1)
  seed=$(( 16#${commit} % 99991 + 1 ))
fi
echo "unit tests in a shuffled order: --gtest_shuffle --gtest_random_seed=$seed"
GTEST_SHUFFLE=1 GTEST_RANDOM_SEED="$seed" ctest --output-on-failure -j "$jobs" -LE e2e
