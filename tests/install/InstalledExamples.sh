#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/ against it with
# find_package (and one example with pkg-config), registers the installed component
# with the installed zvregsvr, then runs the examples against real servers: the
# upload example to the installed zvreceive, and to the receive example run as a CGI
# program. The files that arrive are compared with the originals.
#   InstalledExamples.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "InstalledExamples: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
for f in bin/zvupload bin/zvregsvr bin/zvreceive bin/zvcgi lib/zorvane/ZorvaneUpload.so \
         include/zorvane/com/ZorvaneUploadLib.h include/zorvane/platform/com/ComActivation.h \
         lib/cmake/Zorvane/ZorvaneConfig.cmake lib/pkgconfig/zorvane.pc; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
cmake -S "$src/examples" -B "$work/ex" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/ex.log" 2>&1 &&
  cmake --build "$work/ex" >>"$work/ex.log" 2>&1 || { cat "$work/ex.log"; fail "the examples do not build"; }
# pkg-config gives the same: a program built from its flags alone.
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs zorvane)
# shellcheck disable=SC2086
c++ -o "$work/upload_file_pc" "$src/examples/upload_file.cpp" $flags || fail "pkg-config's flags do not build"

export ZORVANE_REGISTRY=$work/registry
"$prefix/bin/zvregsvr" "$prefix/lib/zorvane/ZorvaneUpload.so" >/dev/null || fail "zvregsvr failed"

head -c 300000 /dev/urandom >"$work/photo.bin"
want=$(sha256sum "$work/photo.bin" | cut -c1-64)

# Waits for the first line of a background program's output.
first_line() {
  for _ in $(seq 200); do
    [ -s "$1" ] && { head -n1 "$1"; return; }
    sleep 0.05
  done
  fail "no output in $1"
}

# 1: the upload example to the installed zvreceive (its manifest holds the SHA-256).
mkdir "$work/saved"
"$prefix/bin/zvreceive" --port 0 --max-requests 2 >"$work/rcv.out" 2>&1 &
pids+=($!)
port=$(first_line "$work/rcv.out" | sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p')
[ -n "$port" ] || fail "zvreceive did not start: $(cat "$work/rcv.out")"
for prog in "$work/ex/upload_file" "$work/upload_file_pc"; do
  "$prog" 127.0.0.1 "$port" /upload "$work/photo.bin" title=Holiday >"$work/out" 2>"$work/err" ||
    fail "$prog failed: $(cat "$work/err")"
  /usr/bin/python3 - "$work/out" "$work/err" "$want" <<'PY' || fail "$prog: wrong answer or progress"
import json, sys
out = open(sys.argv[1]).read().split('\n', 1)
m = json.loads(out[1])
assert out[0] == 'status 200', out[0]
assert [(f['field'], f['filename'], f['size'], f['sha256']) for f in m['files']] == \
    [('file', 'photo.bin', 300000, sys.argv[3])], m
assert [(p['name'], p['value']) for p in m['params']] == [('title', 'Holiday')], m
steps = [int(l[len('progress: '):-1]) for l in open(sys.argv[2]).read().split('\n') if l]
assert steps and steps == sorted(steps) and steps[-1] == 100, steps
PY
done

# 2: the receive example as a CGI program, run for the request as a web server runs it.
UPLOAD_DIR=$work/saved /usr/bin/python3 "$src/tests/install/cgi_gateway.py" "$work/ex/receive_upload" \
  >"$work/cgi.out" 2>&1 &
pids+=($!)
port=$(first_line "$work/cgi.out")
"$work/ex/upload_file" 127.0.0.1 "$port" /upload.cgi "$work/photo.bin" note=two >"$work/out" 2>"$work/err" ||
  fail "upload_file to receive_upload failed: $(cat "$work/err")"
[ "$(cat "$work/out")" = "status 200
file photo.bin 300000 bytes
param note = two" ] || fail "receive_upload answered: $(cat "$work/out")"
cmp "$work/photo.bin" "$work/saved/photo.bin" || fail "the saved file differs"
echo "InstalledExamples: OK"
