#!/usr/bin/python3
"""A stand-in for the cloud service, for tests of the agent's cloud link.

Written from the service interface alone: it shares no code with the agent. At start it makes a
throw-away certificate authority and a certificate for localhost and 127.0.0.1, serves HTTPS on
127.0.0.1 at a free port and prints one JSON line: {"port", "ca_file", "config_public_key"}.

It is steered by JSON lines on standard input, each answered by one JSON line on standard output:
  {"cmd": "issue_token"}                               -> {"token": ...} (single use, 10 minutes)
  {"cmd": "register_device", "device_id", "public_key"} -> {"ok": true}  (as if paired earlier)
  {"cmd": "script", "route": R, "actions": [A, ...]}   -> {"ok": true}  (one action per request)
  {"cmd": "stats"}                                     -> counts of what arrived
  {"cmd": "stop_serving"}                              -> {"ok": true}  (the port then refuses)
  {"cmd": "add_credential", "credential": C}          -> {"ok": true}  (a device credential the token route takes)
  {"cmd": "release_held"}                               -> {"released": n} (held sync answers go out)
Routes are "pair", "heartbeat", "sync" and "token". An action is an object:
  {"kind": "normal"}                         checks and answers as a service would
  {"kind": "status", "status": N, "body": J} answers N with J as JSON (or "raw": text), no checks
  {"kind": "hang"}                           accepts the request and never answers
  {"kind": "large", "status": N, "size": B}  answers N with a JSON body of exactly B bytes
  heartbeat: {"kind": "config", "config": C, "tamper": bool, "signature": S}
             answers a config_update of C signed with the test configuration key
  sync:      {"kind": "errors", "indices": [i, ...]} refuses the events at those batch positions
             {"kind": "non_json"}                    answers 200 with a body that is not JSON
             {"kind": "drop_after_storing"}          counts the events, then drops the connection
             {"kind": "hold_after_storing"}          counts the events, then answers only once released
  token:     {"kind": "token", "lifetime": N | null | "absent", "token": T}
             issues an access token (T, else a fresh one) with that lifetime; with "valid": false
             the WebSocket will not take it

POST /v1/devices/token checks the bearer credential (401 otherwise) and answers {"accessToken",
"expiresInSeconds": 3600}. The WebSocket at /v1/agent refuses the upgrade with 401 unless it gets an
issued access token and "X-Protocol-Version: 2". It logs every text it receives, acknowledges
EVENTs (counting them by event_id), and answers pings unless told not to. Messages it sends go to a
resume log; after a HELLO it delivers every logged message after "resume_after" (all of them for
null) that was not acknowledged. WebSocket commands:
  {"cmd": "ws_config", ...}          options: auto_ack_events, answer_pings, record_acks (bools)
  {"cmd": "inject", "texts": [T, ...]}                  logs and sends raw texts
  {"cmd": "inject_bytes", "hex": H}                     logs and sends these bytes as a text frame, valid
                                      UTF-8 or not
  {"cmd": "inject_payloads", "payloads": [P, ...], "message_ids": [...]?, "version": N?}
                                      wraps each payload in an envelope; answers {"message_ids"}
  {"cmd": "ws_ping", "data": D}      pings the agent
  {"cmd": "ws_binary"}               sends a binary frame
  {"cmd": "ws_close", "code": N, "message": M}  sends a Close frame
  {"cmd": "ws_drop"}                 drops the TCP connection
  {"cmd": "ws_stats"}                connections, headers, hellos, received envelopes, acks, pongs,
                                      closes from the agent, event counts, ack latencies (ms)
Closing standard input ends the process.
"""

import asyncio
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import re
import secrets
import shutil
import ssl
import sys
import tempfile
import time
import uuid

from aiohttp import WSMsgType, web
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID

# RFC 8032, test 2: the configuration-signing key of this fake service.
CONFIG_SEED = bytes.fromhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
TOKEN_LIFETIME = datetime.timedelta(minutes=10)
CLOCK_SKEW = datetime.timedelta(minutes=5)
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def b64(data):
    return base64.b64encode(data).decode()


