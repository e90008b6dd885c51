# 64-bit little-endian ARM: the newer boxes.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KV_CROSS_TRIPLET aarch64-linux-gnu)
set(KV_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
