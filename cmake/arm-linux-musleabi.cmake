# The board's static build: static ARMv4T executables (ARM state, EABI, soft float) that need
# nothing from the board's image, built by the toolchain scripts/build-toolchain makes (GCC 12.2
# for arm-linux-musleabi with musl, libgcc, libstdc++ and libatomic built for ARMv4T). Cache
# variables, on the first cmake call:
#   -DBOARDTEST_TOOLCHAIN=DIR        the toolchain's folder (scripts/build-toolchain prints it)
#   -DBOARDTEST_EXTRA_ROOT=DIR       static libraries outside the sysroot (tslib), under usr/
#   -DBOARDTEST_CPU_FLAGS=...        flags for the board's core (the toolchain's default: ARMv4T)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(BOARDTEST_TOOLCHAIN "" CACHE PATH "The arm-linux-musleabi toolchain's folder")
set(BOARDTEST_EXTRA_ROOT "" CACHE PATH "Root of target libraries kept outside the sysroot")
set(BOARDTEST_CPU_FLAGS "" CACHE STRING "Compiler flags for the board's CPU")
# The compiler checks (try_compile) read this file again in a project of their own: they are
# handed the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOARDTEST_TOOLCHAIN BOARDTEST_EXTRA_ROOT
     BOARDTEST_CPU_FLAGS)
if(NOT BOARDTEST_TOOLCHAIN)
    message(FATAL_ERROR "set BOARDTEST_TOOLCHAIN to the folder scripts/build-toolchain prints")
endif()

set(_target arm-linux-musleabi)
set(CMAKE_C_COMPILER ${BOARDTEST_TOOLCHAIN}/bin/${_target}-gcc)
set(CMAKE_CXX_COMPILER ${BOARDTEST_TOOLCHAIN}/bin/${_target}-g++)
set(CMAKE_AR ${BOARDTEST_TOOLCHAIN}/bin/${_target}-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${BOARDTEST_TOOLCHAIN}/bin/${_target}-ranlib CACHE FILEPATH "" FORCE)
set(CMAKE_STRIP ${BOARDTEST_TOOLCHAIN}/bin/${_target}-strip CACHE FILEPATH "" FORCE)
set(CMAKE_SYSROOT ${BOARDTEST_TOOLCHAIN}/${_target}/sysroot)

# Small executables: every function and object in a section of its own, and the linker drops
# what nothing reaches. Every link is static (the board has no loader for this C library).
set(CMAKE_C_FLAGS_INIT "${BOARDTEST_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${BOARDTEST_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)

set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT} ${BOARDTEST_EXTRA_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Cross-built programs run under user-mode emulation on the oldest core the build is for.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu ti925t)
