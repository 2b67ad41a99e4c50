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
Routes are "pair", "heartbeat" and "sync". An action is an object:
  {"kind": "normal"}                         checks and answers as a service would
  {"kind": "status", "status": N, "body": J} answers N with J as JSON (or "raw": text), no checks
  {"kind": "hang"}                           accepts the request and never answers
  {"kind": "large", "status": N, "size": B}  answers N with a JSON body of exactly B bytes
  heartbeat: {"kind": "config", "config": C, "tamper": bool, "signature": S}
             answers a config_update of C signed with the test configuration key
  sync:      {"kind": "errors", "indices": [i, ...]} refuses the events at those batch positions
             {"kind": "non_json"}                    answers 200 with a body that is not JSON
             {"kind": "drop_after_storing"}          counts the events, then drops the connection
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

from aiohttp import web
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
        self.scripts = {"pair": [], "heartbeat": [], "sync": []}
        self.requests = {"pair": 0, "heartbeat": 0, "sync": 0}
        self.rejections = []    # codes of refused requests
        self.event_counts = {}
        self.events = []        # every event as received, in order
        self.batch_sizes = []
        self.content_types = set()
        self.config_key = Ed25519PrivateKey.from_private_bytes(CONFIG_SEED)
        self.hanging = []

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
        if action["kind"] == "drop_after_storing":
            request.transport.abort()
            raise asyncio.CancelledError()
        if action["kind"] == "non_json":
            return web.Response(status=200, text="<html>accepted</html>")
        refused = []
        if action["kind"] == "errors":
            refused = [{"event_id": events[i]["event_id"], "code": "rejected"} for i in action["indices"]]
        return web.json_response({"accepted": len(events) - len(refused), "errors": refused})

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
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    public = cloud.config_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(json.dumps({"port": port, "ca_file": ca_file, "config_public_key": b64(public)}), flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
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
        else:
            reply = cloud.command(message)
        print(json.dumps(reply), flush=True)
    await runner.cleanup()
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
