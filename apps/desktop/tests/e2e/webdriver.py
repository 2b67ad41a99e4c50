"""A small client of the W3C WebDriver protocol, enough to drive the agent's window."""

import base64
import json
import time
import urllib.error
import urllib.request

# The W3C identifier of an element in answers.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, value):
        self.status = status
        self.error = value.get("error") if isinstance(value, dict) else None
        self.message = value.get("message") if isinstance(value, dict) else None
        super().__init__(f"{status} {value}")


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read()).get("value")
        except urllib.error.HTTPError as error:
            payload = json.loads(error.read() or b"{}")
            raise WebDriverError(error.code, payload.get("value")) from None

    def wait_until_up(self, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            try:
                return self.request("GET", "/status", timeout=2)
            except (OSError, WebDriverError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def new_session(self, binary, args, timeout=30):
        value = self.request("POST", "/session", {
            "capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}},
        }, timeout=timeout)
        return Session(self, value["sessionId"])


class Element:
    def __init__(self, session, reference):
        self.session = session
        self.id = reference

    def _call(self, method, what, body=None):
        return self.session.call(method, f"/element/{self.id}/{what}", body)

    def click(self):
        self._call("POST", "click", {})

    def text(self):
        return self._call("GET", "text")

    def type(self, text):
        """Types text into the element, as keys pressed one after the other."""
        self._call("POST", "value", {"text": text})

    def clear(self):
        self._call("POST", "clear", {})

    def enabled(self):
        return self._call("GET", "enabled")

    def value(self):
        return self.property("value")

    def property(self, name):
        return self._call("GET", f"property/{name}")

    def attribute(self, name):
        return self._call("GET", f"attribute/{name}")

    def displayed(self):
        return self._call("GET", "displayed")

    def find_text(self, css):
        found = self._call("POST", "elements", {"using": "css selector", "value": css})
        return Element(self.session, found[0][ELEMENT_KEY]).text() if found else None


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.id = session_id

    def call(self, method, path, body=None, timeout=30):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def close(self):
        try:
            self.driver.request("DELETE", f"/session/{self.id}", timeout=10)
        except (OSError, WebDriverError):
            pass

    # --- the page ---------------------------------------------------------------------------

    def url(self):
        return self.call("GET", "/url")

    def path(self):
        """The page's path with its query, as the front end's router sees it."""
        return self.execute("return location.pathname + location.search")

    def go(self, url):
        self.call("POST", "/url", {"url": url})

    def back(self):
        self.call("POST", "/back", {})

    def refresh(self):
        self.call("POST", "/refresh", {})

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def text(self):
        return self.execute("return document.body.innerText")

    def accept_alert(self):
        self.call("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self.call("POST", "/alert/dismiss", {})

    def alert_text(self):
        return self.call("GET", "/alert/text")

    def set_size(self, width, height):
        return self.call("POST", "/window/rect", {"width": width, "height": height})

    def settle(self):
        """Waits until the page has painted what it holds now."""
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def screenshot(self, path):
        self.settle()
        png = base64.b64decode(self.call("GET", "/screenshot"))
        with open(path, "wb") as out:
            out.write(png)

    # --- elements ---------------------------------------------------------------------------

    def find_all(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, item[ELEMENT_KEY]) for item in found]

    def find(self, css, seconds=30):
        return self.wait_for(lambda: (self.find_all(css) or [None])[0], seconds, f"an element {css!r}")

    def find_by_text(self, css, text, seconds=30):
        """The first element matching css whose visible text is exactly text."""
        def look():
            for element in self.find_all(css):
                if element.text().strip() == text:
                    return element
            return None
        return self.wait_for(look, seconds, f"{css!r} reading {text!r}")

    def click_text(self, css, text, seconds=30):
        self.find_by_text(css, text, seconds).click()

    # --- waiting ----------------------------------------------------------------------------

    def wait_for(self, check, seconds=30, what="the condition"):
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            try:
                last = check()
            except WebDriverError as error:
                # While the page is being replaced or redrawn the driver answers "unknown error",
                # with no message or with "Could not parse script result" for a script's answer
                # that was cut off, or "no such frame" for a call the page's unload cut off; a
                # lasting one still ends the wait below.
                transient = (error.error == "unknown error" and error.message in ("", None, "Could not parse script result")) or (
                    error.error == "no such frame" and error.message == "Callback was not called before the unload event.")
                if error.error not in ("stale element reference", "no such element") and not transient:
                    raise
                if transient and time.monotonic() + 0.1 >= deadline:
                    raise
                last = None
            if last:
                return last
            time.sleep(0.1)
        raise AssertionError(f"timed out after {seconds} s waiting for {what}; the page reads:\n{self.text()}")

    def wait_for_text(self, text, seconds=30):
        return self.wait_for(lambda: text in self.text(), seconds, f"the text {text!r}")

    def wait_for_path(self, path, seconds=30):
        return self.wait_for(lambda: self.path() == path, seconds, f"the path {path!r} (now {self.path()!r})")
