# 32-bit little-endian MIPS, strict on alignment: the CPU of most boxes.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KV_CROSS_TRIPLET mipsel-linux-gnu)
set(KV_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
