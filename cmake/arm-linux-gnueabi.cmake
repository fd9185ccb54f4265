# Cross-building boardtest for the board: 32-bit ARM Linux.
#
# Works with any cross toolchain and sysroot. The defaults fit Debian's arm-linux-gnueabi cross
# compiler (packages g++-arm-linux-gnueabi, libc6-dev-armel-cross), whose own sysroot is
# /usr/arm-linux-gnueabi. For another toolchain set, on the first cmake call:
#   -DBOARDTEST_CROSS_PREFIX=/opt/arm/bin/arm-none-linux-gnueabi-   compiler prefix
#   -DBOARDTEST_SYSROOT=/opt/arm/sysroot                            a complete sysroot
#   -DBOARDTEST_CPU_FLAGS="-mcpu=arm920t"                           flags for the board's core
#   -DBOARDTEST_EXTRA_ROOT=/path                                    libraries outside the sysroot
#                                                                   (tslib), laid out as on the board

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(BOARDTEST_CROSS_PREFIX "arm-linux-gnueabi-" CACHE STRING "Cross compiler prefix")
set(BOARDTEST_SYSROOT "" CACHE PATH "Target sysroot; empty: the compiler's own")
set(BOARDTEST_CPU_FLAGS "" CACHE STRING "Compiler flags for the board's CPU")
set(BOARDTEST_EXTRA_ROOT "" CACHE PATH "Root of target libraries kept outside the sysroot")
set(BOARDTEST_MULTIARCH "arm-linux-gnueabi" CACHE STRING "Library directory name under lib/")

set(CMAKE_C_COMPILER ${BOARDTEST_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${BOARDTEST_CROSS_PREFIX}g++)
set(CMAKE_STRIP ${BOARDTEST_CROSS_PREFIX}strip CACHE FILEPATH "" FORCE)
set(CMAKE_C_FLAGS_INIT "${BOARDTEST_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${BOARDTEST_CPU_FLAGS}")
set(CMAKE_LIBRARY_ARCHITECTURE ${BOARDTEST_MULTIARCH})

if(BOARDTEST_SYSROOT)
    set(CMAKE_SYSROOT ${BOARDTEST_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH ${BOARDTEST_SYSROOT} ${BOARDTEST_EXTRA_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-built tests run under user-mode emulation, with the target's C library and the libraries
# outside the sysroot.
if(BOARDTEST_SYSROOT)
    set(_boardtest_guest_root ${BOARDTEST_SYSROOT})
else()
    set(_boardtest_guest_root /usr/${BOARDTEST_MULTIARCH})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${_boardtest_guest_root})
if(BOARDTEST_EXTRA_ROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
         -E LD_LIBRARY_PATH=${BOARDTEST_EXTRA_ROOT}/usr/lib/${BOARDTEST_MULTIARCH})
endif()
