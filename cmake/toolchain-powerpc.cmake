# 32-bit big-endian PowerPC, the box's own family.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(KV_CROSS_TRIPLET powerpc-linux-gnu)
set(KV_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
