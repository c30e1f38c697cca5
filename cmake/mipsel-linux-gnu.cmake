# Cross build for the router's little-endian MIPS with Debian's cross compiler. libmosquitto,
# json-c and the run time come from Debian's mipsel packages unpacked into a private sysroot
# (scripts/cross-sysroot.sh); the compiler keeps its own C library and headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
# A 64-bit time_t, as on the router's own C library: the clock must not wrap in 2038.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Also read by try_compile projects, where only the environment and this file are seen.
if(DEFINED ENV{FERROX_MIPSEL_SYSROOT})
  set(FERROX_MIPSEL_SYSROOT $ENV{FERROX_MIPSEL_SYSROOT})
elseif(NOT FERROX_MIPSEL_SYSROOT)
  set(FERROX_MIPSEL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-mipsel-sysroot/root)
endif()
get_filename_component(FERROX_MIPSEL_SYSROOT ${FERROX_MIPSEL_SYSROOT} ABSOLUTE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERROX_MIPSEL_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu ${FERROX_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the sysroot's .pc files and prefixes their paths with it. Its
# /usr/include and /usr/lib are the sysroot's, so they must not be dropped as system paths.
set(ENV{PKG_CONFIG_LIBDIR}
  ${FERROX_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${FERROX_MIPSEL_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${FERROX_MIPSEL_SYSROOT})
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)

# libmosquitto's own needs (libssl, libcrypto) are found in the sysroot at link time.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${FERROX_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu -Wl,-rpath-link,${FERROX_MIPSEL_SYSROOT}/lib/mipsel-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${CMAKE_EXE_LINKER_FLAGS_INIT})

# The loader, libc and libstdc++ of the sysroot serve every binary run under qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${FERROX_MIPSEL_SYSROOT})
