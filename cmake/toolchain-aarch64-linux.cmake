# Cross build for aarch64 Linux on a Debian multiarch machine (no sysroot):
# the distribution's cross compiler, the arm64 libraries in
# /usr/lib/aarch64-linux-gnu (scripts/install-deps --arm64 installs both), and
# user-mode emulation for everything the build and the tests run: the
# configure-time probes, the console bytecode compiler, and every test program
# CTest starts (the test harness starts the built programs through it too).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the arm64 .pc files (and the architecture-independent ones): the host's
# must never be picked up. The variables are read when pkg-config runs, which
# is at configure time, so setting them here covers every pkg_check_modules.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Libraries and headers from the multiarch directories, programs (pkg-config,
# patch) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The emulator: qemu-user-static's, or qemu-user's. The arm64 dynamic loader and
# C library are Debian's multiarch ones (libc6:arm64, /lib/ld-linux-aarch64.so.1),
# so no -L prefix is given: with -L /usr/aarch64-linux-gnu, qemu 7.2 spins in a
# forked child before its exec, and every test that starts a program hangs.
find_program(AARCH64_QEMU NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${AARCH64_QEMU}")
