#!/usr/bin/env python3
"""The press of a served unit (quon serve --press) against Ghostscript, and its pace under load.

Measures, in one run:
  1. the first page of a submitted 600 dpi PDF reaching the press (from `quon submit` to the
     last byte of page 1 read from the unit's FIFO sink, --ppm max, the unit warm), against
     Ghostscript rendering that page alone (`gs -sDEVICE=pamcmyk32 -r600 -dFirstPage=1
     -dLastPage=1 -o /dev/null doc.pdf`); target 1.5x;
  2. the press at --ppm (default 1200) into a null sink over a stored job (the document's pages
     stored --copies times over as one import job, before the press starts) while the document
     renders as another job on the same unit: its underruns, lateness and the highest pace at
     which every page was ready in time (the status page's figures of that job).
Prints one line per row. Usage:
  bench/jobs/served_press.py [--quon build/release/tools/quon/quon] [--pdf DOC.pdf] [--pages 10]
                             [--copies 3] [--ppm 1200] [--depth 4] [--compressed]
The document defaults to the one bench/jobs/served_unit.py makes: A4 pages of text, tints and
gradients, different on every page.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from served_unit import make_document, submit, wait_for  # noqa: E402


class FifoReader(threading.Thread):
    """Reads a FIFO to its end, noting when the byte count first reached each mark."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.total = 0
        self.marks = {}
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)

    def run(self):
        with open(self.path, "rb", buffering=0) as fifo:
            while True:
                chunk = fifo.read(1 << 22)
                if not chunk:
                    return
                with self.cond:
                    self.total += len(chunk)
                    now = time.monotonic()
                    for mark in list(self.marks):
                        if self.marks[mark] is None and self.total >= mark:
                            self.marks[mark] = now
                    self.cond.notify_all()

    def watch(self, mark):
        with self.cond:
            self.marks.setdefault(mark, None)

    def wait_total(self, size, deadline=600):
        """The moment the byte count reached `size`."""
        end = time.monotonic() + deadline
        with self.cond:
            self.marks.setdefault(size, None if self.total < size else time.monotonic())
            while self.marks[size] is None:
                if not self.cond.wait(timeout=max(0, end - time.monotonic())):
                    raise RuntimeError("the sink got %d of %d bytes" % (self.total, size))
            return self.marks[size]


