"""Headless Chromium through Debian's chromium-driver and python3-selenium,
for the dashboard's browser test and benchmark. The browser runs in the
network namespace of the calling thread and reaches only loopback there."""
import contextlib
import os
import shutil
import tempfile

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# As root on a host without a way out: no sandbox (root), nothing that phones
# home or waits for the network, a profile of its own.
FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--disable-extensions", "--disable-default-apps",
         "--no-default-browser-check", "--metrics-recording-only", "--password-store=basic")


def available():
    """Why the browser cannot run here, or None when it can."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        return "needs chromium and chromium-driver (make deps)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "needs python3-selenium (make deps)"
    return None


@contextlib.contextmanager
def chromium(width=1400, height=1000):
    """A headless Chromium driven by selenium; console messages are kept
    (driver.get_log("browser"))."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="velto-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for f in FLAGS:
        opts.add_argument(f)
    opts.add_argument(f"--user-data-dir={profile}")
    opts.add_argument(f"--window-size={width},{height}")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    try:
        yield driver
    finally:
        try:
            driver.quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)


def console_errors(driver):
    """The console's messages of level SEVERE since the last call."""
    return [m for m in driver.get_log("browser") if m.get("level") == "SEVERE"]


def full_screenshot(driver, path, width=1400):
    """A PNG of the whole page, however long."""
    height = driver.execute_script("return Math.ceil(document.documentElement.scrollHeight)")
    driver.set_window_size(width, max(600, min(int(height) + 120, 4000)))
    driver.save_screenshot(str(path))
