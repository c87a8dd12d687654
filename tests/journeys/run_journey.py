#!/usr/bin/env python3
"""Runs one user journey in a display of its own: a virtual X server, a
window manager (so that the window's size limits hold as on a desktop) and a
session bus, then the journey's test case. Everything it started ends with it.

  run_journey.py <journeys_test executable> <journey name>

Without Xvfb, openbox or WebKitWebDriver the journey is skipped (exit code 77).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import time

SKIP = 77
SCREEN = "1600x1200x24"
# Below CTest's time-out, so that a journey that runs out of time says where.
TIME_LIMIT = 110


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def start_display():
    """Starts Xvfb on a free display number; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            byte = pipe.read(1)
            if not byte:
                break
            number += byte
    if not number.strip():
        server.kill()
        sys.exit("Xvfb did not start")
    return server, ":" + number.decode().strip()


def wait_for_window_manager(env, limit=15.0):
    give_up = time.monotonic() + limit
    while time.monotonic() < give_up:
        probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                               capture_output=True, text=True)
        if "window id" in probe.stdout:
            return
        time.sleep(0.05)
    sys.exit("the window manager did not start")


def main():
    executable, journey = sys.argv[1], sys.argv[2]
    for program in ("Xvfb", "openbox", "xprop", "dbus-run-session", "WebKitWebDriver"):
        if shutil.which(program) is None:
            skip("needs " + program + " (scripts/setup installs it)")
    server, display = start_display()
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_window_manager(env)
        test = subprocess.Popen(["dbus-run-session", "--", executable, "--gtest_filter=*." + journey], env=env,
                                start_new_session=True)
        try:
            status = test.wait(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(test.pid, 9)
            test.wait()
            folder = pathlib.Path(executable).parent
            step_file = folder / "worlds" / journey / "step.txt"
            step = step_file.read_text() if step_file.exists() else "starting"
            print('journey %s ran out of time (%d s) in step "%s" (screenshots: %s)'
                  % (journey, TIME_LIMIT, step, folder / "screenshots" / journey))
            status = 1
    finally:
        for process in (manager, server):
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
    sys.exit(status)


if __name__ == "__main__":
    main()
