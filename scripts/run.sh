#!/usr/bin/env bash
# Installs dependencies, builds the host (Release, in build-run/) and starts it, listening for the
# application-side peer on a socket under the user's runtime directory. The host runs in its state
# root, so relative database paths land there and never in the source tree. Arguments are passed
# to the host; an --engine-socket among them takes the place of the script's own socket.
# Relative paths (LUMORA_HOME, LUMORA_BUNDLE, LUMORA_ENGINE_SOCKET, --engine-socket) are taken
# against the folder the script is run from, as the host takes them against the folder it starts
# in; a relative XDG_RUNTIME_DIR or XDG_DATA_HOME is ignored. It builds the host, its modules and
# the tools (scripts/configure-run leaves the tests, benchmarks and fuzz targets out).
# Without a usable XDG_RUNTIME_DIR the socket's folder is /tmp/lumora-<uid>, made 0700; one that
# is a link, not a folder, or another user's is refused (status 3, nothing started), as are a
# socket folder the host would refuse, a state root it could not use and a LUMORA_BUNDLE that
# names no folder; each is checked before anything is made. With -h or --help it prints this
# and, once the host is built, the host's own usage, and neither builds nor starts anything;
# with --version it only runs the host with it.
#
# The dependency check (scripts/install-deps) runs once for each version of that script: once it
# has passed, build-run/install-deps-passed holds the script's digest.
# tests/e2e/readme_examples.py starts the host the same way: keep them in step.
set -euo pipefail
# The caller's folder, before the move to the source tree: what a relative path was meant against.
caller="$PWD"
# The script itself, as a path that still names it after the move (for its usage below).
self="$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)/$(basename -- "$0")"
cd "$(dirname "$0")/.."

# Asked for the usage, the script answers at once: a first build takes minutes. The host's own
# options follow when it has been built.
for argument in "$@"; do
  case "$argument" in
    -h|--help)
      echo "usage: scripts/run.sh [HOST ARGUMENTS...]"
      sed -n '2,/^#$/{/^#$/d;s/^# \{0,1\}//p}' "$self"
      echo
      if [ -x build-run/runner/lumora ]; then
        echo "The host's own usage (build-run/runner/lumora --help):"
        exec build-run/runner/lumora --help
      fi
      echo "The host's own usage is printed here once scripts/run.sh has built it" \
        "(build-run/runner/lumora --help)."
      exit 0
      ;;
  esac
done

# A path as the caller meant it: a relative one is taken against the caller's folder, so it means
# the same after the moves to the source tree and to the state root.
absolute() { case "$1" in /*|'') echo "$1" ;; *) echo "$caller/$1" ;; esac; }
# The arguments as the host gets them, a socket flag's path taken against the caller's folder,
# read as the host reads them: the path of a socket flag is not an option. Only -h and --help
# differ: the script has printed its usage for them above wherever they stand, even as the path
# after --engine-socket, which the host would take for the socket's. A socket flag without a
# path, or a second one, is a wrong command line, which the host refuses before anything else
# (status 2): so does the script, before it checks, builds, makes or announces anything, with the
# host's words for the first fault in the host's order. With --version the host answers that
# instead, once built (below).
args=()
given_socket=""
socket_flags=0
socket_wrong=""
asks_version=0
# Counts one socket flag, whose path is $1.
socket_flag() {
  socket_flags=$((socket_flags + 1))
  given_socket="$(absolute "$1")"
  [ -n "$socket_wrong" ] || [ -n "$1" ] || socket_wrong="--engine-socket needs a socket path"
  [ -n "$socket_wrong" ] || [ "$socket_flags" = 1 ] ||
    socket_wrong="--engine-socket given more than once: name one socket"
}
while [ $# -gt 0 ]; do
  case "$1" in
    --engine-socket)
      args+=("$1")
      shift
      if [ $# -gt 0 ]; then
        socket_flag "$1"
        args+=("$given_socket")
        shift
      else
        socket_flag ""
      fi
      ;;
    --engine-socket=*)
      socket_flag "${1#--engine-socket=}"
      args+=("--engine-socket=$given_socket")
      shift
      ;;
    *)
      [ "$1" != --version ] || asks_version=1
      args+=("$1")
      shift
      ;;
  esac
done
[ "$asks_version" = 0 ] || socket_wrong=""
if [ -n "$socket_wrong" ]; then
  echo "cannot start the host: $socket_wrong" >&2
  exit 2
fi

# The check asks the package manager about every package, which costs each start time; a new
# package means a new version of the script, which brings the check back. Written only once the
# check has passed, so a failed one runs again next time.
deps_stamp=build-run/install-deps-passed
deps_digest="$(sha256sum scripts/install-deps)"
deps_digest="${deps_digest%% *}"
if [ "$(cat "$deps_stamp" 2>/dev/null)" != "$deps_digest" ]; then
  scripts/install-deps
  mkdir -p build-run
  echo "$deps_digest" >"$deps_stamp"
fi
scripts/configure-run build-run >/dev/null
cmake --build build-run -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if [ ! -x build-run/runner/lumora ]; then
  echo "built: $(ls build-run/*/ -d 2>/dev/null | tr '\n' ' ')"
  echo "the host executable is not part of this build yet"
  exit 0
