"""Every command and installed path the docs name (/etc/init.d/..., /usr/sbin/...,
/etc/config/..., ...) is one the OpenWrt package installs, or one of the router's own."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAKEFILE = ROOT / "packaging" / "openwrt" / "ferrox" / "Makefile"
DOCS = sorted((ROOT / "docs").glob("*.md")) + [ROOT / "README.md",
                                                 ROOT / "packaging" / "openwrt" / "README.md"]
# The folders whose files come from a package: a path there is checked.
PACKAGED = ("/etc/init.d/", "/usr/sbin/", "/usr/bin/", "/etc/config/", "/etc/hotplug.d/",
            "/etc/uci-defaults/", "/lib/upgrade/keep.d/", "/usr/share/clockfeed/")
# Named by the docs, installed by others: the router's modem and GPS daemons, a system
# tool, the NTP client's package (clockfeed's uci-defaults writes it when none is there),
# and the packages portwatch reads and writes.
FOREIGN = {"/etc/init.d/celld", "/etc/init.d/locd", "/usr/bin/killall", "/usr/bin/python3",
           "/etc/config/ntpclient", "/etc/config/system", "/etc/config/network",
           "/etc/config/simcard", "/etc/config/overview", "/etc/config/velmora"}
CODE_SPAN = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"(?<![\w.$])/(?:etc|usr|lib)/[A-Za-z0-9_.@/-]*[A-Za-z0-9_@-]")


def installed():
    """The paths the Makefile's install sections put into the packages."""
    out = set()
    for m in re.finditer(r"\$\(INSTALL_(?:BIN|CONF|DATA)\)\s+(\S+)\s+\$\(1\)(\S+)",
                         MAKEFILE.read_text()):
        source, dest = m.group(1), m.group(2)
        out.add(dest + source.rsplit("/", 1)[-1] if dest.endswith("/") else dest)
    return out


def named_paths(text):
    """Paths in the text's code spans that lie in a packaged folder (templates skipped)."""
    found = set()
    for span in CODE_SPAN.findall(text):
        for path in PATH.findall(span):
            if path.startswith(PACKAGED) and "<" not in path and not path.endswith("/"):
                found.add(path)
    return found


def test_the_makefile_parse_finds_the_programs_and_the_init_script():
    got = installed()
    assert {"/usr/sbin/ferrox_master", "/usr/sbin/portwatch", "/usr/sbin/clockfeed",
            "/etc/init.d/ferrox", "/etc/config/orb_assets"} <= got, got


@pytest.mark.parametrize("text, bad", [
    ("restart it with `/etc/init.d/ferrox_master restart`", {"/etc/init.d/ferrox_master"}),
    ("run `/usr/sbin/ferrox-master --check`", {"/usr/sbin/ferrox-master"}),
    ("`/etc/init.d/ferrox reload` and `/etc/config/ferrox`", set()),
    ("see `/etc/init.d/<service>` and `/tmp/usb-lock`", set()),
])
def test_the_check_catches_a_wrong_name(text, bad):
    assert named_paths(text) - installed() - FOREIGN == bad


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_path_the_docs_name_is_installed_or_the_routers(doc):
    unknown = sorted(named_paths(doc.read_text()) - installed() - FOREIGN)
    assert unknown == [], f"{doc.relative_to(ROOT)} names paths no package installs: {unknown}"
