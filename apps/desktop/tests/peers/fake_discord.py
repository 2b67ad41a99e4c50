#!/usr/bin/python3
"""A local stand-in for Discord's REST API and gateway, for the agent's tests.

One process serves the REST routes under /api/v10 and the gateway WebSocket at / on one plain
listener (http, ws) and, with --tls DIR, on a second TLS listener (https, wss) whose certificate is
issued by a test CA kept in DIR (made there when missing: ca.pem, server.pem, server.key; a second,
unrelated CA in other-ca.pem serves tests that need an untrusted certificate with --untrusted).

The test steers it with one JSON object per line on standard input and reads one JSON answer per
line on standard output. The first output line names the ports. Commands:

  {"op": "rest", "path": "/api/v10/users/@me", "responses": [R, ...]}
      Queues answers for GETs of that path; the last one repeats. R: {"status": 200,
      "json": value} or {"status": 429, "body": "raw text"}, optional "reason" (phrase) and
      "delay" (seconds before answering); {"reset": true} drops the connection unanswered and
      {"from_history": true} answers as an unscripted history path would. A path with a query
      ("...?limit=100&before=7") answers only that exact query and comes before the bare path.
      Unscripted paths answer 404 {"message": "404: Not Found"}.
  {"op": "post", "channel_id": "42", "messages": [{"id": "...", "content": "...", "age": s}, ...]}
      Adds messages to the channel's history, as if posted while nobody was connected (nothing is
      dispatched). Ids are decimal. "age" (seconds before now) or "timestamp" sets the message's
      time; now without either. A "message_reference" ({"message_id": ...}) makes it a reply.
      "edited_age" (seconds before now) sets "edited_timestamp", null without it; a message whose
      id the channel holds already takes that one's place, as if edited meanwhile.
      GET /api/v10/channels/{id}/messages answers the history as Discord
      does, unless that path is scripted with "rest": newest id first, at most "limit" (1 to 100,
      default 50) messages, only those with ids below "before" when given; a limit out of range or
      an id that is not decimal answers 400.
  {"op": "release", "label": "..."}
      Lets connections waiting at an "await" step with that label go on.
  {"op": "gateway", "connections": [[step, ...], ...]}
      The script of each coming gateway connection in turn; once they are used up, a connection
      gets HELLO (41250 ms) and is held open. Steps:
        {"send": value}          a text frame with value as compact JSON
        {"send_text": "raw"}     a text frame as given
        {"send_binary": "raw"}   a binary frame
        {"burst": {"count": n, "channel_id": "...", "content": "..."}}
                                 n MESSAGE_CREATE dispatches with rising "s" and ids, each
                                 stamped with the time it is sent
        {"await": "label"}       waits until the test releases the label
        {"expect": op}           waits (10 s at most) for the client's next frame with that op
        {"ping": true}           a ping frame
        {"close": code}          a close frame with that code; null sends one without payload
        {"abort": true}          drops the TCP connection without a close frame
        {"sleep": seconds}
        {"auto_ack": false}      stop answering heartbeats with op 11 (on by default)
        {"hold": true}           waits until the client goes (the default at the end)
  {"op": "log"}                  everything recorded so far
  {"op": "wait", "kind": K, "count": n, "timeout": s, ["gateway_op": op]}
      Waits until n records of kind K (and op, for "frame") exist; answers the log.
  {"op": "clear"}                forgets the log
  A "burst" step records "burst_start" before its first frame.

Each record carries "t", its arrival time in seconds on a monotonic clock. Kinds: "http" (method,
path, query, headers), "ws_open" (conn, path, query, headers), "frame" (conn, type "text",
"binary" or "close", data or code, op when the text is JSON with an op), "ws_end" (conn).
"""

import argparse
import asyncio
import datetime
import json
import os
import ssl
import sys
import time

from aiohttp import WSMsgType, web

HELLO = {"op": 10, "d": {"heartbeat_interval": 41250}}


