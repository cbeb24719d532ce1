#!/usr/bin/env bash
# Sets up, builds the sanitizer build and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build/asan"
tsan="$root/build/tsan"
mkdir -p "$build" "$tsan"
# Beside it, a ThreadSanitizer build of just what the receiver's thread stress test runs.
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_TSAN=ON -DZV_WERROR=ON \
  -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target zorvane_upload zvreceive zvregsvr >"$tsan/build.log" 2>&1 &
tsan_pid=$!
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_WERROR=ON \
  -DZV_BUILD_BENCH=OFF -DZV_TSAN_BUILD_DIR="$tsan" >/dev/null
# The build stays quiet unless it fails; then its whole output is shown.
log="$build/build.log"
if ! cmake --build "$build" -j "$(nproc)" >"$log" 2>&1; then
  kill "$tsan_pid" 2>/dev/null || true
  cat "$log"
  echo "test.sh: the build failed (output above, also in $log)" >&2
  exit 1
fi
if ! wait "$tsan_pid"; then
  cat "$tsan/build.log"
  echo "test.sh: the ThreadSanitizer build failed (output above, also in $tsan/build.log)" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
