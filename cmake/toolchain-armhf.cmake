# Cross build for 32-bit ARM (ARMv7, hard float) on a Debian host with the armhf architecture
# enabled (multiarch) and crossbuild-essential-armhf installed; scripts/install-deps.sh --armhf
# sets that up.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# The libraries come from the :armhf dev packages in /usr/lib/arm-linux-gnueabihf, headers
# without an architecture from /usr/include. Test programs run under qemu-user: ctest and test
# discovery both prefix them with the emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ZARN_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ZARN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZARN_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZARN_CROSS_TRIPLE})

# GCC on ARM notes at every std::vector insertion that the passing of some arguments changed in
# GCC 7.1. Everything in the program is built by one compiler, so the note tells nothing and
# would bury real diagnostics in the build log.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries, headers and CMake packages only from the cross toolchain and the multiarch
# directories (the root holds /usr/lib/arm-linux-gnueabihf and the architecture-free
# /usr/include and /usr/share); programs (python3, git) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZARN_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_PATH /usr/lib/${ZARN_CROSS_TRIPLE} /lib/${ZARN_CROSS_TRIPLE})

# pkg-config must see the armhf .pc files and never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZARN_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# `-L /` makes the emulator load the multiarch armhf C library (libc6:armhf) and its loader.
# The cross toolchain's own copy in /usr/arm-linux-gnueabihf must not be used at run time:
# mixed with the multiarch libraries, two C libraries end up in one process and every
# threaded program crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
