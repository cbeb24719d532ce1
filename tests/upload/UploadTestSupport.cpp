#include "upload/UploadTestSupport.h"

#include <strings.h>

#include <cstring>
#include <sstream>

#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

namespace uploadtest {

DWORD SocketLikeOutput::write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor,
                              LogBase*) {
  if (!data || elemSize == 0 || count == 0) return 0;
  const size_t index = writes++;
  if (hook) hook(index);
  if (clockStepMs) zvseam::advanceClock(clockStepMs);
  ULONGLONG n = static_cast<ULONGLONG>(elemSize) * count;
  if (callMonitor && countOnMonitor) {
    bool abort = false;
    callMonitor->consumeBytes(n, &abort);
    if (abort) return 0;
  }
  if (acceptLimit >= 0) {
    const ULONGLONG room = static_cast<ULONGLONG>(acceptLimit) > bytes.size()
                               ? static_cast<ULONGLONG>(acceptLimit) - bytes.size()
                               : 0;
    if (n > room) n = room;
  }
  bytes.append(static_cast<const char*>(data), static_cast<size_t>(n));
  return static_cast<DWORD>(n / elemSize);
}

void RecordingSink::record(char kind, int percent, bool* abort) {
  Event e{kind, percent, GetTickCount64(), watched ? watched->size() : 0};
  events.push_back(e);
  *abort = answerAbort ? answerAbort(e) : false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  h.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 15]);
  }
  return h.empty() ? "-" : h;
}

namespace {

// stdin: one line per expected part, then a line "END", then the request.
// Each parser's parts are compared with the expectations; the script prints
// "OK" or one line per difference.
const char kMultipartOracle[] = R"PY(
import sys, io, email, email.parser, email.policy
import multipart
from werkzeug.formparser import parse_form_data

raw = sys.stdin.buffer.read()
layout, request = raw.split(b'\nEND\n', 1)
def unhex(t):
    return b'' if t == '-' else bytes.fromhex(t)
expected = []
for line in layout.decode().splitlines():
    name, isfile, fname, ctype, data = line.split(' ')
    if data.startswith('@'):
        data = open(unhex(data[1:]).decode(), 'rb').read()
    else:
        data = unhex(data)
    expected.append((unhex(name), isfile == '1', unhex(fname) if isfile == '1' else None,
                     None if ctype == '-' else ctype, data))

problems = []
if b'\r\n\r\n' not in request:
    print('no request head: %r' % request[:200]); sys.exit(0)
head_end = request.find(b'\r\n\r\n')
head, body = request[:head_end], request[head_end + 4:]
fields = {}
for l in head.split(b'\r\n')[1:]:
    k, v = l.split(b': ', 1)
    fields.setdefault(k.lower(), v)
clen = int(fields[b'content-length'])
if clen != len(body):
    problems.append('Content-Length %d, body %d bytes' % (clen, len(body)))
ctype_field = fields[b'content-type']
boundary = ctype_field.split(b'boundary=', 1)[1]

def show(p):
    n, f, fn, ct, d = p
    return '(%r file=%r filename=%r ctype=%r %d bytes %r)' % (n, f, fn, ct, len(d), d[:40])

def compare(parser, got):
    if len(got) != len(expected):
        problems.append('%s: %d parts, expected %d: %s' % (parser, len(got), len(expected),
                                                            [show(g) for g in got][:6]))
        return
    for i, (g, e) in enumerate(zip(got, expected)):
        if g != e:
            problems.append('%s part %d: got %s expected %s' % (parser, i, show(g), show(e)))

# email package
try:
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b'Content-Type: ' + ctype_field + b'\r\n\r\n' + body)
    got = []
    for p in msg.iter_parts():
        name = p.get_param('name', header='content-disposition')
        fname = p.get_param('filename', header='content-disposition')
        ct = p.get_content_type() if 'content-type' in p else None
        got.append((name.encode(), fname is not None, None if fname is None else fname.encode(), ct,
                    p.get_payload(decode=True)))
    if msg.defects:
        problems.append('email defects: %r' % msg.defects)
    compare('email', got)
except Exception as ex:
    problems.append('email: %r' % ex)