def make_ca(directory, prefix):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"Fake Discord {prefix} CA")])
    ca_cert = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                            data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                            crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
               .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    names = {"ca": f"{prefix}ca.pem", "cert": f"{prefix}server.pem", "key": f"{prefix}server.key"}
    with open(os.path.join(directory, names["ca"]), "wb") as f:
        f.write(ca_cert.public_bytes(pem))
    with open(os.path.join(directory, names["cert"]), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(directory, names["key"]), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return {k: os.path.join(directory, v) for k, v in names.items()}


class Fake:
    def __init__(self):
        self.log = []
        self.changed = asyncio.Condition()
        self.rest = {}
        self.connections = []
        self.next_conn = 0
        self.history = {}
        self.labels = {}

    async def record(self, entry):
        entry["t"] = time.monotonic()
        async with self.changed:
            self.log.append(entry)
            self.changed.notify_all()

    # REST ------------------------------------------------------------------------------------

    async def handle_rest(self, request):
        await self.record({"kind": "http", "method": request.method, "path": request.path,
                           "query": request.query_string, "headers": headers_of(request)})
        queue = self.rest.get(f"{request.path}?{request.query_string}") or self.rest.get(request.path)
        parts = request.path.split("/")
        if not queue and len(parts) == 6 and parts[3] == "channels" and parts[5] == "messages":
            return self.history_page(parts[4], request.query)
        if not queue:
            return web.json_response({"message": "404: Not Found", "code": 0}, status=404)
        answer = queue.pop(0) if len(queue) > 1 else queue[0]
        if answer.get("delay"):
            await asyncio.sleep(answer["delay"])
        if answer.get("reset"):
            request.transport.abort()
            return web.Response(status=500)
        if answer.get("from_history"):
            return self.history_page(parts[4], request.query)
        body = answer["body"] if "body" in answer else json.dumps(answer.get("json"))
        response = web.Response(status=answer.get("status", 200), text=body, reason=answer.get("reason"),
                                content_type="application/json")
        return response

    def history_page(self, channel, query):
        limit = query.get("limit", "50")
        before = query.get("before")
        if not is_decimal(limit) or not 1 <= int(limit) <= 100 or (before is not None and not is_decimal(before)):
            return web.json_response({"message": "Invalid Form Body", "code": 50035}, status=400)
        messages = sorted(self.history.get(channel, []), key=lambda m: int(m["id"]), reverse=True)
        if before is not None:
            messages = [m for m in messages if int(m["id"]) < int(before)]
        return web.json_response(messages[:int(limit)])

    # Gateway ---------------------------------------------------------------------------------

    async def handle_gateway(self, request):
        conn = self.next_conn
        self.next_conn += 1
        await self.record({"kind": "ws_open", "conn": conn, "path": request.path, "query": request.query_string,
                           "headers": headers_of(request)})
        ws = web.WebSocketResponse(autoping=True, autoclose=False, max_msg_size=0)
        await ws.prepare(request)
        script = self.connections.pop(0) if self.connections else [{"send": HELLO}]
        state = {"auto_ack": True, "frames": asyncio.Queue(), "gone": asyncio.Event()}
        reader = asyncio.ensure_future(self.read_frames(conn, ws, state))
        try:
            for step in script:
                if await self.run_step(conn, ws, state, step, request):
                    break
            else:
                await state["gone"].wait()
        except (ConnectionError, RuntimeError):
            pass
        except asyncio.CancelledError:
            # The fake is shutting down: the client's last frames are of no more interest.
            reader.cancel()
            raise
        finally:
            await asyncio.wait([reader], timeout=5)
            reader.cancel()
        return ws

    async def read_frames(self, conn, ws, state):
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    entry = {"kind": "frame", "conn": conn, "type": "text", "data": msg.data}
                    try:
                        value = json.loads(msg.data)
                        if isinstance(value, dict) and "op" in value:
                            entry["op"] = value["op"]
                    except ValueError:
                        value = None
                    await self.record(entry)
                    await state["frames"].put(entry)
                    if state["auto_ack"] and entry.get("op") == 1:
                        await ws.send_str(json.dumps({"op": 11}))
                elif msg.type == WSMsgType.BINARY:
                    await self.record({"kind": "frame", "conn": conn, "type": "binary", "data": msg.data.hex()})
                elif msg.type == WSMsgType.CLOSE:
                    await self.record({"kind": "frame", "conn": conn, "type": "close", "code": msg.data or None})
                    if not state.get("closing") and not ws.closed:
                        await ws.close()
                    break
                else:
                    break
        except Exception:
            pass
        finally:
            await self.record({"kind": "ws_end", "conn": conn})
            state["gone"].set()

    async def run_step(self, conn, ws, state, step, request):
        """Runs one step; True when the connection is over."""
        if "send" in step:
            await ws.send_str(json.dumps(step["send"], separators=(",", ":")))
        elif "send_text" in step:
            await ws.send_str(step["send_text"])
        elif "send_binary" in step:
            await ws.send_bytes(step["send_binary"].encode())
        elif "burst" in step:
            burst = step["burst"]
            await self.record({"kind": "burst_start", "conn": conn})
            for i in range(burst["count"]):
                await ws.send_str(json.dumps({"op": 0, "t": "MESSAGE_CREATE", "s": i + 1, "d": {
                    "id": str(1000000 + i), "channel_id": burst["channel_id"], "content": burst.get("content", "hello"),
                    "timestamp": utc_text(0), "author": {"id": "1", "username": "u"}}}))
        elif "expect" in step:
            deadline = time.monotonic() + 10
            while True:
                entry = await asyncio.wait_for(state["frames"].get(), max(0.01, deadline - time.monotonic()))
                if entry.get("op") == step["expect"]:
                    break
        elif "await" in step:
            await self.label(step["await"]).wait()
        elif "ping" in step:
            await ws.ping()
        elif "close" in step:
            # The server's close: the frame, then the client's answer, then the TCP close, so no
            # reset can swallow the frame.
            state["closing"] = True
            if step["close"] is None:
                await ws._writer._send_frame(b"", WSMsgType.CLOSE)
            else:
                await ws._writer.close(step["close"], b"")
            try:
                await asyncio.wait_for(state["gone"].wait(), 10)
            except asyncio.TimeoutError:
                pass
            if request.transport:
                request.transport.close()
            return True
        elif "abort" in step:
            if request.transport:
                request.transport.abort()
            return True
        elif "sleep" in step:
            await asyncio.sleep(step["sleep"])
        elif "auto_ack" in step:
            state["auto_ack"] = step["auto_ack"]
        elif "hold" in step:
            await state["gone"].wait()
            return True
        return False

    def label(self, name):
        return self.labels.setdefault(name, asyncio.Event())

    # Control ---------------------------------------------------------------------------------

    async def command(self, line):
        cmd = json.loads(line)
        op = cmd.get("op")
        if op == "rest":
            self.rest[cmd["path"]] = list(cmd["responses"])
            return {"ok": True}
        if op == "gateway":
            self.connections = list(cmd["connections"])
            return {"ok": True}
        if op == "post":
            history = self.history.setdefault(cmd["channel_id"], [])
            for message in cmd["messages"]:
                posted = {"id": message["id"], "channel_id": cmd["channel_id"], "content": message["content"],
                          "timestamp": message.get("timestamp") or utc_text(message.get("age", 0)),
                          "author": {"id": "1", "username": "u"}}
                if "message_reference" in message:
                    posted["message_reference"] = message["message_reference"]
                posted["edited_timestamp"] = utc_text(message["edited_age"]) if "edited_age" in message else None
                history[:] = [kept for kept in history if kept["id"] != posted["id"]]
                history.append(posted)
            return {"ok": True}
        if op == "release":
            self.label(cmd["label"]).set()
            return {"ok": True}
        if op == "log":
            return {"ok": True, "log": self.log}
        if op == "clear":
            self.log = []
            return {"ok": True}
        if op == "wait":
            def matching():
                return [e for e in self.log if e["kind"] == cmd["kind"]
                        and ("gateway_op" not in cmd or e.get("op") == cmd["gateway_op"])]
            async with self.changed:
                try:
                    await asyncio.wait_for(self.changed.wait_for(lambda: len(matching()) >= cmd["count"]),
                                           cmd.get("timeout", 10))
                    ok = True
                except asyncio.TimeoutError:
                    ok = False
            return {"ok": ok, "log": self.log}
        return {"ok": False, "error": f"unknown op {op!r}"}


def is_decimal(text):
    return text.isascii() and text.isdigit()


def utc_text(age):
    """The time age seconds ago as Discord writes it."""
    moment = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=age)
    return moment.isoformat(timespec="microseconds")


