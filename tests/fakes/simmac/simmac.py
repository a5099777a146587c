#!/usr/bin/python3
"""The simulated Mac: fake macOS system tools for end-to-end tests on Linux.

One program plays every tool; it is installed under the tool's fixed path (networksetup,
netstat, route, ifconfig, ipconfig in /usr/sbin; osascript, security in /usr/bin) inside a
private mount namespace by the `enter` script, and dispatches on the name it was started as.

State lives in the directory named by LUMACORD_SIMMAC_STATE:
  state.json  what the tools show and change (see DEFAULT_STATE)
  calls.log   one JSON line per call: tool, args, stdin, admin (run inside an admin script)
Tests write state.json before the core starts and read both files afterwards.
"""
import fcntl
import json
import os
import re
import subprocess
import sys

STATE_DIR = os.environ.get("LUMACORD_SIMMAC_STATE", "")
ADMIN = os.environ.get("LUMACORD_SIMMAC_ADMIN") == "1"

DEFAULT_STATE = {
    # Network services in service order. port/device: the hardware behind the service.
    "services": [
        {"name": "Wi-Fi", "port": "Wi-Fi", "device": "en0", "enabled": True,
         "proxy_url": "", "proxy_enabled": False},
    ],
    # Hardware ports as -listallhardwareports lists them.
    "hardware_ports": [{"port": "Wi-Fi", "device": "en0"}],
    # Setting commands outside an administrator script answer with an admin error.
    "admin_required": False,
    # The administrator dialog: "allow", "cancel" (-128) or "fail".
    "admin_prompt": "allow",
    # Tools (by name) that fail: exit status 1 and an error text.
    "failing_tools": [],
    # Keychain: "account|service" -> password.
    "keychain": {},
    # netstat -ibn: interface -> [received bytes, sent bytes]; names ending in "*" are down.
    "counters": {},
    # route -n get default: interface name, or null for "not in table".
    "default_route": None,
    # ipconfig set DEV DHCP: DEV -> address/prefix given to the (real) interface.
    "dhcp": {},
}


