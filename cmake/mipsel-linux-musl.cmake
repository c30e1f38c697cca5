# Cross build for the router's little-endian MIPS on its own C library, musl, with the Zig
# toolchain's clang and libc++ (scripts/musl-mipsel.sh). libmosquitto, OpenSSL and json-c
# come from the sysroot scripts/musl-sysroot.sh builds. Every program is static; the
# binaries run under qemu-mipsel as they are.
#     -DFERROX_MUSL_TOOLCHAIN=<zig dir> -DFERROX_MUSL_SYSROOT=<sysroot>
# (or the same names in the environment, which try_compile projects also see).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

foreach(var FERROX_MUSL_TOOLCHAIN FERROX_MUSL_SYSROOT)
  if(DEFINED ENV{${var}})
    set(${var} $ENV{${var}})
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set: run scripts/musl-mipsel.sh")
  endif()
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${var})
endforeach()

set(CMAKE_C_COMPILER ${FERROX_MUSL_TOOLCHAIN}/bin/mipsel-linux-musl-cc)
set(CMAKE_CXX_COMPILER ${FERROX_MUSL_TOOLCHAIN}/bin/mipsel-linux-musl-c++)
set(CMAKE_AR ${FERROX_MUSL_TOOLCHAIN}/bin/mipsel-linux-musl-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${FERROX_MUSL_TOOLCHAIN}/bin/mipsel-linux-musl-ranlib CACHE FILEPATH "")
# The archiver for link-time optimisation's objects too.
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_AR ${CMAKE_AR} CACHE FILEPATH "")
  set(CMAKE_${lang}_COMPILER_RANLIB ${CMAKE_RANLIB} CACHE FILEPATH "")
endforeach()

# OpenWrt's flags for mipsel_24kc packages (MIPS32r2 and soft float come with the compiler
# wrappers): size first, the stack protector, format checks. No _FORTIFY_SOURCE: musl has no
# fortify headers of its own. musl's time_t is 64 bits on every target already.
set(CMAKE_C_FLAGS_INIT "-Os -pipe -fstack-protector -Wformat -Werror=format-security")
set(CMAKE_CXX_FLAGS_INIT ${CMAKE_C_FLAGS_INIT})
# The package's build type, as the SDK gives it: its own flags are only -DNDEBUG.
set(CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "")
# Static, full RELRO. The linker writes the default thread stack size into PT_GNU_STACK,
# where musl reads it: Zig's linker puts 16 MB there (musl then gives every thread 8 MB);
# OpenWrt's musl default is 128 kB, and threads that size their own stacks
# (platform/thread) are unaffected. Segments laid out for the router's 4 kB pages.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-static -Wl,-z,relro,-z,now -Wl,-z,stack-size=131072 -Wl,-z,max-page-size=4096")

set(CMAKE_FIND_ROOT_PATH ${FERROX_MUSL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} ${FERROX_MUSL_SYSROOT}/usr/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${FERROX_MUSL_SYSROOT})

# Every program is static: nothing preloads into one, so the preload shims of the system
# tests are not built (a cross build's are of no use on this machine anyway).
set(FERROX_STATIC_PROGRAMS ON)

# The sysroot holds libmodbus for the unit tests' Modbus peer (test_modbus_peer).
set(FERROX_TEST_LIBMODBUS ON)

# GoogleTest's sources predate link-time optimisation's policy: they stay without it, quietly.
set(CMAKE_POLICY_DEFAULT_CMP0069 OLD)

# Static binaries: qemu needs no loader or libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel)
