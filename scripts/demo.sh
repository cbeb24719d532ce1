#!/usr/bin/env bash
# The main job: sets up and builds, registers the component into a registry hive under
# the build directory, starts the loopback server, uploads sample files through the
# upload control with a progress bar, and shows what the server received.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"

build="$root/build/release"
demo="$build/demo"
component="$build/src/ZorvaneUpload.so"
zvupload="$build/tools/zvupload/zvupload"
rm -rf "$demo"
mkdir -p "$demo/samples" "$demo/received"
export ZORVANE_REGISTRY="$demo/registry"

echo "== registering $component"
echo "   into the registry hive $ZORVANE_REGISTRY"
"$build/tools/zvregsvr/zvregsvr" "$component"

echo "== sample files in $demo/samples"
printf 'Zorvane Upload demo\nline two: caf\xc3\xa9 \xe2\x82\xac\n' > "$demo/samples/notes.txt"
python3 -c 'import random, sys; random.seed(2009); sys.stdout.buffer.write(random.randbytes(6 * 1024 * 1024))' \
  > "$demo/samples/photo.jpg"
ls -l "$demo/samples"

echo "== starting the loopback server"
# It reads slowly (64 KiB every 15 ms) so that the progress bar has something to show.
python3 "$root/tools/zvupload/upload_server.py" --port-file "$demo/port" --save-dir "$demo/received" \
  --slow-ms 15 --slow-chunk 65536 --lifetime 300 > "$demo/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -s "$demo/port" ]] && break
  sleep 0.1
done
port=$(cat "$demo/port")
echo "   listening on 127.0.0.1:$port"

url="http://127.0.0.1:$port/upload"
echo "== zvupload $url (the control by ProgID Zorvane.Upload.1, through IDispatch)"
"$zvupload" --param title="Holiday pictures" --param owner=demo \
  --file notes="$demo/samples/notes.txt" --file photo="$demo/samples/photo.jpg" \
  --header 'X-Demo: 1' --user demo:secret "$url" | tee "$demo/response.txt"

echo "== what the server received"
python3 - "$demo/received/report.json" "$demo/samples" <<'EOF'
import hashlib, json, os, sys
report = json.load(open(sys.argv[1]))
print("request:  POST %s, Content-Length %d, %d body bytes received"
      % (report["target"], report["content_length"], report["received"]))
import base64
for name, value in report["headers"]:
    if name.lower() == "authorization":
        # Shown as what it decodes to, never the credentials themselves.
        user = base64.b64decode(value.split()[-1]).decode().split(":", 1)[0]
        print("header:   %s: Basic credentials of user %r" % (name, user))
    elif name.lower() in ("host", "user-agent", "x-demo", "content-type"):
        print("header:   %s: %s" % (name, value))
for p in report["params"]:
    print("param:    %s = %s" % (p["name"], p["value"]))
for f in report["files"]:
    original = os.path.join(sys.argv[2], f["filename"])
    same = hashlib.sha256(open(original, "rb").read()).hexdigest() == f["sha256"]
    print("file:     %s = %s, %d bytes, %s, %s" % (f["name"], f["filename"], f["size"], f["content_type"],
          "identical to the original" if same else "DIFFERENT from the original"))
if report["error"]:
    print("error:    %s" % report["error"])
    sys.exit(1)
EOF

echo
echo "The component stays registered in $ZORVANE_REGISTRY; to use it again:"
echo "  ZORVANE_REGISTRY=$ZORVANE_REGISTRY $zvupload --help"