# python-multipart
try:
    parts = []
    cur = {}
    def begin():
        cur.clear(); cur.update(h=[], f=b'', v=b'', d=[])
    def hf(d, s, e): cur['f'] += d[s:e]
    def hv(d, s, e): cur['v'] += d[s:e]
    def he():
        cur['h'].append((cur['f'].lower(), cur['v'])); cur['f'] = b''; cur['v'] = b''
    def pd(d, s, e): cur['d'].append(d[s:e])
    def pe(): parts.append((list(cur['h']), b''.join(cur['d'])))
    mp = multipart.MultipartParser(boundary, callbacks=dict(on_part_begin=begin, on_header_field=hf,
        on_header_value=hv, on_header_end=he, on_part_data=pd, on_part_end=pe))
    for i in range(0, len(body), 65536):
        mp.write(body[i:i + 65536])
    mp.finalize()
    got = []
    for h, d in parts:
        hd = dict(h)
        _, opts = multipart.multipart.parse_options_header(hd[b'content-disposition'])
        ct = hd.get(b'content-type')
        got.append((opts[b'name'], b'filename' in opts, opts.get(b'filename'),
                    None if ct is None else ct.decode(), d))
    compare('python-multipart', got)
except Exception as ex:
    problems.append('python-multipart: %r' % ex)

# werkzeug, in order of the parts as its multi-dicts keep them
try:
    environ = {'REQUEST_METHOD': 'POST', 'CONTENT_TYPE': ctype_field.decode('latin-1'),
               'CONTENT_LENGTH': str(len(body)), 'wsgi.input': io.BytesIO(body)}
    _, form, files = parse_form_data(environ, max_form_memory_size=None)
    fields_left = list(form.items(multi=True))
    files_left = list(files.items(multi=True))
    got = []
    for e in expected:
        if e[1]:
            if not files_left:
                problems.append('werkzeug: missing file part'); break
            k, f = files_left.pop(0)
            ct = f.headers.get('Content-Type')
            got.append((k.encode(), True, f.filename.encode(), ct, f.read()))
        else:
            if not fields_left:
                problems.append('werkzeug: missing field'); break
            k, v = fields_left.pop(0)
            got.append((k.encode(), False, None, None, v.encode()))
    if fields_left or files_left:
        problems.append('werkzeug: extra parts %r %r' % (fields_left[:3], files_left[:3]))
    compare('werkzeug', got)
except Exception as ex:
    problems.append('werkzeug: %r' % ex)

print('\n'.join(problems) if problems else 'OK')
)PY";

const char kHeadOracle[] = R"PY(
import sys, io, http.client
req = sys.stdin.buffer.read()
f = io.BytesIO(req)
line = f.readline()
try:
    msg = http.client.parse_headers(f)
except Exception as ex:
    print('ERROR', repr(ex).encode().hex()); sys.exit(0)
print('LINE', line.rstrip(b'\r\n').hex() or '-')
for k, v in msg.raw_items():
    print('FIELD', k.encode('latin-1').hex() or '-', v.encode('latin-1', 'surrogateescape').hex() or '-')
print('BODY', req[f.tell():].hex() or '-')
)PY";

std::string unhex(const std::string& h) {
  std::string out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

std::string checkMultipart(const std::string& request, const std::vector<ExpectedPart>& parts) {
  std::string layout;
  for (const ExpectedPart& p : parts) {
    layout += toHex(p.name) + " " + (p.isFile ? "1" : "0") + " " + toHex(p.filename) + " " +
            (p.contentType.empty() ? "-" : p.contentType) + " " +
            (p.dataPath.empty() ? toHex(p.data) : "@" + toHex(p.dataPath)) + "\n";
  }
  zvtest::ProcessResult r = zvtest::runPython(kMultipartOracle, layout + "END\n" + request);
  if (r.exitCode != 0) return "python failed: " + r.out;
  if (r.out == "OK\n") return "";
  return r.out;
}

ParsedHead parseHead(const std::string& request) {
  ParsedHead head;
  zvtest::ProcessResult r = zvtest::runPython(kHeadOracle, request);
  if (r.exitCode != 0) {
    head.error = "python failed: " + r.out;
    return head;
  }
  std::istringstream lines(r.out);
  std::string kind, a, b;
  while (lines >> kind) {
    if (kind == "LINE") {
      lines >> a;
      head.requestLine = unhex(a);
    } else if (kind == "FIELD") {
      lines >> a >> b;
      head.fields.emplace_back(unhex(a), unhex(b));
    } else if (kind == "BODY") {
      lines >> a;
      head.body = unhex(a);
    } else if (kind == "ERROR") {
      lines >> a;
      head.error = unhex(a);
    }
  }
  return head;
}

std::string ParsedHead::field(const std::string& name) const {
  for (const auto& f : fields)
    if (strcasecmp(f.first.c_str(), name.c_str()) == 0) return f.second;
  return "";
}

int ParsedHead::countField(const std::string& name) const {
  int n = 0;
  for (const auto& f : fields) n += strcasecmp(f.first.c_str(), name.c_str()) == 0;
  return n;
}

}  // namespace uploadtest
