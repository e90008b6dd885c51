# 64-bit x86 (PC-based boxes), built like the other box targets; it runs natively here.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KV_CROSS_TRIPLET x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
