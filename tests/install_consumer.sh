#!/bin/sh
# Installs the built toolkit into a scratch prefix, then configures, builds and runs the
# consumer project against it. Arguments: build dir, consumer source dir, C++ flags.
set -eu
build=$1
consumer=$2
flags=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" >/dev/null
test -f "$work/prefix/include/ellipse_toolkit/EllipseFitting.h"
test -f "$work/prefix/include/ellipse_toolkit/EllipseAnalysis.h"
# The detection header goes with the detection library, which is built with OpenCV.
if [ -f "$build/detection/libellipse_detect.a" ]; then
  test -f "$work/prefix/include/ellipse_toolkit/EllipseDetection.h"
  grep -q "EllipseToolkit::detect" "$work/prefix"/lib*/cmake/EllipseToolkit/EllipseToolkitTargets.cmake
fi
"$work/build/consumer"
