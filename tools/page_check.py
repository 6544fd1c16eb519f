"""Load an HTML file in headless Chromium with networking off and report
what a user's browser would show: console errors, requests the page tried,
and the size of every element marked `data-panel`; optionally a PNG.

Chromium is driven over the DevTools protocol on a pipe
(`--remote-debugging-pipe`: JSON messages, NUL-terminated, on the child's
fds 3 and 4), so no port is opened and no websocket client is needed.
Networking is off twice over: every request goes to a proxy that does not
exist, and every host name resolves to nothing.

    python tools/page_check.py PAGE.html [--screenshot OUT.png] [--width 1200]

prints the result as JSON. `find_chromium()` is None when no browser is
installed (Debian: `apt-get install chromium`).
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

_NAMES = ("chromium", "chromium-browser", "google-chrome", "chrome")

# Sizes of every panel's drawing, read from the laid-out page.
_MEASURE = """JSON.stringify(Array.from(document.querySelectorAll('[data-panel]')).map(f => {
  const svg = f.querySelector('svg');
  const r = svg ? svg.getBoundingClientRect() : null;
  return {panel: f.dataset.panel, table: f.dataset.table,
          width: r ? r.width : 0, height: r ? r.height : 0};
}))"""


def _above(fd: int, low: int) -> int:
    high = fcntl.fcntl(fd, fcntl.F_DUPFD, low)
    os.close(fd)
    return high


def find_chromium() -> Optional[str]:
    env = os.environ.get("OBEL_CHROMIUM")
    if env:
        return env if shutil.which(env) else None
    for name in _NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


@dataclass
class PageResult:
    console_errors: list[str] = field(default_factory=list)
    requests: list[str] = field(default_factory=list)      # every URL the page asked for
    panels: list[dict[str, Any]] = field(default_factory=list)
    title: str = ""


class _Pipe:
    def __init__(self, proc: subprocess.Popen, write_fd: int, read_fd: int, deadline: float):
        self.proc, self.write_fd, self.read_fd, self.deadline = proc, write_fd, read_fd, deadline
        self.buffer = b""
        self.next_id = 0
        self.events: list[dict[str, Any]] = []

    def _read_message(self) -> dict[str, Any]:
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("chromium did not answer in time")
            ready, _, _ = select.select([self.read_fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.read_fd, 1 << 16)
            if not chunk:
                raise RuntimeError(f"chromium closed the pipe (exit {self.proc.poll()})")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def send(self, method: str, params: Optional[dict[str, Any]] = None,
             session: Optional[str] = None) -> dict[str, Any]:
        self.next_id += 1
        msg: dict[str, Any] = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self.write_fd, data):]
        while True:
            reply = self._read_message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_event(self, method: str) -> dict[str, Any]:
        for i, ev in enumerate(self.events):
            if ev.get("method") == method:
                return self.events.pop(i)
        while True:
            ev = self._read_message()
            if ev.get("method") == method:
                return ev
            self.events.append(ev)


def load_page(page: Path, screenshot: Optional[Path] = None, width: int = 1200,
              height: int = 900, timeout: float = 90.0, max_height: Optional[int] = None) -> PageResult:
    """Open `page` (a file) and measure it; `screenshot` gets the full page
    (or its top `max_height` CSS pixels) as a PNG."""
    import base64

    browser = find_chromium()
    if browser is None:
        raise FileNotFoundError("no chromium found (apt-get install chromium)")
    url = Path(page).resolve().as_uri()
    to_child_r, to_child_w = os.pipe()
    from_child_r, from_child_w = os.pipe()
    # The child's ends move to fds >= 10 so that the shell's redirections
    # onto 3 and 4 below cannot clobber them.
    to_child_r, from_child_w = _above(to_child_r, 10), _above(from_child_w, 10)
    profile = tempfile.mkdtemp(prefix="obel-chromium-")
    args = [
        browser, "--headless", "--disable-gpu", "--no-sandbox", "--remote-debugging-pipe",
        f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
        "--disable-extensions", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-default-apps", "--mute-audio", "--hide-scrollbars",
        "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
        "--disable-dev-shm-usage", "about:blank",
    ]
    # The protocol pipe must sit on fds 3 and 4 of the child: the shell
    # moves the inherited ends there, which keeps this safe in threaded
    # callers (no preexec_fn). Bash, not dash: dash takes single-digit fds only.
    shell = f'exec "$@" 3<&{to_child_r} 4>&{from_child_w} {to_child_r}<&- {from_child_w}>&-'
    # The browser is not ours: a sanitizer runtime preloaded into the test
    # interpreter must not follow it.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")}
    proc = subprocess.Popen(["/bin/bash", "-c", shell, "bash", *args], pass_fds=(to_child_r, from_child_w),
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=None if os.environ.get("OBEL_CHROMIUM_LOG") else subprocess.DEVNULL)
    os.close(to_child_r)
    os.close(from_child_w)
    pipe = _Pipe(proc, to_child_w, from_child_r, time.monotonic() + timeout)
    result = PageResult()
    try:
        target = pipe.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = pipe.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            pipe.send(f"{domain}.enable", session=session)
        pipe.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
                  session=session)
        pipe.send("Page.navigate", {"url": url}, session=session)
        pipe.wait_event("Page.loadEventFired")
        measured = pipe.send("Runtime.evaluate", {"expression": _MEASURE, "returnByValue": True},
                             session=session)
        result.panels = json.loads(measured["result"]["value"])
        result.title = pipe.send("Runtime.evaluate", {"expression": "document.title",
                                                      "returnByValue": True},
                                 session=session)["result"]["value"]
        if screenshot is not None:
            metrics = pipe.send("Page.getLayoutMetrics", session=session)
            size = metrics.get("cssContentSize") or metrics["contentSize"]
            clip_h = size["height"] if max_height is None else min(size["height"], max_height)
            shot = pipe.send("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": clip_h, "scale": 1}},
                session=session)
            Path(screenshot).write_bytes(base64.b64decode(shot["data"]))
        # Let late events (a failed resource after load) arrive before judging.
        pipe.send("Runtime.evaluate", {"expression": "1"}, session=session)
        for ev in pipe.events:
            method, params = ev.get("method"), ev.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                result.console_errors.append(
                    " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", [])))
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                result.console_errors.append(
                    details.get("exception", {}).get("description") or details.get("text", "exception"))
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                result.console_errors.append(params["entry"].get("text", ""))
            elif method == "Network.requestWillBeSent":
                result.requests.append(params.get("request", {}).get("url", ""))
            elif method == "Network.loadingFailed":
                result.console_errors.append(f"failed to load: {params.get('errorText', '')}")
        with contextlib.suppress(RuntimeError, OSError, TimeoutError):
            pipe.send("Browser.close")
    finally:
        os.close(to_child_w)
        os.close(from_child_r)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    return result


def main(argv: Optional[list[str]] = None) -> int:
    import argparse

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("page", type=Path)
    ap.add_argument("--screenshot", type=Path)
    ap.add_argument("--width", type=int, default=1200)
    ap.add_argument("--max-height", type=int)
    args = ap.parse_args(argv)
    res = load_page(args.page, args.screenshot, width=args.width, max_height=args.max_height)
    json.dump(res.__dict__, sys.stdout, indent=1)
    print()
    return 1 if res.console_errors else 0


if __name__ == "__main__":
    sys.exit(main())
