"""Links in the real window: a Ctrl-click hands the address to the system's opener, a plain click
leaves it to the window, which keeps showing the agent's page."""

import os

from conftest import ORIGIN
from webdriver import ELEMENT_KEY


def stand_in_opener(folder):
    """An xdg-open first on the agent's PATH that records each address it is given, one a line."""
    programs = folder / "bin"
    programs.mkdir(parents=True)
    record = folder / "opened.txt"
    opener = programs / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    opener.chmod(0o755)
    return programs, record


def add_link(window, ident, href):
    # Outside the application's root, so no re-render of the screen removes it.
    return window.execute(
        "const a = document.createElement('a'); a.id = arguments[0]; a.href = arguments[1]; a.textContent = 'guide';"
        "a.style.cssText = 'position:fixed;left:40%;top:' + (40 + document.querySelectorAll('a.probe').length * 8) + '%;"
        "z-index:99999;padding:12px;background:#fff'; a.className = 'probe'; document.body.append(a); return a;",
        ident, href)


def ctrl_click(window, link):
    control = "\ue009"
    window.call("POST", "/actions", {"actions": [
        {"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": control}, {"type": "pause", "duration": 0}, {"type": "pause", "duration": 0},
            {"type": "pause", "duration": 0}, {"type": "keyUp", "value": control}]},
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pause", "duration": 0},
            {"type": "pointerMove", "duration": 0, "origin": {ELEMENT_KEY: link[ELEMENT_KEY]}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, {"type": "pause", "duration": 0}]},
    ]})
    window.call("DELETE", "/actions")


def plain_click(window, link):
    window.call("POST", f"/element/{link[ELEMENT_KEY]}/click", {})


def test_ctrl_click_opens_a_link_in_the_system_browser_and_a_plain_click_does_not(agents, tmp_path):
    programs, record = stand_in_opener(tmp_path / "opener")
    agent = agents(env={"PATH": f"{programs}{os.pathsep}{os.environ.get('PATH', '')}"})
    agent.start()
    window = agent.wait_for_frame()
    first = add_link(window, "first", "https://example.invalid/guide")
    second = add_link(window, "second", "https://example.invalid/guide?step=2")

    plain_click(window, first)
    ctrl_click(window, first)
    plain_click(window, second)
    ctrl_click(window, second)
    window.wait_for(lambda: record.exists() and len(record.read_text().splitlines()) >= 2, seconds=20,
                    what="the opener to be called for both Ctrl-clicks")
    # Each address once: the plain clicks reached no opener.
    assert sorted(record.read_text().splitlines()) == ["https://example.invalid/guide", "https://example.invalid/guide?step=2"]
    # And the window still shows the agent's page, not the address.
    assert window.url().startswith(ORIGIN + "/")
    assert window.find_all('nav[aria-label="Primary navigation"]')
