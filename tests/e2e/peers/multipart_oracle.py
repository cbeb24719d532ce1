#!/usr/bin/env python3
"""The reference reading of a multipart/form-data body, by Python's email package, set
against the JSON manifest the receiver answered for the same bytes.

    multipart_oracle.py --body FILE --content-type CT --manifest FILE [--saved-under DIR]

Prints "OK" and exits 0 when every part agrees: files (field, file name as the receiver
saves it, content type, size, SHA-256, in arrival order) and parameters (name trimmed,
value with CR LF made LF, in order). With --saved-under every file must have been saved
inside DIR with exactly its bytes. Otherwise prints each difference and exits 1.
"""
import argparse
import email.parser
import email.policy
import email.utils
import hashlib
import json
import os
import re
import sys


def as_text(value):
    """A header value as the UTF-8 text the client meant: raw header bytes come through
    the parser as Latin-1 characters, RFC 2231 values decoded from their charset."""
    if value is None:
        return None
    if isinstance(value, tuple):
        return email.utils.collapse_rfc2231_value(value)
    return value.encode("latin-1").decode("utf-8", "replace")


def form_unescape(text):
    """The HTML standard's multipart/form-data encoding sends '"', CR and LF in a plain
    name or filename parameter as %22, %0D and %0A; nothing else is escaped."""
    return re.sub(r"%(22|0[dD]|0[aA])", lambda m: chr(int(m.group(1), 16)), text)


def disposition_param(part, wanted):
    """An RFC 2231 extended parameter replaces a plain one of the same name."""
    plain = extended = None
    for key, value in part.get_params(header="content-disposition") or []:
        if key.lower() == wanted:
            if isinstance(value, tuple):
                extended = value
            elif plain is None:
                plain = email.utils.unquote(value)
    if extended is not None:
        return as_text(extended)
    return None if plain is None else form_unescape(as_text(plain))


def saved_name(filename):
    """The receiver keeps the last component after both '/' and '\\', trimmed."""
    return filename.replace("\\", "/").rsplit("/", 1)[-1].strip()


def reference(body, content_type):
    head = b"MIME-Version: 1.0\r\nContent-Type: " + content_type.encode("latin-1") + b"\r\n\r\n"
    # Read as Latin-1 text so that raw UTF-8 in part headers comes back byte for byte.
    msg = email.parser.Parser(policy=email.policy.compat32).parsestr((head + body).decode("latin-1"))
    if not msg.is_multipart():
        raise SystemExit("oracle: the body is not multipart: " + content_type)
    files, params = [], []
    for part in msg.get_payload():
        name = disposition_param(part, "name")
        filename = disposition_param(part, "filename")
        data = part.get_payload(decode=True) or b""
        if filename:
            raw_type = part.get("content-type")
            media = str(raw_type).split(";", 1)[0].strip().lower() if raw_type is not None else ""
            files.append({"field": name or "", "filename": saved_name(filename), "content_type": media,
                          "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        elif name:
            params.append({"name": name.strip(),
                           "value": data.replace(b"\r\n", b"\n").decode("utf-8", "replace")})
    return files, params


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--body", required=True)
    ap.add_argument("--content-type", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--saved-under")
    args = ap.parse_args()
    body = open(args.body, "rb").read()
    manifest = json.load(open(args.manifest, encoding="utf-8"))
    files, params = reference(body, args.content_type)
    problems = []
    if not manifest.get("ok"):
        problems.append("receiver failed: %r" % manifest.get("error"))
    got_files = manifest.get("files", [])
    if len(got_files) != len(files):
        problems.append("files: %d received, %d in the body" % (len(got_files), len(files)))
    for i, (want, got) in enumerate(zip(files, got_files)):
        for key in ("field", "filename", "content_type", "size", "sha256"):
            have = got.get(key)
            if key == "content_type" and isinstance(have, str):
                have = have.split(";", 1)[0].strip().lower()  # the CGI road keeps the field as written
            if want[key] != have:
                problems.append("file %d %s: received %r, the body has %r" % (i, key, have, want[key]))
        if args.saved_under:
            path = got.get("saved_path", "")
            root = os.path.realpath(args.saved_under)
            real = os.path.realpath(path) if path else ""
            if not path or os.path.dirname(real) != root:
                problems.append("file %d saved at %r, not inside %r" % (i, path, root))
            elif hashlib.sha256(open(path, "rb").read()).hexdigest() != want["sha256"]:
                problems.append("file %d: the saved bytes differ from the body's" % i)
        elif got.get("saved_path"):
            problems.append("file %d: saved at %r though kept in memory" % (i, got.get("saved_path")))
    got_params = manifest.get("params", [])
    if [(p["name"], p["value"]) for p in got_params] != [(p["name"], p["value"]) for p in params]:
        problems.append("params: received %r, the body has %r" % (got_params, params))
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
