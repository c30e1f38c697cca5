"""The package built as the OpenWrt SDK builds it (include/cmake.mk's configure, build and
`DESTDIR=... ninja install`, for the host compiler and for mipsel), the NEEDED libraries of
the installed programs against the package's DEPENDS, and the version kept in one place."""

import subprocess

import pytest

from sdk import (MAKEFILE, PROGRAMS, SYSROOT, dependency_gaps, makefile_var, needed,
                 package_depends, project_version, sdk_install_tree)

QEMU = "/usr/bin/qemu-mipsel"
ELF_MACHINE = {"host": b"\x3e\x00", "mipsel": b"\x08\x00"}  # x86-64, MIPS


def run_program(target, path, *args):
    argv = [str(path), *args] if target == "host" else [QEMU, "-L", str(SYSROOT), str(path),
                                                        *args]
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


def test_package_version_is_the_project_version():
    assert makefile_var("PKG_VERSION") == project_version()


@pytest.mark.slow(seconds=60)
@pytest.mark.parametrize("target", ["host", "mipsel"])
def test_sdk_build_installs_the_three_programs(target):
    dest = sdk_install_tree(target)
    files = sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if not p.is_dir())
    assert files == sorted(f"usr/sbin/{p}" for p in PROGRAMS), files
    for program in PROGRAMS:
        path = dest / "usr" / "sbin" / program
        head = path.read_bytes()[:20]
        assert head[:4] == b"\x7fELF" and head[18:20] == ELF_MACHINE[target], (program, head)
        assert path.stat().st_mode & 0o111
        # No rpath (CMAKE_SKIP_RPATH), as the SDK wants it.
        dyn = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                             timeout=30).stdout
        assert "RPATH" not in dyn and "RUNPATH" not in dyn, program
        version = run_program(target, path, "--version")
        assert (version.returncode, version.stdout) == (0, f"{program} {project_version()}\n")


@pytest.mark.slow(seconds=5)
def test_needed_libraries_of_the_router_build_are_all_in_depends():
    dest = sdk_install_tree("mipsel")
    got = {p: needed(dest / "usr" / "sbin" / p) for p in PROGRAMS}
    assert "libatomic.so.1" in got["ferrox_master"], got  # 32-bit MIPS: 64-bit atomics
    # The programs carry their C++ runtime: none loads the shared one or what it pulls in.
    for program, sonames in got.items():
        assert not sonames & {"libstdc++.so.6", "libgcc_s.so.1", "libm.so.6"}, (program, sonames)
    assert dependency_gaps(got, package_depends()) == []


@pytest.mark.slow(seconds=5)
@pytest.mark.parametrize("change, gap", [
    ("+libatomic ", "ferrox_master needs libatomic.so.1, which no dependency of ferrox-master "
                    "provides"),
    ("+libjson-c ", "ferrox_master needs libjson-c.so.5, which no dependency of ferrox-master "
                     "provides"),
])
def test_a_missing_dependency_fails_the_check(change, gap):
    dest = sdk_install_tree("mipsel")
    got = {p: needed(dest / "usr" / "sbin" / p) for p in PROGRAMS}
    text = MAKEFILE.read_text()
    master = text.index("define Package/ferrox-master\n")
    line_end = text.index("\n", text.index("DEPENDS:=", master))
    cut = text[:master] + text[master:line_end + 1].replace(change, "\n" if "\n" in change
                                                            else "", 1) + text[line_end + 1:]
    assert cut != text
    assert gap in dependency_gaps(got, package_depends(cut))


@pytest.mark.slow(seconds=5)
def test_an_unneeded_library_dependency_fails_the_check():
    dest = sdk_install_tree("mipsel")
    got = {p: needed(dest / "usr" / "sbin" / p) for p in PROGRAMS}
    text = MAKEFILE.read_text().replace("DEPENDS:=+libatomic", "DEPENDS:=+libpthread +libatomic",
                                        1)
    assert dependency_gaps(got, package_depends(text)) == [
        "ferrox-master depends on libpthread, whose libraries ferrox_master does not load"]
