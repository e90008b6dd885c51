# Shared part of the toolchain files: Debian's cross compiler for KV_CROSS_TRIPLET, its
# library folder as the only place to find target files, and the statically linked qemu-user
# (in KV_QEMU_DIR, which scripts/cross.sh fills) as the emulator through which CTest runs the
# target's programs; x86_64 runs natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KV_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KV_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KV_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_QEMU_DIR}/${KV_CROSS_QEMU}-static)
endif()
