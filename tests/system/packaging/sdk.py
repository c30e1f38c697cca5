"""The OpenWrt SDK's build of the package, reproduced with Debian's compilers
(scripts/sdk-build.sh), the .ipk files made from it (scripts/package-ipk.sh), and what the
package Makefile says: its version and each package's DEPENDS."""

import fcntl
import os
import pathlib
import re
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[3]
MAKEFILE = REPO / "packaging" / "openwrt" / "ferrox" / "Makefile"
SDK_DIR = REPO / "build-sdk"
SYSROOT = pathlib.Path(os.environ.get("FERROX_MIPSEL_SYSROOT",
                                      REPO / "build-mipsel-sysroot" / "root"))
BUILD_TIMEOUT = 1200  # seconds; a cold cross build on two cores
PROGRAMS = {"ferrox_master": "ferrox-master", "portwatch": "portwatch", "clockfeed": "clockfeed"}
RUN_ID = os.environ.get("PYTEST_XDIST_TESTRUNUID", str(os.getpid()))


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", text).group(1)


def makefile_var(name, text=None):
    text = MAKEFILE.read_text() if text is None else text
    return re.search(rf"^{name}:=(.*)$", text, re.M).group(1).strip()


def makefile_block(name, text=None):
    text = MAKEFILE.read_text() if text is None else text
    m = re.search(rf"^define {re.escape(name)}\n(.*?)^endef$", text, re.M | re.S)
    return m.group(1) if m else None


def package_depends(text=None):
    """{package: [dependency, ...]} of the Makefile's DEPENDS lines ("+" dropped)."""
    out = {}
    for pkg in PROGRAMS.values():
        block = makefile_block(f"Package/{pkg}", text)
        m = re.search(r"^\s*DEPENDS:=(.*)$", block, re.M)
        out[pkg] = [d.lstrip("+") for d in m.group(1).split()] if m else []
    return out


def _locked_once(stamp, make):
    """Runs make() once per test run for all workers: under a lock, unless stamp exists."""
    SDK_DIR.mkdir(exist_ok=True)
    with open(SDK_DIR / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not stamp.exists() or stamp.read_text() != RUN_ID:
            make()
            stamp.write_text(RUN_ID)


def sdk_install_tree(target):
    """The DESTDIR tree of the SDK-style build for "host" or "mipsel"."""
    top = SDK_DIR / target
    dest = top / "dest"

    def make():
        subprocess.run(["rm", "-rf", str(dest)], check=True)
        r = subprocess.run([str(REPO / "scripts" / "sdk-build.sh"), target, str(top / "build"),
                            str(dest)], capture_output=True, text=True, timeout=BUILD_TIMEOUT)
        assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    _locked_once(top / ".built", make)
    return dest


def ipk_files():
    """{package: path of its .ipk} made from the mipsel install tree."""
    tree = sdk_install_tree("mipsel")
    out = SDK_DIR / "ipk"

    def make():
        subprocess.run(["rm", "-rf", str(out)], check=True)
        r = subprocess.run([str(REPO / "scripts" / "package-ipk.sh"), str(tree), str(out)],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
    _locked_once(SDK_DIR / ".ipk-built", make)
    version = f"{makefile_var('PKG_VERSION')}-{makefile_var('PKG_RELEASE')}"
    return {pkg: out / f"{pkg}_{version}_mipsel_24kc.ipk" for pkg in PROGRAMS.values()}


def needed(binary):
    """The NEEDED sonames of an ELF file."""
    r = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True,
                       timeout=30, check=True)
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout))


# What each OpenWrt package gives a program at run time: the sonames of its libraries.
# Debian's glibc stands in for musl, whose one libc.so also holds libm, libpthread, libdl
# and librt: libc provides all of their sonames.
PROVIDES = {
    "libc": {"libc.so", "libc.so.6", "ld.so.1", "ld-musl-mipsel-sf.so.1", "libm.so.6",
             "libpthread.so.0", "libdl.so.2", "librt.so.1"},
    "libgcc": {"libgcc_s.so.1"},
    "libpthread": {"libpthread.so.0"},
    "libstdcpp": {"libstdc++.so.6"},
    "libatomic": {"libatomic.so.1"},
    "libmosquitto-ssl": {"libmosquitto.so.1"},
    "libmosquitto-nossl": {"libmosquitto.so.1"},
    "libjson-c": {"libjson-c.so.5"},
    "libopenssl": {"libcrypto.so.3", "libssl.so.3"},
    "zlib": {"libz.so.1"},
    "libzstd": {"libzstd.so.1"},
}
# In every image: libc is in every package's Depends, libgcc is a base package.
IMPLICIT = ("libc", "libgcc")
# Needed at run time as programs, not linked.
PROGRAM_PACKAGES = {"ubus"}


def dependency_gaps(needed_by_program, depends):
    """Problems of DEPENDS against the binaries: a NEEDED soname no dependency provides,
    a library package nothing needs, a dependency the table does not know."""
    gaps = []
    for program, sonames in sorted(needed_by_program.items()):
        pkg = PROGRAMS[program]
        deps = depends[pkg]
        provided = set().union(*(PROVIDES.get(d, set()) for d in (*IMPLICIT, *deps)))
        for soname in sorted(sonames - provided):
            gaps.append(f"{program} needs {soname}, which no dependency of {pkg} provides")
        for d in deps:
            if d in PROGRAM_PACKAGES:
                continue
            if d not in PROVIDES:
                gaps.append(f"{pkg} depends on {d}, unknown to the table")
            elif not PROVIDES[d] & sonames:
                gaps.append(f"{pkg} depends on {d}, whose libraries {program} does not load")
    return gaps
