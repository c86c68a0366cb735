#!/usr/bin/env python3
"""Configuration on the command line: the host started from another working
directory with --config (apps, data and the access log relative to the
config file), settings after "--" overriding the file, build/isle with no
script finding the host beside itself, command-line errors, and the
package's systemd unit (the README's) checked by systemd-analyze when it is
there."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import ROOT, Failure, check, free_port, run, wait_for  # noqa: E402

HELLO = "exports = {handleRequest: () => ({body: 'from ' + settings.where + '\\n'})};\n"


def start(cmd, cwd, out_path):
    out = open(out_path, "ab")
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True)
    out.close()
    return proc


def output(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, 15)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
    return proc.returncode


def get(port, path):
    r = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", "--max-time", "20",
                        "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, timeout=30)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status or 0), body


def from_elsewhere(isle, work):
    site = os.path.join(work, "site")
    os.makedirs(os.path.join(site, "conf"))
    os.makedirs(os.path.join(site, "apps", "hello"))
    with open(os.path.join(site, "apps", "hello", "app.js"), "w") as f:
        f.write(HELLO)
    file_port = free_port()
    port = free_port()
    with open(os.path.join(site, "conf", "config.json"), "w") as f:
        json.dump({"port": file_port, "appsDirectory": "../apps", "dataDirectory": "../state",
                   "accessLog": "../access.log", "appSettings": {"hello": {"where": "the config"}}}, f)
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    config_path = os.path.relpath(os.path.join(site, "conf", "config.json"), elsewhere)
    for cmd in ([isle, os.path.join(ROOT, "core", "core.js"), "--", "--config", config_path, "--port", str(port)],
                [isle, "--", "--config=" + config_path, "--port=%d" % port]):
        log = os.path.join(work, "out.log")
        proc = start(cmd, elsewhere, log)
        try:
            wait_for(lambda: "host: serving" in output(log) or proc.poll() is not None, 60, "no start")
            check(proc.poll() is None, "%r ended:\n%s" % (cmd, output(log)))
            status, body = get(port, "/hello/")
            check(status == 200 and body == b"from the config\n", "%r: %d %r" % (cmd, status, body))
            check(os.path.isdir(os.path.join(site, "state")), "data directory not beside the config")
            wait_for(lambda: os.path.exists(os.path.join(site, "access.log")) and
                     "/hello/" in open(os.path.join(site, "access.log")).read(), 10, "access log not beside the config")
            check(os.listdir(elsewhere) == [], "files made in the working directory: %r" % os.listdir(elsewhere))
        finally:
            check(stop(proc) == 0, "status of a stop: %r\n%s" % (proc.returncode, output(log)))
        os.unlink(log)


ERRORS = [
    (["--port"], "--port needs a value"),
    (["--port", "http"], "--port must be a number"),
    (["--bogus", "1"], "unknown setting '--bogus'"),
    (["port", "1"], "unknown argument 'port'"),
    (["--config", "missing.json"], "cannot read the config file missing.json"),
    (["--port", "0"], "port must be an integer from 1 to 65535"),
    (["--accessLogFormat", "xml"], 'accessLogFormat must be "text" or "json"'),
]


def errors(isle, work):
    core = os.path.join(ROOT, "core", "core.js")
    for arguments, expected in ERRORS:
        r = subprocess.run([isle, core, "--"] + arguments, cwd=work, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        out = r.stdout.decode() + r.stderr.decode()
        check(r.returncode == 1 and expected in out, "%r: %d %r" % (arguments, r.returncode, out[-400:]))
        check(re.search(r"Z ERROR host: ", out), "error line without timestamp and level: %r" % out[-300:])
    r = subprocess.run([isle, core, "--", "--help"], cwd=work, capture_output=True, timeout=60)
    check(r.returncode == 0 and b"--config PATH" in r.stdout, "--help: %r" % r.stdout[-300:])


def unit_file(isle, work):
    if shutil.which("systemd-analyze") is None:
        print("systemd-analyze is not installed: the unit file is not checked")
        return
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(ROOT, "packaging", "isle.service")) as f:
        unit = f.read()
    m = re.search(r"```ini\n(\[Unit\].*?)```", readme, re.S)
    check(m is not None, "no unit file in the README")
    check(m.group(1) == unit, "the README's unit is not packaging/isle.service")
    check("KillMode=mixed" in unit, "the unit does not use KillMode=mixed")
    unit = unit.replace("/usr/bin/isle", isle).replace("/usr/share/isle/", ROOT + "/")
    path = os.path.join(work, "isle.service")
    with open(path, "w") as f:
        f.write(unit)
    r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, timeout=60)
    complaints = [line for line in (r.stdout + r.stderr).decode().splitlines() if "isle.service" in line]
    check(r.returncode == 0 and not complaints, "systemd-analyze verify: %r" % complaints)
    # The hardening, as systemd rates it (lower is better; 5 and above is
    # MEDIUM); the sandbox's own set-up must stay allowed.
    for line in ("NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                 "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "SystemCallArchitectures=native"):
        check(line in unit, "the unit lacks " + line)
    for word in ("RestrictNamespaces", "SystemCallFilter", "MemoryDenyWriteExecute=yes"):
        check(word not in unit, "the unit has %s, which the sandbox or the engine cannot run under" % word)
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", path], capture_output=True,
                       timeout=60)
    m = re.search(r"Overall exposure level for isle.service: ([0-9.]+)", r.stdout.decode())
    if m is None:
        print("systemd-analyze cannot rate the unit offline here: its rating is not checked")
    else:
        check(float(m.group(1)) < 5.0, "systemd-analyze security rates the unit %s" % m.group(1))


def main(args):
    isle = os.path.abspath(args.isle)
    work = tempfile.mkdtemp(prefix="isle-cli-")
    try:
        from_elsewhere(isle, work)
        errors(isle, work)
        unit_file(isle, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run(main)
