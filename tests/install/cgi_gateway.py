"""Runs a CGI program for each POST, as a web server's CGI module does: the request's
CONTENT_TYPE and CONTENT_LENGTH in its environment, the body on its standard input, its
"Status:" header and the rest of its output as the answer. Prints its port first.

  cgi_gateway.py PROGRAM
"""
import http.server
import os
import subprocess
import sys

program = sys.argv[1]


class Gateway(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        env = dict(os.environ, REQUEST_METHOD="POST", CONTENT_LENGTH=str(len(body)),
                   CONTENT_TYPE=self.headers.get("Content-Type", ""), GATEWAY_INTERFACE="CGI/1.1")
        out = subprocess.run([program], input=body, env=env, stdout=subprocess.PIPE, timeout=60).stdout
        head, _, rest = out.partition(b"\r\n\r\n")
        status = 200
        fields = []
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.lower() == b"status":
                status = int(value.split()[0])
            elif name:
                fields.append((name.decode(), value.strip().decode()))
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(rest)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(rest)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Gateway)
print(server.server_address[1], flush=True)
server.timeout = 60
server.handle_request()