def first_page_stored(quon, env, store, job, deadline=600):
    """The moment `quon jobs` first shows a page of the job stored."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        out = subprocess.run([quon, "jobs", "--json", "--store", store], env=env, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        for entry in json.loads(out)["jobs"]:
            if entry["id"] == job and entry["pages_done"] >= 1:
                return time.monotonic()
    raise RuntimeError("no page of job %d was stored" % job)


def start_unit(quon, env, store, flags, log):
    serve = subprocess.Popen([quon, "serve", "--store", store] + flags, env=env, stdout=log,
                             stderr=subprocess.STDOUT)
    socket = os.path.join(env["QUON_RUNTIME_DIR"], "jobs.sock")
    deadline = time.monotonic() + 60
    while not os.path.exists(socket) and time.monotonic() < deadline:
        time.sleep(0.05)
    return serve


def stop_unit(serve):
    serve.terminate()
    serve.wait(timeout=120)


def status_port(log_path):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(log_path) as log:
            found = re.search(r"status page http://127\.0\.0\.1:(\d+)/", log.read())
        if found:
            return int(found.group(1))
        time.sleep(0.05)
    raise RuntimeError("no status page in " + log_path)


def press_row(status, name):
    found = re.search(r"<tr><th>%s</th><td>([^<]*)</td></tr>" % re.escape(name), status)
    return found.group(1) if found else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quon", default="build/release/tools/quon/quon")
    parser.add_argument("--pdf")
    parser.add_argument("--pages", type=int, default=10)
    parser.add_argument("--copies", type=int, default=3)
    parser.add_argument("--ppm", type=int, default=1200)
    parser.add_argument("--shm-size", default="2047M")
    parser.add_argument("--depth", type=int, default=4, help="--press-depth of row 2")
    parser.add_argument("--compressed", action="store_true",
                        help="row 2 delivers the stored streams (--press-compressed)")
    args = parser.parse_args()
    quon = os.path.abspath(args.quon)
    work = tempfile.mkdtemp(prefix="quon-press-bench-")
    serve = None
    try:
        pdf = args.pdf or os.path.join(work, "doc.pdf")
        if not args.pdf:
            make_document(pdf, args.pages)
        env = dict(os.environ, QUON_RUNTIME_DIR=os.path.join(work, "run"),
                   QUON_SHM_SIZE=args.shm_size)

        # 1. The first page to the press against Ghostscript rendering it alone.
        start = time.monotonic()
        subprocess.run(["gs", "-q", "-sDEVICE=pamcmyk32", "-r600", "-dFirstPage=1",
                        "-dLastPage=1", "-o", "/dev/null", pdf], check=True)
        gs_page = time.monotonic() - start
        fifo = os.path.join(work, "engine.fifo")
        os.mkfifo(fifo)
        reader = FifoReader(fifo)
        reader.start()
        store = os.path.join(work, "store")
        serve = start_unit(quon, env, store,
                           ["--press", "--ppm", "max", "--press-sink", fifo],
                           open(os.path.join(work, "serve-1.log"), "w"))
        # A first job warms the unit, as a unit in service is warm; its page gives the size.
        warm = submit(quon, env, store, [pdf, "--pages", "1", "--resolution", "600"])
        wait_for(quon, env, store, warm, ("done", "failed", "cancelled"))
        page_bytes = reader.total
        reader.watch(2 * page_bytes)
        start = time.monotonic()
        job = submit(quon, env, store, [pdf, "--resolution", "600"])
        submitted = time.monotonic() - start
        stored_first = first_page_stored(quon, env, store, job) - start
        first = reader.wait_total(2 * page_bytes) - start
        wait_for(quon, env, store, job, ("done", "failed", "cancelled"))
        stop_unit(serve)
        serve = None
        print("first page of a submitted 600 dpi PDF to the press: %.2f s; Ghostscript rendering "
              "that page alone %.2f s (%.2fx, target 1.5x); of it: submit returned %.2f s, page 1 "
              "stored (seen by polling quon jobs) %.2f s"
              % (first, gs_page, first / gs_page, submitted, stored_first))

        # 2. The press over a stored job while another job renders.
        shutil.rmtree(store)
        shutil.rmtree(store + "-jobs", ignore_errors=True)
        pam = os.path.join(work, "job.pam")
        subprocess.run(["gs", "-q", "-sDEVICE=pamcmyk32", "-r600", "-o", pam, pdf], check=True)
        log_path = os.path.join(work, "serve-2.log")
        serve = start_unit(quon, env, store, [], open(log_path, "w"))
        stored = submit(quon, env, store,
                        [pam] * args.copies + ["--resolution", "600", "--bits", "8"])
        if wait_for(quon, env, store, stored, ("stored", "failed", "cancelled")) != "stored":
            raise RuntimeError("the stored job did not store")
        stop_unit(serve)
        os.remove(pam)
        log_path = os.path.join(work, "serve-3.log")
        serve = start_unit(quon, env, store,
                           ["--press", "--ppm", str(args.ppm), "--http", "127.0.0.1:0",
                            "--press-depth", str(args.depth)]
                           + (["--press-compressed"] if args.compressed else []),
                           open(log_path, "w"))
        port = status_port(log_path)
        rendering = submit(quon, env, store, [pdf, "--resolution", "600"])
        wait_for(quon, env, store, stored, ("done", "failed", "cancelled"))
        status = urllib.request.urlopen("http://127.0.0.1:%d/" % port).read().decode()
        out = subprocess.run([quon, "jobs", "--json", "--store", store], env=env, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        other = [j for j in json.loads(out)["jobs"] if j["id"] == rendering][0]
        wait_for(quon, env, store, rendering, ("done", "failed", "cancelled"))
        pages = args.pages * args.copies
        print("press at %d ppm (depth %d%s) over a stored job of %d 600 dpi pages into a null "
              "sink, the other job %s when it ended: underruns %s, stalled %s, lateness max %s; %s"
              % (args.ppm, args.depth, ", stored streams" if args.compressed else "", pages,
                 other["state"], press_row(status, "underruns"),
                 press_row(status, "stalled by the sink"), press_row(status, "lateness max"),
                 press_row(status, "last job")))
    finally:
        if serve:
            stop_unit(serve)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
