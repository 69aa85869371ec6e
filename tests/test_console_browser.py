#!/usr/bin/env python3
"""The field console in a real headless browser against a field of 20 units.

The field (vanefield, up to 50 times real time) runs a script whose gust front comes from the
west and crosses the field slowly; the plant's anemometer reading reaches the units of the
western column (the controllers take the wind speed from their master), which go to the wind
stow once they track. The test, through the
page only: sets the whole field tracking with the token; waits until the western column shows
the wind colour while the eastern column still tracks; opens a unit and reads its decoded log;
tries to stop it without the token (refused, nothing moves) and with it (the map shows it
stopped). It also sends what a hostile or careless client would (bad JSON, an unknown unit, a
large body, a traversal, another site's origin) and checks the answers and the audit log.
Screenshots of the field and the unit page go to --docs.

Exit 77 (skipped) when chromium, its driver or selenium is missing.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

p = argparse.ArgumentParser()
p.add_argument("--bin", required=True)
p.add_argument("--source", required=True)
p.add_argument("--docs", required=True)
p.add_argument("--keep", action="store_true")
args = p.parse_args()

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("SKIP: python3-selenium is not installed (make deps)")
    sys.exit(77)
chromium = shutil.which("chromium")
driver_path = shutil.which("chromedriver")
if not chromium or not driver_path:
    print("SKIP: chromium or chromium-driver is not installed (make deps)")
    sys.exit(77)

WIND = "#1f6fd1"
TRACKING = "#2e9e44"
STOPPED = "#7a7a7a"

work = tempfile.mkdtemp(prefix="console-browser-")
procs = []


def fail(msg):
    print("FAIL:", msg)
    for name in ("field.log", "console.log", "console.err", "audit.log"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            print(f"--- {name}")
            print(open(path, errors="replace").read()[-3000:])
    raise SystemExit(1)


def wait_for(what, cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        try:
            r = cond()
            if r:
                return r
        except Exception:  # the page may be between two renderings
            pass
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def click_when_there(what, selector, timeout=10):
    """Clicks what the selector finds, found afresh at each try: the map draws its units anew
    at every poll, so an element found a moment before the click may be gone by then."""
    def click():
        driver.find_element(By.CSS_SELECTOR, selector).click()
        return True
    wait_for(what, click, timeout)


def request(url, method="GET", body=None, headers=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


driver = None
try:
    # 20 units on a 5-wide grid, 20 m apart (x = 20 .. 100 m, west to east).
    layout = os.path.join(work, "layout")
    with open(layout, "w") as f:
        subprocess.run([sys.executable, os.path.join(args.source, "bench/field/make_layout.py"),
                        "20"], stdout=f, check=True)
    script = os.path.join(work, "script")
    with open(script, "w") as f:
        # A gust front of 20 m/s from the west reaches the western column (x = 20 m) first. The
        # controllers have no anemometer: the plant's master sends its reading (register 33,
        # the wind speed), here to the units the front has reached, a few times over (a frame
        # that follows the console's own too closely is not taken).
        f.write("@40 gust 20 from 270 speed 0.1 for 3000\n")
        for k in range(8):
            for i, a in enumerate((1, 6, 11, 16)):
                f.write(f"@{42 + 5 * k + 1.1 * i:.1f} field {a:02X} 06 00 21 00 14\n")
    master = os.path.join(work, "master")
    fl = open(os.path.join(work, "field.log"), "w")
    procs.append(subprocess.Popen(
        [os.path.join(args.bin, "vanefield"), "--layout", layout, "--data",
         os.path.join(work, "field"), "--speed", "50", "--clock", "2024-06-21T10:00:00",
         "--field", "pty:" + master, "--script", script, "--script-log",
         os.path.join(work, "script.log"), "--air-log", "none"],
        stdout=fl, stderr=subprocess.STDOUT))
    wait_for("the field's master port", lambda: os.path.exists(master), 20)

    # A token file others may read is refused before anything starts.
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write("0123456789abcdef0123\n")
    os.chmod(token_file, 0o644)
    r = subprocess.run([os.path.join(args.bin, "vaneconsole"), "--port", master, "--layout",
                        layout, "--token-file", token_file, "--audit",
                        os.path.join(work, "refused.log")], capture_output=True, text=True,
                       timeout=10)
    if r.returncode != 2 or "may be read by others" not in r.stderr:
        fail(f"a readable token file was taken: {r.returncode} {r.stderr}")

    audit = os.path.join(work, "audit.log")
    out = open(os.path.join(work, "console.log"), "w")
    console = subprocess.Popen(
        [os.path.join(args.bin, "vaneconsole"), "--port", master, "--layout", layout,
         "--listen", "127.0.0.1:0", "--gap", "0.02", "--timeout", "0.3", "--attempts", "2",
         "--unreachable-after", "5", "--history-every", "0", "--audit", audit],
        stdout=subprocess.PIPE, stderr=open(os.path.join(work, "console.err"), "w"), text=True)
    procs.append(console)
    url = token = None
    for line in console.stdout:
        out.write(line)
        out.flush()
        m = re.search(r"(http://127\.0\.0\.1:\d+/)", line)
        if m:
            url = m.group(1)
        m = re.search(r"token ([0-9a-f]{64})", line)
        if m:
            token = m.group(1)
            break
    if not url or not token:
        fail("the console did not print its address and token")

    # ---- bad input over plain HTTP: clear 4xx answers in JSON, and the console stays up -----
    auth = {"Content-Type": "application/json", "X-Console-Token": token}
    cases = [
        ("POST", "api/mode", b'{"units": "1", "mode": "stop"', auth, 400),
        ("POST", "api/mode", b'{"units": ["99"], "mode": "stop"}', auth, 404),
        ("POST", "api/mode", b'{"units": "1", "mode": "fly"}', auth, 400),
        ("POST", "api/mode", b'{"units": "1", "mode": "stop", "x": "' + b"a" * 20000 + b'"}',
         auth, 413),
        ("POST", "api/mode", b'{"units": "1", "mode": "stop", "x": "' + b"a" * 200000 + b'"}',
         auth, 413),
        ("POST", "api/mode", b'{"units": "1", "mode": "stop"}',
         dict(auth, Origin="http://evil.example"), 403),
        ("POST", "api/mode", b'{"units": "1", "mode": "stop"}',
         dict(auth, **{"Sec-Fetch-Site": "cross-site"}), 403),
        ("GET", "api/mode", None, auth, 405),
        ("GET", "api/unit?unit=99", None, {}, 404),
        ("GET", "api/unit?unit=1&unit=2", None, {}, 400),
        ("GET", "api/log?unit=1&page=x", None, {}, 400),
        ("GET", "%2e%2e/%2e%2e/etc/passwd", None, {}, 404),
        ("GET", "..%2f..%2fetc%2fpasswd", None, {}, 404),
        ("GET", "%252e%252e/etc/passwd", None, {}, 404),
        ("GET", "nothing.html", None, {}, 404),
    ]
    for method, path, body, headers, status in cases:
        got, text = request(url + path, method, body, headers)
        if got != status:
            fail(f"{method} /{path}: {got} {text[:200]}, not {status}")
        try:
            if "error" not in json.loads(text):
                fail(f"{method} /{path}: no error message: {text[:200]}")
        except ValueError:
            fail(f"{method} /{path}: not JSON: {text[:200]}")
    # A raw traversal that an HTTP client would normalise away.
    import socket
    s = socket.create_connection(("127.0.0.1", int(url.rsplit(":", 1)[1].strip("/"))))
    s.sendall(b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    raw = b""
    while chunk := s.recv(4096):
        raw += chunk
    s.close()
    if b"root:" in raw or not raw.startswith(b"HTTP/1.1 404"):
        fail("a raw ../ path was not refused: " + raw[:200].decode(errors="replace"))

    # ---- the page -----------------------------------------------------------------------------
    opts = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--disable-background-networking", "--window-size=1280,900"):
        opts.add_argument(a)
    opts.binary_location = chromium
    driver = webdriver.Chrome(service=Service(driver_path), options=opts)
    driver.get(url)

    # The map is drawn anew at every change: one snapshot of it in one call, never element by
    # element (an element may be gone by the next call).
    SNAPSHOT = """const out = {};
        for (const g of document.querySelectorAll('#map g.unit'))
          out[g.dataset.id] = [g.dataset.class, g.querySelector('circle').getAttribute('fill')];
        return out;"""

    def snapshot():
        return driver.execute_script(SNAPSHOT)

    def units():
        return {k: v[0] for k, v in snapshot().items()}

    wait_for("20 units heard on the map",
             lambda: len(units()) == 20 and all(c != "waiting" and c != "unreachable"
                                                for c in units().values()), 30)

    driver.find_element(By.ID, "token").send_keys(token)
    driver.find_element(By.ID, "token-use").click()
    driver.find_element(By.CSS_SELECTOR, '#field-actions button[data-mode="tracking"]').click()
    driver.switch_to.alert.accept()
    wait_for("track-all done", lambda: " of 20 done" in
             driver.find_element(By.ID, "action-result").text, 30)
    result = driver.find_element(By.ID, "action-result").text
    if "20 of 20 done" not in result:
        fail("track-all: " + result)

    # The grid's columns, west to east: addresses 1, 6, 11, 16 stand at x = 20 m.
    west = [str(a) for a in (1, 6, 11, 16)]
    east = [str(a) for a in (5, 10, 15, 20)]

    def gust_seen():
        m = snapshot()
        return all(m.get(a, [""])[0] == "wind" for a in west) and m
    seen = wait_for("the gust's western column in the wind stow", gust_seen, 40)
    if not all(seen[a][0] == "tracking" for a in east):
        fail(f"the eastern column is not tracking while the west is in the wind: {seen}")
    if any(seen[a][1] != WIND for a in west) or any(seen[a][1] != TRACKING for a in east):
        fail(f"colours: {seen}")
    legend = driver.find_element(By.CSS_SELECTOR, '#legend span[data-class="wind"]').text
    if not re.search(r"wind ([4-9]|1\d|20)$", legend):
        fail("the legend counts: " + legend)
    os.makedirs(args.docs, exist_ok=True)
    driver.save_screenshot(os.path.join(args.docs, "console-field.png"))

    # ---- a unit: its decoded log -----------------------------------------------------------
    target = "5"
    click_when_there("unit " + target + " on the map", f'#map g.unit[data-id="{target}"]')
    wait_for("the unit page", lambda: driver.find_element(By.ID, "view-unit").is_displayed(), 10)
    def log_rows():
        rows = driver.find_elements(By.CSS_SELECTOR, "#log tr.record")
        if not rows and "did not answer" in driver.find_element(By.ID, "log-page").text:
            driver.find_element(By.ID, "log-reload").click()  # as an operator would
        return rows
    rows = wait_for("the unit's log", log_rows, 30)
    log_text = "\n".join(r.text for r in rows)
    if "AUTO" not in log_text or "mode" not in log_text:
        fail("the log does not show the mode change to tracking:\n" + log_text)
    wait_for("the unit's supply on its page",
             lambda: "24 V AC input" in driver.find_element(By.ID, "unit-table").text, 20)
    wait_for("the day plot", lambda: driver.find_elements(By.CSS_SELECTOR,
                                                          '#plot polyline[data-series="el"]'), 10)
    driver.save_screenshot(os.path.join(args.docs, "console-unit.png"))

    # ---- stop it without the token: refused, nothing moves ---------------------------------
    driver.execute_script("sessionStorage.removeItem('console-token')")
    driver.find_element(By.ID, "unit-stop").click()
    wait_for("the refusal", lambda: "403" in driver.find_element(By.ID, "action-result").text, 10)
    cycles = json.loads(request(url + "api/field")[1])["air"][0]["cycles"]
    wait_for("a poll cycle after the refusal",
             lambda: json.loads(request(url + "api/field")[1])["air"][0]["cycles"] > cycles, 20)
    if json.loads(request(url + f"api/unit?unit={target}")[1])["class"] != "tracking":
        fail("a refused stop moved the unit")

    # ---- and with it: the map shows it stopped ---------------------------------------------
    driver.execute_script("sessionStorage.setItem('console-token', arguments[0])", token)
    driver.find_element(By.ID, "unit-stop").click()
    wait_for("the stop", lambda: "1 of 1 done" in driver.find_element(By.ID, "action-result").text,
             20)
    driver.get(url + "#field")
    wait_for("the map showing the unit stopped", lambda: units().get(target) == "stopped", 20)
    fill = snapshot()[target][1]
    if fill != STOPPED:
        fail("the stopped unit's colour: " + fill)

    # ---- the audit log: who, what, the result; never the token -----------------------------
    text = open(audit).read()
    if token in text:
        fail("the audit log holds the token")
    for want in ("mode tracking units=all -> 200 mode tracking: 20 of 20 done",
                 "mode -> refused: this action needs the console's token",
                 f"mode stop units={target} -> 200 mode stop: 1 of 1 done",
                 "refused: a request from another origin is refused"):
        if want not in text:
            fail(f"the audit log lacks '{want}':\n{text}")
    if not re.search(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ peer=127\.0\.0\.1:\d+ ", text, re.M):
        fail("the audit log's lines name no time and peer:\n" + text)
    if console.poll() is not None:
        fail("the console ended")
    print("console browser test: 1 passed, 0 failed")
finally:
    if driver:
        driver.quit()
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