fi

# The host's version is all that is asked: nothing is started, made or announced.
[ "$asks_version" = 0 ] || exec build-run/runner/lumora ${args[@]+"${args[@]}"}

[ -n "${LUMORA_BUNDLE:-}" ] && export LUMORA_BUNDLE="$(realpath -m "$(absolute "$LUMORA_BUNDLE")")"
[ -n "${LUMORA_HOME:-}" ] && export LUMORA_HOME="$(realpath -m "$(absolute "$LUMORA_HOME")")"
# The host refuses a main bundle that is no folder (a typo, most likely) before it makes
# anything, with status 3: so does the script.
if [ -n "${LUMORA_BUNDLE:-}" ] && [ ! -d "$LUMORA_BUNDLE" ]; then
  reason="there is no such folder"
  [ -e "$LUMORA_BUNDLE" ] && reason="it is not a folder"
  echo "cannot start the host: the main bundle LUMORA_BUNDLE=\"$LUMORA_BUNDLE\" cannot be" \
    "used: $reason" >&2
  exit 3
fi

# A relative XDG_RUNTIME_DIR is invalid by the XDG rules and taken as unset, as a relative
# XDG_DATA_HOME is below: it would name a folder in the source tree here, and another under the
# caller's folder for the socket.
runtime_dir="${XDG_RUNTIME_DIR:-}"
case "$runtime_dir" in /*) ;; *) runtime_dir="/tmp/lumora-$(id -u)" ;; esac
# Why the socket's folder $1 in /tmp cannot be used; nothing when it can. Anyone may make a folder
# there: one that another user made first (or a link to one) would let that user take the socket's
# place and read what the application sends. With "make" as $2 a missing one is made 0700 first
# and one of this user's own with looser rights is tightened, as the host does for its own
# temporary folder; without it a missing one passes and nothing is changed.
unusable_socket_folder() {
  local folder="$1" owner
  if [ "${2:-}" = make ]; then
    [ -e "$folder" ] || [ -L "$folder" ] || (umask 077 && mkdir -- "$folder") 2>/dev/null || true
  elif [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    return
  fi
  if [ -L "$folder" ]; then echo "it is a symbolic link"; return; fi
  if [ ! -d "$folder" ]; then echo "it is not a folder"; return; fi
  owner="$(stat -c %u -- "$folder")"
  if [ "$owner" != "$(id -u)" ]; then
    echo "it belongs to another user (uid $owner)"
    return
  fi
  [ "${2:-}" = make ] || return 0
  if [ "$(stat -c %a -- "$folder")" != 700 ] && ! chmod 0700 -- "$folder" 2>/dev/null; then
    echo "its rights cannot be set to 0700"
  fi
}
socket="$(absolute "${LUMORA_ENGINE_SOCKET:-$runtime_dir/lumora-engine.sock}")"
host="$PWD/build-run/runner/lumora"
# A socket on the command line wins over ours (the host refuses two).
if [ "$socket_flags" -gt 0 ]; then
  socket="$given_socket"
else
  args=(--engine-socket "$socket" ${args[@]+"${args[@]}"})
fi
# The script's own socket, when neither the command line nor LUMORA_ENGINE_SOCKET names one. Its
# folder in /tmp is checked before the state root is made, and made after it: a refusal of either
# leaves nothing made.
own_socket=0
[ "$socket_flags" -gt 0 ] || [ -n "${LUMORA_ENGINE_SOCKET:-}" ] || own_socket=1
in_tmp=0
[ "$runtime_dir" = "${XDG_RUNTIME_DIR:-}" ] || in_tmp=1
# Refuses the script's socket folder in /tmp when it cannot be used; $1 is look or make.
check_socket_folder() {
  local reason
  reason="$(unusable_socket_folder "$runtime_dir" "$1")"
  if [ -n "$reason" ]; then
    echo "cannot start the host: the socket folder \"$runtime_dir\" cannot be used: $reason" >&2
    exit 3
  fi
}
# Why the folder of socket $1 is one the host refuses, by the host's own rule; nothing when it is
# not: another user who is not root owns it (and could put a listener in the host's place), or
# anyone may write in it without the sticky bit (and replace the socket). A link to a folder is
# followed, as the host's bind follows it; a folder not there yet passes.
refused_socket_folder() {
  local folder owner mode
  folder="$(dirname -- "$1")"
  [ -d "$folder" ] || return 0
  owner="$(stat -L -c %u -- "$folder")"
  if [ "$owner" != "$(id -u)" ] && [ "$owner" != 0 ]; then
    echo "it belongs to another user (uid $owner)"
    return
  fi
  mode=$((8#$(stat -L -c %a -- "$folder")))
  if (( (mode & 8#0002) && !(mode & 8#1000) )); then
    printf 'anyone may write in it, and without the sticky bit (mode %04o) anyone may replace' \
      "$mode"
    echo " the socket"
  fi
}
if [ "$own_socket" = 1 ] && [ "$in_tmp" = 1 ]; then
  check_socket_folder look
else
  # A socket the caller named (or one in XDG_RUNTIME_DIR) is refused here as the host would
  # refuse it, before the state root is made or anything is said.
  reason="$(refused_socket_folder "$socket")"
  if [ -n "$reason" ]; then
    echo "cannot start the host: the engine socket folder \"$(dirname -- "$socket")\" cannot" \
      "be used: $reason" >&2
    exit 3
  fi
fi
# The host ignores a relative XDG_DATA_HOME, as the XDG rules ask: so does the state root here.
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
state_root="${LUMORA_HOME:-$data_home/lumora}"
# Why folder $1 cannot hold the host's state; nothing when it can. It is made as the host makes
# it, 0700 with its missing parents.
unusable_state_root() {
  local folder="$1" up made
  if [ -e "$folder" ] && [ ! -d "$folder" ]; then echo "it is not a folder"; return; fi
  if [ ! -d "$folder" ]; then
    up="$folder"
    while [ ! -e "$up" ] && [ "$up" != / ]; do up="$(dirname "$up")"; done
    if [ ! -d "$up" ]; then echo "\"$up\" is not a folder"; return; fi
    if ! made="$(umask 077 && mkdir -p -- "$folder" 2>&1)"; then
      echo "cannot make it (${made##*: })"
      return
    fi
  fi
  if [ ! -w "$folder" ] || [ ! -x "$folder" ]; then echo "this user may not write in it"; fi
}
# The host refuses a state root it cannot use (status 3) before it listens: so does the script,
# before it starts the host in it.
reason="$(unusable_state_root "$state_root")"
if [ -n "$reason" ]; then
  if [ -n "${LUMORA_HOME:-}" ]; then
    what="the state root LUMORA_HOME=\"$LUMORA_HOME\""
  elif [ "$data_home" = "${XDG_DATA_HOME:-}" ]; then
    what="the state folder \"$state_root\" (from XDG_DATA_HOME=\"$XDG_DATA_HOME\")"
  else
    what="the state folder \"$state_root\" (XDG_DATA_HOME's default, ~/.local/share)"
  fi
  echo "cannot start the host: $what cannot be used: $reason" >&2
  exit 3
fi
if [ "$own_socket" = 1 ] && [ "$in_tmp" = 1 ]; then
  check_socket_folder make
elif [ "$own_socket" = 1 ]; then
  # The runtime folder is the user's only, as the XDG rules ask.
  (umask 077 && mkdir -p -- "$runtime_dir")
fi
# The driver's path as the caller can type it where they are.
peer="build-run/tools/lumora-peer"
[ "$caller" = "$PWD" ] || peer="$PWD/$peer"
# Said before the host runs, so in words that stay true when it refuses to start (another host on
# the socket, say): only the host knows when it listens, and it says so.
echo "the host's state root is $state_root; once it logs \"listening on $socket\","
echo "connect the application-side driver with:"
echo "  $peer --socket $socket"
cd "$state_root"
exec "$host" ${args[@]+"${args[@]}"}
