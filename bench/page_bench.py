#!/usr/bin/env python3
"""The bulk page's longest task during a 10 000-name run, in headless Chromium, measured through
the browser's long-task timing (PerformanceObserver 'longtask': every task over 50 ms, with its
duration). The daemon answers every name from an overrides file, so the page gets the answers
as fast as the service can stream them: the page's own work is what is measured.

    page_bench.py --daemon PATH --web-dir service/web [--rounds N]

Uses the page test's fakes, daemon and browser (tests/page_test.py); all on loopback. Prints
each round's figures and a GOAL line; exits 1 when the goal is missed."""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import page_test  # noqa: E402

NAMES = 10000
LIMIT_MS = 200

OBSERVE = """
window.longTasks = [];
new PerformanceObserver(list => {
    for (const entry of list.getEntries())
        window.longTasks.push([entry.startTime, entry.duration]);
}).observe({type: 'longtask'});
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--web-dir", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    args.daemon = os.path.abspath(args.daemon)
    args.artefacts = None
    args.screenshot = None
    folder = tempfile.mkdtemp(prefix="pagebench-")
    world = daemon = None
    worst = []
    try:
        world = page_test.World(args, folder)
        overrides = os.path.join(folder, "names.txt")
        with open(overrides, "w") as out:
            for i in range(NAMES):
                out.write("bench%05d.com %s\n" % (i, "registered" if i % 7 == 0 else "free"))
        daemon = page_test.Daemon(args.daemon, world.daemon_args() + ["--overrides", overrides],
                                  folder)
        page = page_test.Page(world)
        base = "http://127.0.0.1:%d" % daemon.port
        # The control: a task of 120 ms made on purpose is seen, so a figure of 0 means none.
        page.open(base)
        page.driver.execute_script(OBSERVE + """
            setTimeout(() => { const t = performance.now(); while (performance.now() - t < 120); });
        """)
        seen = page_test.wait_for("the control task", lambda: page.driver.execute_script(
            "return window.longTasks.length"), 10)
        page_test.check(seen == 1, "long tasks seen for the control: %d" % seen)
        for round_ in range(args.rounds):
            page.open(base)
            page.set_names("\n".join("bench%05d" % i for i in range(NAMES)))
            page.driver.execute_script(OBSERVE)
            began = page.driver.execute_script("return performance.now()")
            page.el("start").click()
            page.wait_done(NAMES, limit=120)
            tasks = page.driver.execute_script("return window.longTasks")
            during = [duration for start, duration in tasks if start + duration >= began]
            took = page.text("elapsed")
            longest = max(during, default=0.0)
            worst.append(longest)
            print("round %d: %s, %d long tasks, longest %.0f ms" %
                  (round_ + 1, took, len(during), longest), flush=True)
    finally:
        if daemon is not None:
            daemon.stop()
        if world is not None:
            world.close()
        shutil.rmtree(folder, ignore_errors=True)
    figure = max(worst) if worst else float("inf")
    met = len(worst) == args.rounds and figure <= LIMIT_MS
    print("GOAL page  longest task during a %d-name run: %.0f ms over %d rounds "
          "(limit %d ms): %s" % (NAMES, figure, len(worst), LIMIT_MS, "met" if met else "MISSED"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
