# 32-bit big-endian MIPS, strict on alignment.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KV_CROSS_TRIPLET mips-linux-gnu)
set(KV_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
