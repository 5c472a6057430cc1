# scripts/env.sh: sourced by the other scripts. Installs missing Debian packages and
# configures and builds the two build trees, reusing them when they exist.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Parallel jobs: JOBS from the environment when set; otherwise one a core, capped at one
# for each 2 GB of memory (a sanitized compile of the estimators takes up to that much).
default_jobs() {
  local cores mem_kb by_mem
  cores=$(nproc 2>/dev/null || echo 2)
  mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_mem=$(( mem_kb / (2 * 1024 * 1024) ))
  [ "$by_mem" -lt 1 ] && by_mem=1
  [ "$cores" -lt "$by_mem" ] && echo "$cores" || echo "$by_mem"
}
JOBS=${JOBS:-$(default_jobs)}

# ensure_packages PKG...: installs the packages that are missing (apt-get as root; otherwise
# prints the exact command and exits non-zero).
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 || true
  apt-get install -y -qq "${missing[@]}" >&2
}

# The image reader's format libraries (ImageIO.h) and the start-up timer of scripts/bench.
IMAGE_PACKAGES=(libpng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev hyperfine)
BASE_PACKAGES=(g++ cmake make libeigen3-dev libgtest-dev libbenchmark-dev libopencv-dev clang libclang-rt-14-dev xvfb xdotool
               python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-mypy
               python3-opencv python3-matplotlib python3-dask python3-distributed time
               nlohmann-json3-dev "${IMAGE_PACKAGES[@]}")
# The package as Python installs it (pip into a venv, python3 -m build) and the Dask
# example's progress bar.
BASE_PACKAGES+=(python3-venv python3-pip python3-setuptools python3-wheel python3-build python3-tqdm)

# The packages whose images the detector's evaluation reads by their installed path
# (tests/data/photos/README.md): scripts/detect-eval installs them.
PHOTO_PACKAGES=(opencv-doc python3-skimage)

# Debian's Python, the one python3-numpy installs into: the package is built for it and its
# tests, the demo and the benchmark run with it (another python3 may come first on PATH).
PYTHON=/usr/bin/python3

# UndefinedBehaviorSanitizer's settings for the sanitized tests and the fuzzers: a report
# prints its stack and ends the run.
UBSAN_SETTINGS=print_stacktrace=1:halt_on_error=1

# configure_tree DIR CMAKE_ARGS...: configures DIR from the sources once; a tree that has
# been configured is reused as it is (the arguments are not applied again). CMake writes
# the Makefile only when configuring succeeded, so a configure that failed runs again.
configure_tree() {
  local dir=$1
  shift
  if [ ! -f "$dir/Makefile" ]; then
    # compile_commands.json: scripts/compile-memory compiles units with the tree's flags.
    cmake -S "$ROOT" -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
  fi
}

# build_tree NAME CMAKE_ARGS...: configures (once) and builds build/NAME.
build_tree() {
  local name=$1
  shift
  local dir="$ROOT/build/$name"
  configure_tree "$dir" "$@"
  cmake --build "$dir" -j "$JOBS" >/dev/null
}
