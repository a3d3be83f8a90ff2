#!/usr/bin/python3
"""An Identity v2 password sign-in in front of Swift's tempauth.

  identity_shim.py PORT TEMPAUTH_URL ACCOUNTS_FILE

Serves POST /v2.0/tokens on 127.0.0.1:PORT. The body's
auth.passwordCredentials (username, password) is checked by tempauth's
GET TEMPAUTH_URL with X-Auth-User "<account>:<username>" and X-Auth-Key
"<password>", where ACCOUNTS_FILE maps each user name to its tempauth account
(one "user account" pair a line). A token that tempauth gives is answered in
the v2 form: access.token.id and .expires (RFC 3339, from tempauth's token
life), and an "object-store" catalog entry whose first endpoint's publicURL is
tempauth's storage URL. Refused credentials give 401, a malformed body 400.
GET /v2.0 answers the version document (used to see that the shim is up).

Only the standard library of Debian's python3 is used.
"""

import datetime
import http.client
import http.server
import json
import sys
import urllib.parse

MAX_BODY = 64 * 1024
TENANT = "storage"


def rfc3339(ts):
    return datetime.datetime.fromtimestamp(int(ts), datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


class Shim(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, tempauth_url, accounts):
        super().__init__(("127.0.0.1", port), Handler)
        self.tempauth = urllib.parse.urlsplit(tempauth_url)
        self.accounts = accounts

    def tempauth_sign_in(self, account, user, password):
        """(status, headers) of tempauth's answer."""
        conn = http.client.HTTPConnection(self.tempauth.hostname, self.tempauth.port, timeout=10)
        try:
            conn.request("GET", self.tempauth.path, headers={
                "X-Auth-User": account + ":" + user,
                "X-Auth-Key": password,
            })
            resp = conn.getresponse()
            resp.read()
            return resp.status, resp.headers
        finally:
            conn.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "identity-shim"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def answer(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if status == 401:
            self.send_header("WWW-Authenticate", 'Keystone uri="http://%s:%d"' % self.server.server_address)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def fail(self, status, title, message):
        self.answer(status, {"error": {"message": message, "code": status, "title": title}})

    def route(self):
        return self.path.split("?", 1)[0].rstrip("/")

    def do_GET(self):
        if self.route() == "/v2.0":
            self.answer(200, {"version": {"id": "v2.0", "status": "stable", "links": [
                {"rel": "self", "href": "http://%s:%d/v2.0/" % self.server.server_address}]}})
        elif self.route() == "/v2.0/tokens":
            self.fail(405, "Method Not Allowed", "The request method is not allowed.")
        else:
            self.fail(404, "Not Found", "The resource could not be found.")

    do_HEAD = do_GET

    def do_POST(self):
        if self.route() != "/v2.0/tokens":
            self.drain()
            self.fail(404, "Not Found", "The resource could not be found.")
            return
        body = self.read_body()
        if body is None:
            return
        creds = parse_password_form(body)
        if isinstance(creds, str):
            self.fail(400, "Bad Request", creds)
            return
        user, password, tenant = creds
        account = self.server.accounts.get(user)
        if account is None or (tenant is not None and tenant != TENANT):
            self.unauthorized()
            return
        try:
            status, headers = self.server.tempauth_sign_in(account, user, password)
        except OSError as e:
            self.fail(503, "Service Unavailable", "object store sign-in unreachable: %s" % e)
            return
        if status == 401:
            self.unauthorized()
            return
        token = headers.get("X-Auth-Token", "")
        storage = headers.get("X-Storage-Url", "")
        if status // 100 != 2 or not token or not storage:
            self.fail(503, "Service Unavailable", "object store sign-in answered HTTP %d" % status)
            return
        try:
            life = int(headers.get("X-Auth-Token-Expires", "0"))
        except ValueError:
            life = 0
        now = datetime.datetime.now(datetime.timezone.utc).timestamp()
        tenant_id = storage.rstrip("/").rsplit("/", 1)[-1]
        self.answer(200, {"access": {
            "token": {
                "id": token,
                "issued_at": rfc3339(now),
                "expires": rfc3339(now + life),
                "tenant": {"id": tenant_id, "name": TENANT, "enabled": True, "description": None},
            },
            "serviceCatalog": [
                {"type": "identity", "name": "keystone", "endpoints_links": [], "endpoints": [{
                    "region": "RegionOne",
                    "publicURL": "http://%s:%d/v2.0" % self.server.server_address,
                    "internalURL": "http://%s:%d/v2.0" % self.server.server_address,
                    "adminURL": "http://%s:%d/v2.0" % self.server.server_address,
                }]},
                {"type": "object-store", "name": "swift", "endpoints_links": [], "endpoints": [{
                    "region": "RegionOne",
                    "publicURL": storage,
                    "internalURL": storage,
                    "adminURL": storage.split("/v1/", 1)[0],
                }]},
            ],
            "user": {"id": account + ":" + user, "name": user, "username": user,
                     "roles": [{"name": "admin"}], "roles_links": []},
            "metadata": {"is_admin": 0, "roles": []},
        }})

    def unauthorized(self):
        self.fail(401, "Unauthorized", "The request you have made requires authentication.")

    def drain(self):
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = 0
        if 0 < n <= MAX_BODY:
            self.rfile.read(n)
        elif n > MAX_BODY:
            self.close_connection = True

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.close_connection = True
            self.fail(411, "Length Required", "A Content-Length is required.")
            return None
        raw = self.headers.get("Content-Length")
        try:
            n = int(raw)
        except (TypeError, ValueError):
            self.close_connection = True
            self.fail(400, "Bad Request", "A valid Content-Length is required.")
            return None
        if n < 0 or n > MAX_BODY:
            self.close_connection = True
            self.fail(413 if n > 0 else 400, "Request Entity Too Large" if n > 0 else "Bad Request",
                      "Request body size is not acceptable.")
            return None
        return self.rfile.read(n)


def parse_password_form(body):
    """(username, password, tenantName or None), or a text saying what is wrong."""
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return "Malformed request body: not JSON."
    auth = doc.get("auth") if isinstance(doc, dict) else None
    if not isinstance(auth, dict):
        return "Expecting to find auth in request body."
    creds = auth.get("passwordCredentials")
    if not isinstance(creds, dict):
        return "Expecting to find passwordCredentials in auth."
    user = creds.get("username")
    password = creds.get("password")
    if not isinstance(user, str) or not user:
        return "Expecting to find username in passwordCredentials."
    if not isinstance(password, str):
        return "Expecting to find password in passwordCredentials."
    tenant = auth.get("tenantName")
    if tenant is not None and not isinstance(tenant, str):
        return "tenantName must be a string."
    return user, password, tenant


def load_accounts(path):
    accounts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                accounts[parts[0]] = parts[1]
    return accounts


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    server = Shim(int(argv[1]), argv[2], load_accounts(argv[3]))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv)
