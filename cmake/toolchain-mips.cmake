# 32-bit big-endian MIPS, strict on alignment.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(KV_CROSS_TRIPLET mips-linux-gnu)
set(KV_CROSS_QEMU qemu-mips)
set(KV_DEB_ARCHITECTURE mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
