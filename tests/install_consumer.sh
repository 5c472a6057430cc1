#!/bin/sh
# Installs the built toolkit into a scratch prefix and checks it as a new user meets it:
# the headers, the programs' places (everyday commands in bin, the fixed-file programs in
# libexec/ellipse_toolkit), find_package(EllipseToolkit) with OpenCV out of reach, and,
# when the circle library was built, the consumer of COMPONENTS circle (and its clear
# failure without OpenCV). Arguments: build dir, consumer source dir, C++ flags.
set -eu
build=$1
consumer=$2
flags=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/ellipse_toolkit/EllipseFitting.h"
test -f "$prefix/include/ellipse_toolkit/EllipseAnalysis.h"
test -x "$prefix/bin/ellipse_fit"
for prog in fitting_test perpendicular_test frontimage_test; do
  test ! -e "$prefix/bin/$prog"
done
test -x "$prefix/libexec/ellipse_toolkit/fitting_test"
test -x "$prefix/libexec/ellipse_toolkit/perpendicular_test"

# consumer_config DIR ARGS...: configures the consumer into DIR against the prefix.
consumer_config() {
  dir=$1
  shift
  cmake -S "$consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@"
}

# Fitting and conic geometry need no OpenCV, even when the toolkit was built with it.
consumer_config "$work/plain" -DCMAKE_DISABLE_FIND_PACKAGE_OpenCV=ON >/dev/null
cmake --build "$work/plain" >/dev/null
"$work/plain/consumer"

if [ -f "$prefix/lib/libellipse_circle.a" ]; then
  test -x "$prefix/libexec/ellipse_toolkit/frontimage_test"
  consumer_config "$work/circle" -DCONSUMER_CIRCLE=ON >/dev/null
  cmake --build "$work/circle" >/dev/null
  "$work/circle/consumer_circle"
  if consumer_config "$work/no_opencv" -DCONSUMER_CIRCLE=ON \
       -DCMAKE_DISABLE_FIND_PACKAGE_OpenCV=ON >"$work/no_opencv.log" 2>&1; then
    echo "COMPONENTS circle was found without OpenCV" >&2
    exit 1
  fi
  grep -q "needs OpenCV" "$work/no_opencv.log"
fi

# The detection library and its header are a component of their own, built with OpenCV.
if [ -f "$prefix/lib/libellipse_detect.a" ]; then
  test -f "$prefix/include/ellipse_toolkit/EllipseDetection.h"
  grep -q "EllipseToolkit::detect" "$prefix"/lib*/cmake/EllipseToolkit/EllipseToolkitDetectTargets.cmake
  test -x "$prefix/bin/ellipse_detect"
fi
