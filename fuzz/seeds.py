#!/usr/bin/env python3
"""Writes the seeds that carry signed values (console tokens, the session
cookie) for the token and request targets, with the keys those targets
use. Run from the repository root: python3 fuzz/seeds.py"""
import base64, hashlib, hmac, json, os

def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def token(key, payload, alg="HS256"):
    head = b64(json.dumps({"alg": alg, "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64(json.dumps(payload, separators=(",", ":")).encode())
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384}[alg]
    sig = hmac.new(key.encode(), f"{head}.{body}".encode(), digest).digest()
    return f"{head}.{body}.{b64(sig)}"

def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)

user = {"TenantID": 1, "UserID": 2, "Token": "tok", "SessionKey": "sk-fuzz"}

# token: a token as it stands, header and payload to be signed, cookies.
key = "fuzz-console-key"
write("fuzz/corpus/token/valid", token(key, dict(user, iat=1600000000, iss="korva")))
write("fuzz/corpus/token/hs384", token(key, user, "HS384"))
write("fuzz/corpus/token/expired", token(key, dict(user, exp=1600000000)))
write("fuzz/corpus/token/none", b64(b'{"alg":"none"}') + "." + b64(json.dumps(user).encode()) + ".")
write("fuzz/corpus/token/signed-claims",
      '{"alg":"HS256","typ":"JWT"}\n{"TenantID":"1","UserID":2.5,"exp":"x","nbf":99999999999}')
write("fuzz/corpus/token/signed-user",
      '{"alg":"HS256"}\n{"TenantID":1,"UserID":2,"Token":"t","SessionKey":"s","aud":"a","jti":"j","sub":"s"}')
sid = "fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz"
mac = hmac.new(b"fuzz-session-secret", f"session|{sid}".encode(), hashlib.sha256).digest()
write("fuzz/corpus/token/cookie", f"theme=dark; session={sid}.{b64(mac)}; session=x.y;;=;a")

# request: the console's keys are those of request_fuzz.cc.
console_token = token("fuzz-jwt-secret", user)
mac = hmac.new(b"fuzz-session", f"session|{sid}".encode(), hashlib.sha256).digest()
cookie = f"session={sid}.{b64(mac)}"

def req(method, target, headers=(), body=""):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1:8080", *headers]
    if body or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(body.encode())}")
    return "\r\n".join(lines) + "\r\n\r\n" + body

auth = f"Authorization: Bearer {console_token}"
json_h = "Content-Type: application/json"
form_h = "Content-Type: application/x-www-form-urlencoded"
r = "fuzz/corpus/request/"
write(r + "static", req("GET", "/index.html") + req("HEAD", "/app.js?v=1") + req("GET", "/../../etc/passwd"))
write(r + "captcha-login", req("GET", "/v1/captcha") +
      req("POST", "/v1/login", [json_h], '{"username":"ann","password":"pw","captcha_id":"c1","captcha_value":"1234"}'))
write(r + "login-form", req("POST", "/v1/login", [form_h, "Origin: http://127.0.0.1:8080"],
                            "username=nobody&password=p%20w&captcha_id=c1&captcha_value=1+2"))
write(r + "jobs-token", req("GET", "/v1/jobs?page=1&per_page=10", [auth]) +
      req("GET", "/v1/job/7", [auth]) + req("GET", "/v1/job/7/tasks?page=x", [auth]) +
      req("GET", "/v1/task/-9223372036854775808", [auth]))
write(r + "job-write", req("POST", "/v1/job", [auth, json_h],
      '{"job_name":"home","job_type":"file","source":"[\\"/home\\"]","schedule_type":"cron","cron_minute":"0","cron_hour":"2"}') +
      req("PUT", "/v1/job/7", [auth, json_h], '{"job_name":"x","is_enabled":true}') +
      req("POST", "/v1/job/7/run", [auth]) + req("DELETE", "/v1/job/7", [auth]))
write(r + "session", req("GET", "/v1/device/status", [f"Cookie: {cookie}"]) +
      req("POST", "/v1/restore", [f"Cookie: {cookie}", json_h, "Origin: http://127.0.0.1:8080"],
          '{"task_id":3,"target":"/tmp/r","source":["/home/a.txt"]}') +
      req("DELETE", "/v1/task/3", [f"Cookie: {cookie}", "Origin: http://evil.example"]))
write(r + "browse", req("GET", "/v1/explore?dir=/home/../", [auth]) + req("GET", "/v1/explore2", [auth]) +
      req("GET", "/v1/snapshot/4f1c2a9b?curPage=2", [auth]) + req("GET", "/v1/snapshot2?snapshot=zz&curPage=", [auth]))
write(r + "device", req("GET", "/v1/info", [auth]) + req("GET", "/v1/devices?page=1", [auth]) +
      req("GET", "/v1/device/verdict", [auth]) +
      req("POST", "/v1/device/init", [auth, form_h], "device_name=h&storage_backend_id=1"))
write(r + "odd", req("OPTIONS", "/v1/jobs", ["Origin: http://x", "Access-Control-Request-Method: PUT"]) +
      req("GET", "/v1/ws", [auth, "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]) +
      "GET /v1/jobs HTTP/1.1\r\nHost: evil.example\r\n\r\n" +
      "POST /v1/login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nuser\r\n0\r\n\r\n" +
      "GET /%2e%2e/%zz?a=%&b HTTP/1.0\r\n\r\n")