class Locked:
    """Exclusive access to state.json for one read-modify-write."""

    def __enter__(self):
        self.lock = open(os.path.join(STATE_DIR, "state.lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        path = os.path.join(STATE_DIR, "state.json")
        self.state = dict(DEFAULT_STATE)
        if os.path.exists(path):
            with open(path) as f:
                self.state.update(json.load(f))
        return self.state

    def __exit__(self, *exc):
        path = os.path.join(STATE_DIR, "state.json")
        with open(path + ".tmp", "w") as f:
            json.dump(self.state, f, indent=2, ensure_ascii=False)
        os.rename(path + ".tmp", path)
        fcntl.flock(self.lock, fcntl.LOCK_UN)
        self.lock.close()
        return False


def log_call(tool, args, stdin):
    with open(os.path.join(STATE_DIR, "calls.log"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps({"tool": tool, "args": args, "stdin": stdin, "admin": ADMIN},
                           ensure_ascii=False) + "\n")


def out(text):
    sys.stdout.write(text)


def err(text):
    sys.stderr.write(text)


def find_service(state, name):
    for s in state["services"]:
        if s["name"] == name:
            return s
    return None


# ---------------------------------------------------------------- networksetup

def needs_admin(state):
    if state["admin_required"] and not ADMIN:
        out("** Error: Command requires admin privileges.\n")
        return True
    return False


def networksetup(args, state):
    if not args:
        err("usage: networksetup <option>\n")
        return 1
    cmd, rest = args[0], args[1:]
    if cmd == "-listallhardwareports":
        out("\n")
        for hp in state["hardware_ports"]:
            out("Hardware Port: %s\nDevice: %s\nEthernet Address: 02:00:00:00:00:%02x\n\n"
                % (hp["port"], hp["device"], len(hp["device"])))
        out("VLAN Configurations\n===================\n")
        return 0
    if cmd == "-listallnetworkservices":
        out("An asterisk (*) denotes that a network service is disabled.\n")
        for s in state["services"]:
            out(("" if s["enabled"] else "*") + s["name"] + "\n")
        return 0
    if cmd == "-listnetworkserviceorder":
        out("An asterisk (*) denotes that a network service is disabled.\n")
        for i, s in enumerate(state["services"], 1):
            num = str(i) if s["enabled"] else "*"
            out("(%s) %s\n(Hardware Port: %s, Device: %s)\n\n"
                % (num, s["name"], s.get("port", ""), s.get("device", "")))
        return 0
    if cmd == "-getautoproxyurl" and len(rest) == 1:
        s = find_service(state, rest[0])
        if s is None:
            out("** Error: The parameters were not valid.\n")
            return 4
        out("URL: %s\nEnabled: %s\n" % (s["proxy_url"] or "(null)",
                                        "Yes" if s["proxy_enabled"] else "No"))
        return 0
    if cmd in ("-setautoproxyurl", "-setautoproxystate", "-ordernetworkservices",
               "-createnetworkservice", "-setnetworkserviceenabled", "-setdhcp"):
        if needs_admin(state):
            return 0  # macOS's tool reports this on standard output and exits with 0
        return networksetup_set(cmd, rest, state)
    out("** Error: unknown option %s\n" % cmd)
    return 4


def networksetup_set(cmd, rest, state):
    if cmd == "-ordernetworkservices":
        names = [s["name"] for s in state["services"]]
        if sorted(rest) != sorted(names):
            out("** Error: You must specify all services.\n")
            return 4
        by_name = {s["name"]: s for s in state["services"]}
        state["services"] = [by_name[n] for n in rest]
        # As on the Mac, the default route follows the first enabled service with a device.
        if state["default_route"]:
            first = next((s["device"] for s in state["services"]
                          if s.get("enabled", True) and s.get("device")), None)
            if first:
                state["default_route"] = first
        return 0
    if cmd == "-createnetworkservice" and len(rest) == 2:
        if find_service(state, rest[0]) is not None:
            out("%s already exists.\n" % rest[0])
            return 4
        device = next((hp["device"] for hp in state["hardware_ports"] if hp["port"] == rest[1]),
                      None)
        if device is None:
            out("** Error: %s is not a valid hardware port.\n" % rest[1])
            return 4
        state["services"].append({"name": rest[0], "port": rest[1], "device": device,
                                  "enabled": True, "proxy_url": "", "proxy_enabled": False})
        return 0
    s = find_service(state, rest[0]) if rest else None
    if s is None:
        out("** Error: The parameters were not valid.\n")
        return 4
    if cmd == "-setautoproxyurl" and len(rest) == 2:
        s["proxy_url"] = rest[1]
        s["proxy_enabled"] = True
        return 0
    if cmd == "-setautoproxystate" and len(rest) == 2 and rest[1] in ("on", "off"):
        s["proxy_enabled"] = rest[1] == "on"
        return 0
    if cmd == "-setnetworkserviceenabled" and len(rest) == 2 and rest[1] in ("on", "off"):
        s["enabled"] = rest[1] == "on"
        return 0
    if cmd == "-setdhcp" and len(rest) == 1:
        return 0
    out("** Error: The parameters were not valid.\n")
    return 4


# ---------------------------------------------------------------- osascript

STATEMENT = re.compile(
    r'^do shell script "((?:[^"\\]|\\.)*)" with administrator privileges'
    r' with prompt "((?:[^"\\]|\\.)*)"$', re.S)


def unescape(text):
    return re.sub(r'\\(.)', r'\1', text, flags=re.S)


def osascript(args, state):
    if len(args) != 2 or args[0] != "-e":
        err("usage: osascript -e statement\n")
        return 1
    m = STATEMENT.match(args[1])
    if m is None:
        err("0:1: syntax error: A identifier can't go after this \u201c\"\u201d. (-2740)\n")
        return 1
    script, prompt = unescape(m.group(1)), unescape(m.group(2))
    with open(os.path.join(STATE_DIR, "prompts.log"), "a") as f:
        f.write(json.dumps({"prompt": prompt, "script": script}, ensure_ascii=False) + "\n")
    if state["admin_prompt"] == "cancel":
        err("0:%d: execution error: User canceled. (-128)\n" % len(args[1]))
        return 1
    if state["admin_prompt"] == "fail":
        err("0:%d: execution error: The administrator user name or password was incorrect."
            " (-60005)\n" % len(args[1]))
        return 1
    env = dict(os.environ, LUMACORD_SIMMAC_ADMIN="1")
    r = subprocess.run(["/bin/sh", "-c", script], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        err("0:%d: execution error: %s (%d)\n"
            % (len(args[1]), (r.stderr or r.stdout).strip(), r.returncode))
        return 1
    out(r.stdout)
    return 0


# ---------------------------------------------------------------- security

def flags(args):
    """Parses -a X -s Y -w [Z] -U style options; a trailing -w without value maps to None."""
    opts, i = {}, 0
    while i < len(args):
        a = args[i]
        if a == "-U":
            opts["U"] = True
            i += 1
        elif a in ("-a", "-s", "-w") and i + 1 < len(args):
            opts[a[1]] = args[i + 1]
            i += 2
        elif a == "-w":
            opts["w"] = None
            i += 1
        else:
            opts.setdefault("unknown", []).append(a)
            i += 1
    return opts


def security(args, state, stdin):
    if not args:
        return 1
    cmd, opts = args[0], flags(args[1:])
    key = "%s|%s" % (opts.get("a", ""), opts.get("s", ""))
    if cmd == "add-generic-password":
        if "w" not in opts:
            err("security: no password given\n")
            return 1
        password = opts["w"]
        if password is None:  # asked for on standard input, possibly twice
            lines = stdin.split("\n")
            password = lines[0]
            if len(lines) > 1 and lines[1] != "" and lines[1] != password:
                err("security: passwords don't match\n")
                return 1
        if key in state["keychain"] and not opts.get("U"):
            err("security: SecKeychainItemCreateFromContent: The specified item already exists"
                " in the keychain.\n")
            return 45
        state["keychain"][key] = password
        return 0
    if cmd == "find-generic-password":
        if key not in state["keychain"]:
            err("security: SecKeychainSearchCopyNext: The specified item could not be found in"
                " the keychain.\n")
            return 44
        out(state["keychain"][key] + "\n")
        return 0
    if cmd == "delete-generic-password":
        if state["keychain"].pop(key, None) is None:
            err("security: SecKeychainSearchCopyNext: The specified item could not be found in"
                " the keychain.\n")
            return 44
        out("password has been deleted.\n")
        return 0
    err("security: unknown command %s\n" % cmd)
    return 1


# ---------------------------------------------------------------- netstat, route

def netstat(args, state):
    if args != ["-ibn"]:
        err("netstat: unsupported arguments\n")
        return 1
    out("%-10s %5s %-13s %-17s %8s %5s %10s %8s %5s %10s %5s\n" % (
        "Name", "Mtu", "Network", "Address", "Ipkts", "Ierrs", "Ibytes", "Opkts", "Oerrs",
        "Obytes", "Coll"))
    for i, (name, (rx, tx)) in enumerate(state["counters"].items(), 1):
        out("%-10s %5d %-13s %-17s %8d %5d %10d %8d %5d %10d %5d\n" % (
            name, 1500, "<Link#%d>" % i, "", rx // 1000, 0, rx, tx // 1000, 0, tx, 0))
        out("%-10s %5d %-13s %-17s %8d %5s %10d %8d %5s %10d %5s\n" % (
            name, 1500, "fe80::%%%s/64" % name.rstrip("*"), "fe80::1", rx // 1000, "-", rx,
            tx // 1000, "-", tx, "-"))
    return 0


def route(args, state):
    if args != ["-n", "get", "default"]:
        err("route: unsupported arguments\n")
        return 1
    iface = state["default_route"]
    if not iface:
        err("route: writing to routing socket: not in table\n")
        return 1
    out("   route to: default\ndestination: default\n       mask: default\n"
        "    gateway: 192.168.1.1\n  interface: %s\n"
        "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n" % iface)
    return 0


# ---------------------------------------------------------------- ifconfig, ipconfig

def ip(*args):
    return subprocess.run(["/usr/sbin/ip"] + list(args), capture_output=True, text=True)


def ifconfig(args, state):
    if len(args) == 2 and args[1] in ("up", "down"):
        r = ip("link", "set", args[0], args[1])
        if r.returncode != 0:
            err("ifconfig: interface %s does not exist\n" % args[0])
            return 1
        return 0
    err("ifconfig: unsupported arguments\n")
    return 1


def ipconfig(args, state):
    if len(args) == 3 and args[0] == "set" and args[2] == "DHCP":
        addr = state["dhcp"].get(args[1])
        if addr:
            ip("addr", "replace", addr, "dev", args[1])
        return 0
    err("ipconfig: unsupported arguments\n")
    return 1


TOOLS = {
    "networksetup": networksetup, "netstat": netstat, "route": route,
    "ifconfig": ifconfig, "ipconfig": ipconfig, "osascript": osascript,
}


def main():
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    if not STATE_DIR:
        sys.stderr.write("%s: LUMACORD_SIMMAC_STATE is not set\n" % tool)
        return 70
    stdin = "" if sys.stdin is None or sys.stdin.isatty() else sys.stdin.read()
    log_call(tool, args, stdin)
    with Locked() as state:
        failing = tool in state["failing_tools"]
    if failing:
        err("%s: simulated failure\n" % tool)
        return 1
    if tool == "osascript":
        # The script runs other fakes, which lock the state themselves: no lock held here.
        with Locked() as state:
            snapshot = json.loads(json.dumps(state))
        return osascript(args, snapshot)
    with Locked() as state:
        if tool == "security":
            return security(args, state, stdin)
        if tool in TOOLS:
            return TOOLS[tool](args, state)
    sys.stderr.write("simmac: unknown tool %s\n" % tool)
    return 70


if __name__ == "__main__":
    sys.stdout.flush()
    code = main()
    sys.stdout.flush()
    sys.exit(code)
