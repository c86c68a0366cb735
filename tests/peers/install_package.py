#!/usr/bin/env python3
"""The installed program: make install into a scratch folder, the tree
copied elsewhere and run with the source tree out of reach (its RUNPATH
relative to itself, a script, --help and --check from the installed host,
the host serving the example hello app and telling a service manager it is
ready); then make deb, the package's fields, files and conffiles, and the
package installed with dpkg into a scratch root (its maintainer scripts
acting on that root alone) and run from there. Nothing outside the scratch
folders is touched: not /usr, /etc nor the service manager."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import peertest  # noqa: E402
from peertest import check, expect, free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the package must depend on: the libraries the program and the
# engine's library load, by the packages that hold them.
DEPENDS = ["libuv1", "liblmdb0", "libssl3", "libicu72", "libpq5", "zlib1g", "libbrotli1", "libc-ares2",
           "libnghttp2-14", "libc6", "libstdc++6", "adduser"]
# Files of the package, by path.
PACKAGED = ["./usr/bin/isle", "./usr/lib/isle/libnode.so.108", "./usr/share/isle/core/core.js",
            "./usr/share/isle/core/config.js", "./usr/share/isle/apps/hello/app.js", "./etc/isle/config.json",
            "./lib/systemd/system/isle.service", "./var/lib/isle/"]
# The unit's lines that the service relies on.
UNIT_LINES = ["Type=notify", "User=isle", "WorkingDirectory=/var/lib/isle", "StateDirectory=isle",
              "LogsDirectory=isle", "LimitNOFILE=65536", "KillMode=mixed", "ExecReload=/bin/kill -HUP $MAINPID",
              "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "SystemCallArchitectures=native"]


def sh(cmd, **options):
    options.setdefault("timeout", 600)
    if "input" not in options:
        options["stdin"] = subprocess.DEVNULL
    return subprocess.run(cmd, capture_output=True, **options)


def text(r):
    return (r.stdout + r.stderr).decode("utf-8", "replace")


def runpath(path):
    m = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", sh(["readelf", "-d", path]).stdout.decode())
    return m.group(1) if m else None


def settings_of_config_js():
    with open(os.path.join(ROOT, "core", "config.js")) as f:
        source = f.read()
    table = source[source.index("const SETTINGS = ["):]
    table = table[:table.index("];")]
    return re.findall(r"^\s*\['(\w+)',", table, re.M)


def out_of_reach(cmd):
    """cmd run where the source tree (and so build/ and deps/) is hidden
    under an empty folder: in a mount namespace of its own when this
    machine lets us make one, else as it is."""
    if os.geteuid() == 0 and shutil.which("unshare"):
        probe = sh(["unshare", "--mount", "true"])
        if probe.returncode == 0:
            return ["unshare", "--mount", "sh", "-c",
                    'mount --make-rprivate / && mount -t tmpfs none "$0" && exec "$@"', ROOT] + cmd
    print("no mount namespace here: the source tree stays visible to the installed program")
    return cmd


def run_program(prefix, work):
    """The installed program of PREFIX (PREFIX/bin/isle): a script, --help,
    --check, and the host serving hello."""
    isle = os.path.join(prefix, "bin", "isle")
    expect(runpath(isle) == "$ORIGIN/../lib/isle", "installed RUNPATH", repr(runpath(isle)))
    ldd = text(sh(["ldd", isle]))
    m = re.search(r"libnode\.so\.108 => (\S+)", ldd)
    expect(m is not None and os.path.realpath(m.group(1)) ==
           os.path.realpath(os.path.join(prefix, "lib", "isle", "libnode.so.108")), "libnode from PREFIX/lib/isle", ldd)

    script = os.path.join(work, "sum.js")
    with open(script, "w") as f:
        f.write("print(6 * 7, typeof Socket)\n")
    r = sh(out_of_reach([isle, "--quiet", script]), cwd=work, timeout=60)
    expect(r.returncode == 0 and '42 "function"' in text(r), "installed program runs a script", text(r))

    r = sh(out_of_reach([isle, "--quiet", "--", "--help"]), cwd=work, timeout=60)
    out = text(r)
    expect(r.returncode == 0 and "--check" in out, "installed host's --help", out[-400:])
    names = settings_of_config_js()
    expect(len(names) > 20, "the settings table of config.js is read", repr(names))
    missing = [n for n in names if not re.search(r"^  %s\s+\S" % n, out, re.M)]
    expect(not missing, "--help lists every setting with its default", repr(missing))

    good = os.path.join(work, "good.json")
    with open(good, "w") as f:
        f.write('{"port": 8090, "gracePeriod": 3}\n')
    bad = os.path.join(work, "bad.json")
    with open(bad, "w") as f:
        f.write('{"port": 8090, "gracePeriod": -1}\n')
    for arguments, status, said in [
            (["--check", good], 0, "config OK: " + good),
            (["--check", "--config", good], 0, "config OK: " + good),
            (["--check", good, "--port", "70000"], 1, "port must be an integer"),
            (["--check", bad], 1, "gracePeriod must be a number of seconds"),
            (["--check", os.path.join(work, "absent.json")], 1, "cannot read the config file"),
            (["--check", "--colour", "red"], 1, "unknown setting '--colour'")]:
        r = sh(out_of_reach([isle, "--quiet", "--"] + arguments), cwd=work, timeout=60)
        expect(r.returncode == status and said in text(r), "--check %r" % arguments,
               "%d %r" % (r.returncode, text(r)[-300:]))
    serve(isle, os.path.join(prefix, "share", "isle", "apps"), work, [])


def serve(isle, apps, work, extra):
    """The host of isle serving the hello app of `apps`, started as a
    service manager starts it (NOTIFY_SOCKET names our socket)."""
    port = free_port()
    data = tempfile.mkdtemp(dir=work)
    notify_path = os.path.join(data, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(60)
    env = dict(os.environ, NOTIFY_SOCKET=notify_path)
    log = open(os.path.join(data, "out"), "wb")
    cmd = [isle, "--quiet", "--"] + extra + ["--port", str(port), "--appsDirectory", apps,
                                             "--dataDirectory", os.path.join(data, "store")]
    proc = subprocess.Popen(out_of_reach(cmd), cwd=data, env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    try:
        try:
            ready = notify.recv(100)
        except socket.timeout:
            ready = b""
        expect(ready == b"READY=1", "READY=1 once the host serves", repr(ready))
        body = b""
        for _ in range(50):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/hello/" % port, timeout=10) as answer:
                    body = answer.read()
                break
            except OSError:
                time.sleep(0.2)
        expect(body == b"Hello, world!\n", "the installed host serves hello", repr(body))
        os.killpg(proc.pid, 15)
        try:
            stopping = notify.recv(100)
        except socket.timeout:
            stopping = b""
        expect(stopping == b"STOPPING=1", "STOPPING=1 on SIGTERM", repr(stopping))
        expect(proc.wait(60) == 0, "the installed host stops with status 0")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
        notify.close()
        with open(os.path.join(data, "out"), "rb") as f:
            out = f.read().decode("utf-8", "replace")
        if not ("host: serving" in out and "host: stopped" in out):
            print(out[-2000:])


def make(target, build, *variables):
    r = sh(["make", "-C", ROOT, target, "BUILD=" + build] + list(variables), timeout=1200)
    check(r.returncode == 0, "make %s: %s" % (target, text(r)[-2000:]))


def installed_tree(build, scratch):
    stage = os.path.join(scratch, "stage")
    make("install", build, "DESTDIR=" + stage, "PREFIX=/usr")
    for path in ["usr/bin/isle", "usr/lib/isle/libnode.so.108", "usr/share/isle/core/core.js",
                 "usr/share/isle/apps/hello/app.js"]:
        expect(os.path.exists(os.path.join(stage, path)), "make install put " + path)
    # Elsewhere, away from the stage too: the tree must not need its place.
    moved = os.path.join(scratch, "elsewhere", "opt")
    shutil.copytree(os.path.join(stage, "usr"), moved, symlinks=True)
    shutil.rmtree(stage)
    run_program(moved, scratch)


def package(build, scratch):
    out = os.path.join(scratch, "deb")
    make("deb", build, "DEB_OUT=" + out)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check(len(debs) == 1, "make deb made %r" % debs)
    deb = os.path.join(out, debs[0])
    info = text(sh(["dpkg-deb", "--info", deb]))
    m = re.search(r"^ Depends: (.*)$", info, re.M)
    depends = [d.strip().split(" ")[0] for d in m.group(1).split(",")] if m else []
    expect(not [d for d in DEPENDS if d not in depends], "Depends", info)
    expect(re.search(r"^ Package: isle$", info, re.M), "Package: isle", info)
    for script in ["postinst", "prerm", "postrm", "conffiles"]:
        expect(re.search(r"\b%s\b" % script, info), "the package has " + script, info)
    conffiles = sh(["dpkg-deb", "--ctrl-tarfile", deb])
    listed = sh(["tar", "-xO", "./conffiles"], input=conffiles.stdout) if conffiles.returncode == 0 else None
    expect(listed is not None and listed.stdout.decode().split() == ["/etc/isle/config.json"],
           "conffiles", repr(listed and listed.stdout))
    contents = text(sh(["dpkg-deb", "--contents", deb]))
    paths = [line.split()[-1] for line in contents.splitlines() if line.strip()]
    for path in PACKAGED:
        expect(path in paths, "the package holds " + path)
    expect(not [p for p in paths if p.startswith("./usr/local") or "/deps/" in p or "/build/" in p],
           "nothing of the build tree in the package")
    unit = sh(["sh", "-c", 'dpkg-deb --fsys-tarfile "$0" | tar -xO ./lib/systemd/system/isle.service', deb])
    unit = unit.stdout.decode()
    for line in UNIT_LINES:
        expect(re.search(r"^%s$" % re.escape(line), unit, re.M), "the unit has " + line)
    for word in ["MemoryDenyWriteExecute=yes", "RestrictNamespaces", "SystemCallFilter"]:
        expect(word not in unit, "the unit leaves out " + word)
    m = re.search(r"^TimeoutStopSec=(\d+)$", unit, re.M)
    expect(m is not None and int(m.group(1)) > 10 + 2, "TimeoutStopSec above the default grace period")
    return deb


def dpkg_root(deb, scratch):
    """The package installed into a scratch root with dpkg, its maintainer
    scripts run without a chroot on that root (DPKG_ROOT); then purged."""
    root = os.path.join(scratch, "root")
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ["updates", "info", "triggers"]:
        os.makedirs(os.path.join(admin, d))
    for name in ["status", "available"]:
        open(os.path.join(admin, name), "w").close()
    os.makedirs(os.path.join(root, "etc"))
    for name, line in [("passwd", "root:x:0:0:root:/root:/bin/sh"), ("group", "root:x:0:"),
                       ("shadow", "root:*:19000:0:99999:7:::"), ("gshadow", "root:*::")]:
        with open(os.path.join(root, "etc", name), "w") as f:
            f.write(line + "\n")
    dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--log=/dev/null"]
    if os.geteuid() != 0:
        dpkg.append("--force-not-root")
    r = sh(dpkg + ["--install", deb])
    if r.returncode != 0:
        print("dpkg --root could not install here (%s): the package is unpacked instead" % text(r)[-500:])
        shutil.rmtree(root)
        check(sh(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x")
    else:
        with open(os.path.join(root, "etc", "passwd")) as f:
            users = [line.split(":") for line in f]
        isle_user = [u for u in users if u[0] == "isle"]
        expect(isle_user, "postinst made the isle user in the root's own files", repr(users))
        if isle_user:
            uid = int(isle_user[0][2])
            expect(uid != 0 and os.stat(os.path.join(root, "var", "lib", "isle")).st_uid == uid,
                   "/var/lib/isle belongs to isle")
        status = text(sh(["dpkg", "--root=" + root, "-s", "isle"]))
        expect("Status: install ok installed" in status and "/etc/isle/config.json" in status,
               "dpkg knows the package and its conffile", status)
    usr = os.path.join(root, "usr")
    run_installed = os.path.join(usr, "bin", "isle")
    expect(runpath(run_installed) == "$ORIGIN/../lib/isle", "packaged RUNPATH")
    config = os.path.join(root, "etc", "isle", "config.json")
    r = sh(out_of_reach([run_installed, "--quiet", "--", "--check", config]), cwd=scratch, timeout=60)
    expect(r.returncode == 0 and "config OK: " + config in text(r), "the packaged config checks", text(r))
    # The packaged config's absolute paths are those of a real install;
    # here they are replaced by the scratch root's.
    serve(run_installed, os.path.join(usr, "share", "isle", "apps"), scratch,
          ["--config", config, "--accessLog", os.path.join(scratch, "access.log")])
    if r.returncode == 0 and os.path.exists(os.path.join(admin, "info", "isle.list")):
        r = sh(dpkg + ["--purge", "isle"])
        expect(r.returncode == 0, "dpkg --purge", text(r))
        for gone in ["usr/bin/isle", "etc/isle/config.json", "var/lib/isle"]:
            expect(not os.path.exists(os.path.join(root, gone)), "purge removed " + gone)


def sanitized(path):
    """True for a program built with the sanitizers, whose run-time
    libraries no package of the system's ships to users."""
    dynamic = sh(["readelf", "-d", path]).stdout.decode()
    return "libasan" in dynamic or "libubsan" in dynamic


def main(args):
    build = os.path.dirname(args.isle)
    # The build tree's own program keeps its RUNPATH into deps/, whole.
    build_runpath = runpath(args.isle)
    expect(build_runpath is not None and build_runpath.endswith("/deps/root/usr/lib/x86_64-linux-gnu")
           and "" not in build_runpath.split(":"), "build RUNPATH", repr(build_runpath))
    scratch = tempfile.mkdtemp(prefix="isle-install-")
    try:
        installed_tree(build, scratch)
        if sanitized(args.isle):
            # A package is made of the build users get; this one needs the
            # sanitizers' libraries beside it.
            print("the sanitizer build is not packaged: make deb and dpkg left out")
            return
        deb = package(build, scratch)
        dpkg_root(deb, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    peertest.run(main)
