# Cross build for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu); tests
# run under qemu-user (qemu-aarch64) with the target's libraries from the toolchain's sysroot.
#
#   cmake -S . -B build-arm -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake \
#         -DFACEDEBUG_GTEST_SOURCE_DIR=/usr/src/googletest -DFACEDEBUG_BENCHMARKS=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(facedebug_cross_triple aarch64-linux-gnu)
set(facedebug_cross_sysroot /usr/${facedebug_cross_triple})
set(CMAKE_C_COMPILER ${facedebug_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${facedebug_cross_triple}-g++)

# Headers and libraries from the target's tree only; programs (cmake, ninja) from the host.
set(CMAKE_FIND_ROOT_PATH ${facedebug_cross_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and test discovery run the target's programs through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${facedebug_cross_sysroot})
