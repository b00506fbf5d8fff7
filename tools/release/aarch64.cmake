# Cross build for arm64 (aarch64) with Debian's cross toolchain
# (g++-aarch64-linux-gnu) against an arm64 Debian 12 root made by
# tools/release/arm64-root.sh: headers, libraries, CMake packages and
# pkg-config files all come from that root, programs (scdoc) from the host.
# VELTO_ARM64_ROOT picks another root; the default is build/bookworm-arm64-root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT VELTO_ARM64_ROOT)
  if(DEFINED ENV{VELTO_ARM64_ROOT})
    set(VELTO_ARM64_ROOT "$ENV{VELTO_ARM64_ROOT}")
  else()
    get_filename_component(VELTO_ARM64_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/bookworm-arm64-root" ABSOLUTE)
  endif()
endif()
if(NOT EXISTS "${VELTO_ARM64_ROOT}/.complete")
  message(FATAL_ERROR "no arm64 root at ${VELTO_ARM64_ROOT}: make it with tools/release/arm64-root.sh")
endif()
# try_compile projects read this file again and need the root too.
set(ENV{VELTO_ARM64_ROOT} "${VELTO_ARM64_ROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTO_ARM64_ROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${VELTO_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the root's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VELTO_ARM64_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${VELTO_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VELTO_ARM64_ROOT}/usr/share/pkgconfig")

# Test programs (and the discovery of their tests) run under qemu-user with
# the root's shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${VELTO_ARM64_ROOT}")
