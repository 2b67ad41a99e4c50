"""Helpers of the screen cases: fake Wine prefixes, seeded commands and waiting on the agent."""

import shutil
import time
import uuid
from pathlib import Path

import pytest

from conftest import command_outcome, not_offered_yet
from conftest import invoke as invoke_command


def utf16le(text):
    return b"\xff\xfe" + text.encode("utf-16-le")


class FakePrefix:
    """A Wine prefix with one standard MetaTrader 5 installation that has been started once: the
    program under Program Files and its data folder under the user's roaming folder, whose
    origin.txt names the installation folder, as the terminal leaves them."""

    def __init__(self, root):
        self.root = Path(root)
        roaming = self.root / "drive_c" / "users" / "tester" / "AppData" / "Roaming"
        roaming.mkdir(parents=True)
        (self.root / "dosdevices").mkdir()
        (self.root / "dosdevices" / "c:").symlink_to("../drive_c")
        (self.root / "dosdevices" / "z:").symlink_to("/")
        (self.root / "system.reg").write_text("WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n")
        (self.root / "user.reg").write_text("WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n")
        self.executable = self.root / "drive_c" / "Program Files" / "MetaTrader 5" / "terminal64.exe"
        self.executable.parent.mkdir(parents=True)
        shutil.copy("/bin/sleep", self.executable)
        self.data = roaming / "MetaQuotes" / "Terminal" / "D0E8209F77C8CF37AD8BF550E51FF075"
        (self.data / "MQL5").mkdir(parents=True)
        (self.data / "origin.txt").write_bytes(utf16le("C:\\Program Files\\MetaTrader 5"))


def home_with_prefix(tmp_path):
    """A home folder whose only Wine prefix is a fresh fake one; the environment that points at it."""
    home = tmp_path / "home"
    home.mkdir()
    prefix = FakePrefix(home / ".wine")
    return prefix, {"HOME": str(home), "WINEPREFIX": str(prefix.root), "METATRADER_WINE_PREFIXES": ""}


def require_commands(session, *commands):
    """Skips the case while the agent does not offer one of the commands yet."""
    for command in commands:
        answered, outcome = command_outcome(session, command)
        if not answered and not_offered_yet(outcome):
            pytest.skip(f"the agent does not offer {command} yet")


def invoke(session, command, request=None):
    """(True, answer) or (False, error text) of one window command, its request under `request`."""
    return invoke_command(session, command, None if request is None else {"request": request})


def new_command_id():
    return str(uuid.uuid4())


def sql_time(seconds_from_now=0.0):
    stamp = time.time() + seconds_from_now
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp)) + f".{int((stamp % 1) * 1e6):06d}+00:00"


def desk_destination_sql(terminal, seen_at):
    """The terminal "Desk" (MT5, seen at seen_at) as an enabled routing destination, with EURUSD mapped."""
    return f"""
        INSERT INTO terminal_instances (id, destination_type, display_name, last_seen_at, account_login, broker, margin_mode)
            VALUES ('{terminal}', 'MT5_LOCAL', 'Desk', '{seen_at}', '5001', 'Demo Broker', 'hedging');
        INSERT INTO routing_destinations (destination_id, destination_type, terminal_id, enabled, volume_multiplier,
            enabled_at, created_at, updated_at)
            VALUES ('desk', 'MT5_LOCAL', '{terminal}', 1, 1.0, '{sql_time(-7200)}', '{sql_time(-7200)}', '{sql_time(-7200)}');
        INSERT INTO local_symbol_mappings (provider_symbol, broker_symbol, volume_min, volume_max, volume_step, updated_at)
            VALUES ('EURUSD', 'EURUSD', 0.01, 100, 0.01, '{sql_time(-7200)}');"""


def json_time(seconds_from_now=0.0):
    stamp = time.time() + seconds_from_now
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(stamp))


def erase(field):
    """Empties a field as a user does, so that the page hears of it: select all, then delete."""
    field.type("\ue009a\ue000\ue003")


def set_theme(session, theme):
    """Switches the page to the theme through the sidebar's toggle, if it shows the other one."""
    if session.execute("return document.documentElement.getAttribute('data-theme')") != theme:
        session.find(f'.sidebar-footer button[aria-label="Switch to {theme} theme"]').click()
        session.wait_for(lambda: session.execute("return document.documentElement.getAttribute('data-theme')") == theme,
                         what=f"the {theme} theme")


def read_png(data):
    """Width, height and RGBA rows of an 8-bit, non-interlaced PNG (what the driver's screenshots are)."""
    import struct
    import zlib
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0 and colour in (2, 6), f"unsupported PNG {header}"
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        previous = line
        if channels == 3:
            line = bytearray(b"".join(bytes(line[i:i + 3]) + b"\xff" for i in range(0, stride, 3)))
        rows.append(bytes(line))
    return width, height, rows


def decode_qr_on_screen(session, css):
    """The text of the QR code that the element shows on screen, read from a screenshot with jsQR."""
    import base64
    import json
    import subprocess
    from conftest import SOURCE_DIR
    session.settle()
    rect = session.execute(f"const r = document.querySelector({json.dumps(css)}).getBoundingClientRect();"
                           "return [r.left, r.top, r.width, r.height, window.devicePixelRatio];")
    width, height, rows = read_png(base64.b64decode(session.call("GET", "/screenshot")))
    scale = rect[4]
    left, top = int(rect[0] * scale), int(rect[1] * scale)
    right, bottom = min(width, int((rect[0] + rect[2]) * scale)), min(height, int((rect[1] + rect[3]) * scale))
    pixels = b"".join(rows[y][left * 4:right * 4] for y in range(top, bottom))
    ui = SOURCE_DIR / "apps" / "desktop" / "ui"
    script = ("const jsQR = require('jsqr'); const chunks = [];"
              "process.stdin.on('data', (c) => chunks.push(c)).on('end', () => {"
              " const data = new Uint8ClampedArray(Buffer.concat(chunks));"
              " const code = jsQR(data, Number(process.argv[1]), Number(process.argv[2]));"
              " process.stdout.write(JSON.stringify(code ? code.data : null)); });")
    done = subprocess.run(["node", "-e", script, str(right - left), str(bottom - top)], input=pixels, capture_output=True,
                          cwd=ui, timeout=60, check=True)
    return json.loads(done.stdout)
