#!/usr/bin/env bash
# Installs dependencies, builds the host (Release, in build-run/) and starts it, listening for the
# application-side peer on a socket under the user's runtime directory. The host runs in its state
# root, so relative database paths land there and never in the source tree. Arguments are passed
# to the host; an --engine-socket among them takes the place of the script's own socket.
# tests/e2e/readme_examples.py starts the host the same way: keep them in step.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps
scripts/configure-run build-run >/dev/null
cmake --build build-run -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if [ ! -x build-run/runner/lumora ]; then
  echo "built: $(ls build-run/*/ -d 2>/dev/null | tr '\n' ' ')"
  echo "the host executable is not part of this build yet"
  exit 0
fi

runtime_dir="${XDG_RUNTIME_DIR:-/tmp/lumora-$(id -u)}"
mkdir -p "$runtime_dir"
socket="${LUMORA_ENGINE_SOCKET:-$runtime_dir/lumora-engine.sock}"
state_root="${LUMORA_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/lumora}"
mkdir -p "$state_root"
host="$PWD/build-run/runner/lumora"
# Paths given relative to the source tree still mean the same after the move to the state root.
[ -n "${LUMORA_BUNDLE:-}" ] && export LUMORA_BUNDLE="$(realpath -m "$LUMORA_BUNDLE")"
[ -n "${LUMORA_HOME:-}" ] && export LUMORA_HOME="$(realpath -m "$LUMORA_HOME")"
# A socket on the command line wins over ours (the host refuses two); a relative one, like the
# variables above, means the same after the move to the state root.
absolute() { case "$1" in /*|'') echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
args=()
given=0
while [ $# -gt 0 ]; do
  case "$1" in
    --engine-socket)
      given=1
      args+=("$1")
      shift
      if [ $# -gt 0 ]; then socket="$(absolute "$1")"; args+=("$socket"); shift; fi
      ;;
    --engine-socket=*)
      given=1
      socket="$(absolute "${1#--engine-socket=}")"
      args+=("--engine-socket=$socket")
      shift
      ;;
    *) args+=("$1"); shift ;;
  esac
done
socket="$(absolute "$socket")"
[ "$given" = 1 ] || args=(--engine-socket "$socket" ${args[@]+"${args[@]}"})
echo "starting the host in $state_root; connect the application-side driver with:"
echo "  build-run/tools/lumora-peer --socket $socket"
cd "$state_root"
exec "$host" ${args[@]+"${args[@]}"}
