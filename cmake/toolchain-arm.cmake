# 32-bit little-endian ARM with hardware floating point.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KV_CROSS_TRIPLET arm-linux-gnueabihf)
set(KV_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
