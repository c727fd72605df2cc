#!/bin/sh
# A stand-in Python interpreter for the package manager's tests, copied into
# a test folder as "py" and put first on PATH. It keeps its state beside
# itself:
#   argv.log    one line per run: argv[0] and the arguments, tab-separated
#   mode        how "pip install" behaves (default: success)
#   installed/  one file per importable module
#   release     the "slow" installs wait for this file
# "-m venv DIR" makes DIR/bin/python, a wrapper that runs this script again
# and logs itself as argv[0].
#
# Modes: success, externally_managed, fail (40 lines, exit 1), hang (a child
# sleeps until killed), longline (a 2 MiB line, then success), slow (success
# once "release" exists), novenv (cannot make an environment), venvfail (the
# environment run fails), nopip (no pip in the environment).

self="$0"
state=$(dirname "$self")
mode=$(cat "$state/mode" 2>/dev/null || echo success)

{
  printf '%s' "${FAKE_PY_AS:-$self}"
  for a in "$@"; do printf '\t%s' "$a"; done
  printf '\n'
} >>"$state/argv.log"

module_of() {
  case "$1" in
    opencv-python) echo cv2 ;;
    scikit-image) echo skimage ;;
    pillow) echo PIL ;;
    *) echo "$1" ;;
  esac
}

mark_installed() {
  mkdir -p "$state/installed"
  : >"$state/installed/$(module_of "$1")"
}

if [ "$1" = "--version" ]; then
  echo "Python 3.11.0"
  exit 0
fi

if [ "$1" = "-c" ]; then
  case "$2" in
    "import venv, ensurepip")
      [ "$mode" = novenv ] && exit 1
      exit 0 ;;
    "import "*)
      [ -e "$state/installed/${2#import }" ] && exit 0
      echo "ModuleNotFoundError: No module named '${2#import }'" >&2
      exit 1 ;;
  esac
  exit 2
fi

if [ "$1 $2" = "-m venv" ]; then
  dir="$4"
  echo "making $dir"
  if [ "$mode" = venvfail ]; then
    mkdir -p "$dir/bin"
    echo "Error: ensurepip failed" >&2
    exit 1
  fi
  mkdir -p "$dir/bin"
  printf '#!/bin/sh\nFAKE_PY_AS="$0" exec "%s" "$@"\n' "$self" >"$dir/bin/python"
  chmod 755 "$dir/bin/python"
  exit 0
fi

if [ "$1 $2 $3" = "-m pip --version" ]; then
  [ "$mode" = nopip ] && exit 1
  echo "pip 23.0.1 from fake"
  exit 0
fi

if [ "$1 $2 $3" = "-m pip install" ]; then
  for pkg in "$@"; do :; done
  echo "Collecting $pkg"
  echo ""
  echo "   "
  case "$mode" in
    externally_managed)
      echo "error: externally-managed-environment" >&2
      echo "This environment is externally managed" >&2
      exit 1 ;;
    fail)
      i=1
      while [ $i -le 40 ]; do
        echo "line $i: could not find a version that satisfies the requirement"
        i=$((i + 1))
      done
      exit 1 ;;
    hang)
      sleep 3600 &
      echo $! >"$state/sleep.pid"
      wait
      exit 0 ;;
    longline)
      head -c 2097152 /dev/zero | tr '\0' x
      echo ""
      ;;
    slow)
      n=0
      while [ ! -e "$state/release" ] && [ $n -lt 600 ]; do
        sleep 0.05
        n=$((n + 1))
      done ;;
  esac
  mark_installed "$pkg"
  echo "Successfully installed $pkg-1.0"
  exit 0
fi

echo "fake python: unexpected arguments: $*" >&2
exit 2