def make_certificates(folder):
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake cloud test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    ca_file = os.path.join(folder, "ca.pem")
    cert_file = os.path.join(folder, "server.pem")
    key_file = os.path.join(folder, "server.key")
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return ca_file, cert_file, key_file


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def error_answer(status, code):
    return web.json_response({"error": {"code": code}}, status=status)


class FakeCloud:
    def __init__(self):
        self.tokens = {}        # token -> expiry
        self.devices = {}       # device_id -> {"public_key": bytes, "credential": str}
        self.scripts = {"pair": [], "heartbeat": [], "sync": [], "token": []}
        self.requests = {"pair": 0, "heartbeat": 0, "sync": 0, "token": 0}
        self.credentials = set()
        self.access_tokens = set()
        self.token_headers = []
        self.ws = None                  # the open agent connection
        self.ws_request = None
        self.ws_server_closing = False
        self.ws_options = {"auto_ack_events": True, "answer_pings": True, "record_acks": True}
        self.ws_log = []                # [{"id", "text"}] in the order sent
        self.ws_acked = set()
        self.ws_sent_at = {}            # message id -> monotonic time of its last send
        self.ws_stats = {"connections": 0, "refused": 0, "headers": [], "hellos": [], "received": [],
                         "acks": [], "pongs": [], "agent_closes": 0, "event_counts": {},
                         "ack_latencies_ms": [], "binary": 0}
        self.rejections = []    # codes of refused requests
        self.event_counts = {}
        self.events = []        # every event as received, in order
        self.batch_sizes = []
        self.content_types = set()
        self.config_key = Ed25519PrivateKey.from_private_bytes(CONFIG_SEED)
        self.hanging = []
        self.held = []                  # futures of sync answers held after storing

    def next_action(self, route):
        script = self.scripts[route]
        return script.pop(0) if script else {"kind": "normal"}

    def reject(self, status, code):
        self.rejections.append(code)
        return error_answer(status, code)

    # Checks common to every signed request; answers an error response or None.
    def check_signed(self, body, signed_text, public_key):
        timestamp = body.get("timestamp")
        if not isinstance(timestamp, str) or not TIMESTAMP.match(timestamp):
            return self.reject(400, "stale_timestamp")
        sent = datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%S.%fZ")
        if abs(datetime.datetime.utcnow() - sent) > CLOCK_SKEW:
            return self.reject(401, "stale_timestamp")
        try:
            signature = base64.b64decode(body.get("signature", ""), validate=True)
            Ed25519PublicKey.from_public_bytes(public_key).verify(signature, signed_text.encode())
        except (InvalidSignature, ValueError, TypeError):
            return self.reject(401, "invalid_signature")
        return None

    async def read_body(self, request):
        self.content_types.add(request.headers.get("Content-Type", ""))
        try:
            body = json.loads(await request.read())
        except ValueError:
            return None
        return body if isinstance(body, dict) else None

    async def scripted(self, action):
        if action["kind"] == "hang":
            waiter = asyncio.get_running_loop().create_future()
            self.hanging.append(waiter)
            await waiter
        if action["kind"] == "large":
            # A JSON body of exactly this many bytes.
            head = '{"errors":[]'
            return web.Response(status=action["status"], text=head + " " * (action["size"] - len(head) - 1) + "}")
        if action["kind"] == "status":
            if "raw" in action:
                return web.Response(status=action["status"], text=action["raw"])
            return web.json_response(action.get("body", {}), status=action["status"])
        return None

    async def pair(self, request):
        self.requests["pair"] += 1
        action = self.next_action("pair")
        answer = await self.scripted(action)
        if answer is not None:
            return answer
        body = await self.read_body(request)
        if body is None:
            return self.reject(400, "bad_request")
        token = body.get("pairing_token")
        expiry = self.tokens.get(token)
        if expiry is None or expiry < datetime.datetime.utcnow():
            return self.reject(400, "invalid_pairing_token")
        try:
            public_key = base64.b64decode(body.get("public_key", ""), validate=True)
        except ValueError:
            return self.reject(400, "invalid_signature")
        device_id = body.get("device_id")
        if len(public_key) != 32 or device_id != "dev_" + hashlib.sha256(public_key).hexdigest()[:16]:
            return self.reject(400, "invalid_signature")
        failed = self.check_signed(body, "pair.%s.%s.%s" % (token, device_id, body.get("timestamp")), public_key)
        if failed:
            return failed
        name = body.get("display_name")
        if not isinstance(name, str) or not name or name != name.strip():
            return self.reject(400, "bad_request")
        del self.tokens[token]
        credential = "cred-" + secrets.token_hex(16)
        self.credentials.add(credential)
        self.devices[device_id] = {"public_key": public_key, "credential": credential, "name": name}
        return web.json_response({"device_id": device_id, "device_credential": credential})

    def known_device(self, body):
        device = self.devices.get(body.get("device_id"))
        return device["public_key"] if device else None

    async def heartbeat(self, request):
        self.requests["heartbeat"] += 1
        action = self.next_action("heartbeat")
        answer = await self.scripted(action)
        if answer is not None:
            return answer
        body = await self.read_body(request)
        if body is None:
            return self.reject(400, "bad_request")
        public_key = self.known_device(body)
        if public_key is None:
            return self.reject(401, "unknown_device")
        failed = self.check_signed(body, "heartbeat.%s.%s" % (body["device_id"], body.get("timestamp")), public_key)
        if failed:
            return failed
        if action["kind"] != "config":
            return web.json_response({"server_time": datetime.datetime.utcnow().isoformat() + "Z"})
        config = action["config"]
        signature = action.get("signature") or b64(self.config_key.sign(canonical(config)))
        if action.get("tamper"):
            raw = bytearray(base64.b64decode(signature))
            raw[0] ^= 1
            signature = b64(bytes(raw))
        return web.json_response({"config_update": {"config": config, "signature": signature}})

    async def sync(self, request):
        self.requests["sync"] += 1
        action = self.next_action("sync")
        answer = await self.scripted(action)
        if answer is not None:
            return answer
        body = await self.read_body(request)
        if body is None:
            return self.reject(400, "bad_request")
        public_key = self.known_device(body)
        if public_key is None:
            return self.reject(401, "unknown_device")
        failed = self.check_signed(body, "sync.%s.%s" % (body["device_id"], body.get("timestamp")), public_key)
        if failed:
            return failed
        events = body.get("events")
        if not isinstance(events, list) or len(events) > 50:
            return self.reject(400, "bad_request")
        self.batch_sizes.append(len(events))
        for event in events:
            event_id = event.get("event_id")
            self.event_counts[event_id] = self.event_counts.get(event_id, 0) + 1
            self.events.append(event)
        if action["kind"] == "hold_after_storing":
            waiter = asyncio.get_running_loop().create_future()
            self.held.append(waiter)
            await waiter
        if action["kind"] == "drop_after_storing":
            request.transport.abort()
            raise asyncio.CancelledError()
        if action["kind"] == "non_json":
            return web.Response(status=200, text="<html>accepted</html>")
        refused = []
        if action["kind"] == "errors":
            refused = [{"event_id": events[i]["event_id"], "code": "rejected"} for i in action["indices"]]
        return web.json_response({"accepted": len(events) - len(refused), "errors": refused})

    async def token(self, request):
        self.requests["token"] += 1
        action = self.next_action("token")
        authorization = request.headers.get("Authorization", "")
        self.token_headers.append(authorization)
        answer = await self.scripted(action)
        if answer is not None:
            return answer
        if not authorization.startswith("Bearer ") or authorization[7:] not in self.credentials:
            return self.reject(401, "invalid_credential")
        access = action.get("token")
        if access is None:
            access = "at-" + secrets.token_hex(16)
        if action.get("valid", True):
            self.access_tokens.add(access)
        body = {"accessToken": access}
        lifetime = action.get("lifetime", 3600) if action["kind"] == "token" else 3600
        if lifetime != "absent":
            body["expiresInSeconds"] = lifetime
        return web.json_response(body)

    def envelope(self, payload, message_id=None, version=2):
        return json.dumps({"protocol_version": version, "message_id": message_id or str(uuid.uuid4()),
                           "sent_at": datetime.datetime.utcnow().isoformat() + "Z", "payload": payload},
                          separators=(",", ":"))

    async def ws_send_text(self, text, message_id):
        if message_id:
            self.ws_sent_at[message_id] = time.monotonic()
        if self.ws is not None and not self.ws.closed:
            try:
                if isinstance(text, bytes):
                    # The frame as given, whether or not it is UTF-8.
                    await self.ws._writer._send_frame(text, WSMsgType.TEXT)
                else:
                    await self.ws.send_str(text)
            except (ConnectionError, RuntimeError):
                pass

    async def deliver(self, entries):
        for entry in entries:
            await self.ws_send_text(entry["text"], entry["id"])

    def after_resume_point(self, resume_after):
        start = 0
        if resume_after is not None:
            for index, entry in enumerate(self.ws_log):
                if entry["id"] == resume_after:
                    start = index + 1
        return [e for e in self.ws_log[start:] if e["id"] not in self.ws_acked]

    async def on_agent_text(self, ws, text):
        try:
            envelope = json.loads(text)
        except ValueError:
            envelope = {"unreadable": text}
        self.ws_stats["received"].append(envelope)
        payload = envelope.get("payload") if isinstance(envelope, dict) else None
        if not isinstance(payload, dict):
            return
        kind = payload.get("type")
        if kind == "HELLO":
            self.ws_stats["hellos"].append(payload.get("resume_after"))
            await self.deliver(self.after_resume_point(payload.get("resume_after")))
        elif kind == "ACKNOWLEDGED":
            message_id = payload.get("message_id")
            self.ws_stats["acks"].append(message_id)
            if message_id in self.ws_sent_at:
                self.ws_stats["ack_latencies_ms"].append((time.monotonic() - self.ws_sent_at[message_id]) * 1000.0)
            if self.ws_options["record_acks"]:
                self.ws_acked.add(message_id)
        elif kind == "EVENT":
            event_id = payload.get("event_id")
            counts = self.ws_stats["event_counts"]
            counts[event_id] = counts.get(event_id, 0) + 1
            if self.ws_options["auto_ack_events"]:
                await ws.send_str(self.envelope({"type": "EVENT_ACKNOWLEDGED", "event_id": event_id}))

    async def agent(self, request):
        authorization = request.headers.get("Authorization", "")
        version = request.headers.get("X-Protocol-Version")
        self.ws_stats["headers"].append({"authorization": authorization, "version": version})
        if (not authorization.startswith("Bearer ") or authorization[7:] not in self.access_tokens
                or version != "2"):
            self.ws_stats["refused"] += 1
            return web.Response(status=401, text="unauthorized")
        ws = web.WebSocketResponse(autoping=False, max_msg_size=8 * 1024 * 1024)
        await ws.prepare(request)
        self.ws = ws
        self.ws_request = request
        self.ws_server_closing = False
        self.ws_stats["connections"] += 1
        try:
            while True:
                message = await ws.receive()
                if message.type in (WSMsgType.CLOSED, WSMsgType.CLOSING, WSMsgType.ERROR):
                    break
                if message.type == WSMsgType.TEXT:
                    await self.on_agent_text(ws, message.data)
                elif message.type == WSMsgType.PING:
                    if self.ws_options["answer_pings"]:
                        await ws.pong(message.data)
                elif message.type == WSMsgType.PONG:
                    self.ws_stats["pongs"].append(message.data.decode(errors="replace"))
                elif message.type == WSMsgType.CLOSE:
                    # The answer to the agent's Close frame has gone out already.
                    if not self.ws_server_closing:
                        self.ws_stats["agent_closes"] += 1
                    break
        finally:
            if self.ws is ws:
                self.ws = None
        return ws

    async def ws_command(self, message):
        cmd = message["cmd"]
        if cmd == "ws_config":
            for key in self.ws_options:
                if key in message:
                    self.ws_options[key] = bool(message[key])
            return {"ok": True}
        if cmd == "inject":
            for text in message["texts"]:
                message_id = None
                try:
                    parsed = json.loads(text)
                    message_id = parsed.get("message_id") if isinstance(parsed, dict) else None
                except (ValueError, RecursionError):
                    pass
                entry = {"id": message_id, "text": text}
                self.ws_log.append(entry)
                await self.deliver([entry])
            return {"ok": True}
        if cmd == "inject_bytes":
            entry = {"id": None, "text": bytes.fromhex(message["hex"])}
            self.ws_log.append(entry)
            await self.deliver([entry])
            return {"ok": True}
        if cmd == "inject_payloads":
            ids = message.get("message_ids") or [str(uuid.uuid4()) for _ in message["payloads"]]
            entries = []
            for payload, message_id in zip(message["payloads"], ids):
                entry = {"id": message_id, "text": self.envelope(payload, message_id, message.get("version", 2))}
                self.ws_log.append(entry)
                entries.append(entry)
            await self.deliver(entries)
            return {"message_ids": ids}
        if self.ws is None or self.ws.closed:
            return {"ok": False, "error": "no open connection"}
        if cmd in ("ws_ping", "ws_binary"):
            # The connection may be closing under the command (the agent ending it on a missed
            # heartbeat): that answers like no connection, and the control loop lives on.
            try:
                if cmd == "ws_ping":
                    await self.ws.ping(message.get("data", "").encode())
                else:
                    await self.ws.send_bytes(b"\x00\x01")
            except ConnectionResetError:
                return {"ok": False, "error": "no open connection"}
        elif cmd == "ws_close":
            # Written straight to the connection: the handler's read loop then sees the agent's
            # answer, which is not a Close of the agent's own.
            self.ws_server_closing = True
            await self.ws._writer.close(message.get("code", 1000), message.get("message", "").encode())
        elif cmd == "ws_drop":
            transport = self.ws_request.transport if self.ws_request is not None else None
            if transport is not None:
                transport.abort()
        return {"ok": True}

    def command(self, message):
        cmd = message.get("cmd")
        if cmd == "issue_token":
            token = secrets.token_urlsafe(12)
            self.tokens[token] = datetime.datetime.utcnow() + TOKEN_LIFETIME
            return {"token": token}
        if cmd == "register_device":
            public_key = base64.b64decode(message["public_key"])
            self.devices[message["device_id"]] = {"public_key": public_key, "credential": None, "name": None}
            return {"ok": True}
        if cmd == "add_credential":
            self.credentials.add(message["credential"])
            return {"ok": True}
        if cmd == "release_held":
            held, self.held = self.held, []
            for waiter in held:
                if not waiter.done():
                    waiter.set_result(None)
            return {"released": len(held)}
        if cmd == "ws_stats":
            return dict(self.ws_stats, token_headers=self.token_headers, token_requests=self.requests["token"])
        if cmd == "script":
            self.scripts[message["route"]].extend(message["actions"])
            return {"ok": True}
        if cmd == "stats":
            return {"requests": self.requests, "rejections": self.rejections, "event_counts": self.event_counts,
                    "events": self.events, "batch_sizes": self.batch_sizes,
                    "content_types": sorted(self.content_types),
                    "devices": {k: {"credential": v["credential"], "name": v["name"]} for k, v in self.devices.items()}}
        return {"error": "unknown command"}


async def main():
    folder = tempfile.mkdtemp(prefix="fake-cloud-")
    ca_file, cert_file, key_file = make_certificates(folder)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_file, key_file)

    cloud = FakeCloud()
    app = web.Application(client_max_size=4 * 1024 * 1024)
    app.router.add_post("/v1/devices/pair", cloud.pair)
    app.router.add_post("/v1/devices/heartbeat", cloud.heartbeat)
    app.router.add_post("/v1/sync/events", cloud.sync)
    app.router.add_post("/v1/devices/token", cloud.token)
    app.router.add_get("/v1/agent", cloud.agent)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    public = cloud.config_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(json.dumps({"port": port, "ca_file": ca_file, "config_public_key": b64(public)}), flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=16 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        message = json.loads(line)
        if message.get("cmd") == "stop_serving":
            for waiter in cloud.hanging:
                if not waiter.done():
                    waiter.cancel()
            await site.stop()
            reply = {"ok": True}
        elif message.get("cmd", "").startswith("ws_") and message["cmd"] != "ws_stats" or message.get("cmd", "").startswith("inject"):
            reply = await cloud.ws_command(message)
        else:
            reply = cloud.command(message)
        print(json.dumps(reply), flush=True)
    await runner.cleanup()
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
