#!/usr/bin/env python3
"""testssl.sh against the HTTPS host (certificate from a test CA, valid for
a few days, HSTS off): protocols, cipher categories, server preference,
server defaults, vulnerabilities and headers. No finding rated MEDIUM, HIGH
or CRITICAL other than those in ALLOWED. testssl.sh is installed from the
distribution when missing."""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run  # noqa: E402
import tlspeer  # noqa: E402

# Finding ids that may be rated MEDIUM or worse, and why.
ALLOWED = {
    # A test CA publishes no revocation information (no CRL, no OCSP).
    "cert_crlDistributionPoints": "no revocation information from a test CA",
    "cert_ocspURL": "no revocation information from a test CA",
    "cert_revocation": "no revocation information from a test CA",
    "OCSP_stapling": "no revocation information from a test CA",
    # There is no DNS zone for a name on the loopback.
    "DNS_CAArecord": "no CAA record for localhost",
    # HSTS is a setting, off in the first run (the second turns it on).
    "HSTS": "strictTransportSecurity is not set",
}

# Security headers such as X-Frame-Options are each app's own choice; the
# app under test sends the usual ones.
APP = r"""
exports = {
  handleRequest(request) {
    return {status: 200, headers: {'X-Content-Type-Options': 'nosniff', 'X-Frame-Options': 'DENY'},
            body: 'checked\n'};
  }
};
"""
RANK = {"OK": 0, "INFO": 0, "LOW": 1, "MEDIUM": 2, "HIGH": 3, "CRITICAL": 4, "WARN": 0, "DEBUG": 0}


def testssl_command():
    found = shutil.which("testssl") or shutil.which("testssl.sh")
    if found:
        return found
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    # scripts/setup.sh installs it; this is the fallback. Another apt run
    # (a parallel test's) may hold the lock a while.
    install = sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                      "-o", "DPkg::Lock::Timeout=300", "testssl.sh"]
    if subprocess.run(install, env=env, capture_output=True, timeout=600).returncode != 0:
        # The package lists may be missing or old.
        subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env, capture_output=True, timeout=600)
        subprocess.run(install, env=env, capture_output=True, timeout=600)
    return shutil.which("testssl") or shutil.which("testssl.sh")


def run_testssl(testssl, host, name, checks):
    """Runs the checks against the host; returns the findings of the report."""
    report = os.path.join(host.dir, name + ".json")
    # The certificate is meant to live a few days only: warn about its end
    # from a day before, not weeks.
    env = dict(os.environ, DAYS2WARN1="2", DAYS2WARN2="1")
    r = subprocess.run([testssl, "--quiet", "--color", "0", "--warnings", "off", "--sneaky",
                        "--add-ca", os.path.join(host.dir, "ca.pem"), "--ip", "127.0.0.1",
                        "--jsonfile", report] + checks + ["https://localhost:%d/checked/" % host.port],
                       capture_output=True, timeout=600, cwd=host.dir, env=env)
    text = r.stdout.decode(errors="replace")
    check(os.path.exists(report), "testssl wrote no report:\n" + text[-3000:] + r.stderr.decode()[-2000:])
    with open(report) as f:
        return json.load(f)


def main(args):
    testssl = testssl_command()
    check(testssl is not None, "testssl.sh is not installed and could not be installed")
    with Host(args.isle, apps={"checked": APP}, main=args.main,
              settings={"keepAliveTimeout": 30, "requestTimeout": 30}) as host:
        tlspeer.localhost_ca(host.dir, "server")
        host.settings.update({"tlsCertificateFile": "server.pem", "tlsKeyFile": "server.key"})
        host.start()
        findings = run_testssl(testssl, host, "testssl", ["-p", "-s", "-P", "-S", "-U", "-h"])
        bad = []
        for item in findings:
            severity = item.get("severity", "INFO")
            if RANK.get(severity, 0) >= RANK["MEDIUM"] and item.get("id") not in ALLOWED:
                bad.append("%s %s: %s" % (severity, item.get("id"), item.get("finding")))
        summary = {}
        for item in findings:
            summary[item.get("severity")] = summary.get(item.get("severity"), 0) + 1
        print("testssl findings by severity:", json.dumps(summary, sort_keys=True))
        for item in findings:
            if RANK.get(item.get("severity"), 0) >= RANK["LOW"]:
                print("  %s %s: %s" % (item.get("severity"), item.get("id"), item.get("finding")))
        check(not bad, "findings beyond the allowed list:\n" + "\n".join(bad))
        # Something was tested at all: the protocols and the trust in the chain.
        ids = {item.get("id"): item for item in findings}
        check(ids.get("TLS1_2", {}).get("finding", "").startswith("offered")
              and ids.get("TLS1_3", {}).get("finding", "").startswith("offered"), "protocols: %r"
              % [ids.get("TLS1_2"), ids.get("TLS1_3")])
        check("SSLv3" in ids and "heartbleed" in ids, "checks missing from the report")
        # With the setting, HSTS is found and rated well.
        host.stop()
        host.settings["strictTransportSecurity"] = "max-age=31536000; includeSubDomains"
        host.start()
        ids = {item.get("id"): item for item in run_testssl(testssl, host, "testssl-hsts", ["-h"])}
        check(ids.get("HSTS_time", {}).get("severity") == "OK" and "HSTS" not in ids,
              "HSTS: %r %r" % (ids.get("HSTS"), ids.get("HSTS_time")))


if __name__ == "__main__":
    run(main)
