#!/usr/bin/env python3
"""Jobs through a served unit against Ghostscript alone and a cold quon import.

Starts `quon serve` on a temporary store and measures, in one run:
  1. a 10-page 600 dpi PDF: the wall time from `quon submit --wait` to the last page stored,
     against `gs -sDEVICE=pamcmyk32 -r600 -o job.pam doc.pdf` and the same to /dev/null;
  2. the system time per page of an import job of the same pages (job.pam) run by the served
     unit (the unit's system time, from /proc, while the job runs), against a cold
     `quon import job.pam` (its own and its children's); and apart from it the system time of
     the transfer of the job's bytes to the unit (the client's, and the unit's while it spools).
Prints one line per row with its ratio. Usage:
  bench/jobs/served_unit.py [--quon build/release/tools/quon/quon] [--pdf DOC.pdf] [--pages 10]
The document defaults to one made here by Ghostscript from PostScript: A4 pages of text, tints
and gradients, different on every page.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

PAGE = r"""
/Helvetica findfont 28 scalefont setfont
0 1 9 { /i exch def
  i 0.1 mul 0.2 0.9 i 0.1 mul sub 0.05 setcmykcolor
  50 i 75 mul add 60 60 700 rectfill } for
0 0 0 1 setcmykcolor
40 { 60 780 moveto (PAGEN: served unit benchmark, a line of text) show
     0 -17 rmoveto } repeat
0 1 359 { /a exch def gsave 300 420 translate a rotate
  a 360 div 0.5 0 0 setcmykcolor 0 0 moveto 250 0 lineto 0.5 setlinewidth stroke grestore } for
showpage
"""


def make_document(path, pages):
    ps = path + ".ps"
    with open(ps, "w") as out:
        out.write("%!PS\n<< /PageSize [595 842] >> setpagedevice\n")
        for n in range(1, pages + 1):
            out.write(PAGE.replace("PAGEN", "page %d" % n))
    subprocess.run(["gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-o", path, ps],
                   check=True)


def children_times():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime, usage.ru_stime


def timed(argv, env):
    """Wall seconds and the system seconds of the command and its children."""
    _, sys0 = children_times()
    start = time.monotonic()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    _, sys1 = children_times()
    return wall, sys1 - sys0


def process_system_seconds(pid):
    """The system time of a process and its waited-for children, from /proc."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[12]) + int(fields[14])) / ticks  # stime + cstime


def submit(quon, env, store, args):
    out = subprocess.run([quon, "submit"] + args + ["--store", store], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return int(out.split()[0])


def wait_for(quon, env, store, job, states, deadline=600):
    """The job's state once it is one of `states`."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        out = subprocess.run([quon, "jobs", "--json", "--store", store], env=env, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        for entry in json.loads(out)["jobs"]:
            if entry["id"] == job and entry["state"] in states:
                return entry["state"]
        time.sleep(0.1)
    raise RuntimeError("job %d did not reach %s" % (job, states))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quon", default="build/release/tools/quon/quon")
    parser.add_argument("--pdf")
    parser.add_argument("--pages", type=int, default=10)
    args = parser.parse_args()
    quon = os.path.abspath(args.quon)
    work = tempfile.mkdtemp(prefix="quon-jobs-bench-")
    serve = None
    try:
        pdf = args.pdf or os.path.join(work, "doc.pdf")
        if not args.pdf:
            make_document(pdf, args.pages)
        env = dict(os.environ, QUON_RUNTIME_DIR=os.path.join(work, "run"))
        store = os.path.join(work, "store")
        pam = os.path.join(work, "job.pam")
        gs_pam, _ = timed(["gs", "-q", "-sDEVICE=pamcmyk32", "-r600", "-o", pam, pdf], env)
        gs_null, _ = timed(["gs", "-q", "-sDEVICE=pamcmyk32", "-r600", "-o", "/dev/null", pdf],
                           env)
        _, cold_sys = timed([quon, "import", pam, "--resolution", "600", "--store",
                             os.path.join(work, "cold-store")], env)
        shutil.rmtree(os.path.join(work, "cold-store"))

        log = open(os.path.join(work, "serve.log"), "w")
        serve = subprocess.Popen([quon, "serve", "--store", store], env=env, stdout=log,
                                 stderr=subprocess.STDOUT)
        socket = os.path.join(work, "run", "jobs.sock")
        deadline = time.monotonic() + 60
        while not os.path.exists(socket) and time.monotonic() < deadline:
            time.sleep(0.05)
        # A first job warms the unit, as a unit in service is warm.
        subprocess.run([quon, "submit", pdf, "--pages", "1", "--wait", "--store", store],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        served, _ = timed([quon, "submit", pdf, "--resolution", "600", "--wait", "--store", store],
                          env)
        # The import job queued behind a job that never ends, so that its transfer (the bytes
        # sent over the socket and spooled) and its run are measured apart.
        endless = os.path.join(work, "endless.ps")
        with open(endless, "w") as out:
            out.write("%!PS\n{} loop\n")
        blocker = submit(quon, env, store, [endless])
        wait_for(quon, env, store, blocker, ("rendering",))
        unit_sys0 = process_system_seconds(serve.pid)
        _sys0 = children_times()[1]
        job = submit(quon, env, store, [pam, "--resolution", "600"])
        client_sys = children_times()[1] - _sys0
        unit_sys1 = process_system_seconds(serve.pid)
        subprocess.run([quon, "cancel", str(blocker), "--store", store], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        state = wait_for(quon, env, store, job, ("stored", "failed", "cancelled"))
        if state != "stored":
            raise RuntimeError("the import job is %s" % state)
        unit_sys2 = process_system_seconds(serve.pid)
        transfer_sys = unit_sys1 - unit_sys0 + client_sys
        run_sys = unit_sys2 - unit_sys1
        served_sys = transfer_sys + run_sys

        pages = args.pages
        print("10-page 600 dpi PDF, submit to last page stored: %.2f s; gs to a PAM file %.2f s "
              "(%.2fx, target 0.30x); gs to /dev/null %.2f s (%.2fx, target 0.50x)"
              % (served, gs_pam, served / gs_pam, gs_null, served / gs_null))
        print("system time per page: the job's run in the served unit %.3f s, cold quon import "
              "%.3f s (%.2fx, target 0.33x)"
              % (run_sys / pages, cold_sys / pages, run_sys / cold_sys))
        print("  with the transfer of its bytes to the unit (client, socket, spool) %.3f s a page "
              "(%.2fx)" % (served_sys / pages, served_sys / cold_sys))
    finally:
        if serve:
            serve.terminate()
            serve.wait(timeout=120)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