def headers_of(request):
    return [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", help="folder of the test CA and the server certificate")
    parser.add_argument("--untrusted", action="store_true",
                        help="serve TLS with a certificate from a second CA that tests do not trust")
    args = parser.parse_args()

    fake = Fake()
    app = web.Application()
    app.router.add_route("GET", "/api/v10/{tail:.*}", fake.handle_rest)
    app.router.add_route("GET", "/{tail:.*}", fake.handle_gateway)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    # Once the test closes its input the fake is done: a connection still held open (the agent
    # still runs) is cut at once, not waited for (a minute by default).
    done_with = {"shutdown_timeout": 0.1}
    plain = web.TCPSite(runner, "127.0.0.1", 0, **done_with)
    await plain.start()
    ports = {"ok": True, "http": plain._server.sockets[0].getsockname()[1]}
    if args.tls:
        os.makedirs(args.tls, exist_ok=True)
        trusted = os.path.join(args.tls, "ca.pem")
        files = make_ca(args.tls, "") if not os.path.exists(trusted) else {
            "ca": trusted, "cert": os.path.join(args.tls, "server.pem"), "key": os.path.join(args.tls, "server.key")}
        if args.untrusted:
            files = make_ca(args.tls, "other-")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(files["cert"], files["key"])
        secure = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context, **done_with)
        await secure.start()
        ports["https"] = secure._server.sockets[0].getsockname()[1]
        ports["ca"] = trusted
    print(json.dumps(ports), flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        if not line.strip():
            continue
        try:
            answer = await fake.command(line)
        except Exception as error:  # a bad command is the test's fault; say so and go on
            answer = {"ok": False, "error": repr(error)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
