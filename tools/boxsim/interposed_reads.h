// libboxdev's reads of the program's devices, shaped as the box's driver answers them: whole
// DVR packets, a section handed out across smaller reads, the one EOVERFLOW after an overflow,
// and the faults injected through boxsim. Reads of other descriptors go to the C library.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "interposer_link.h"

namespace boxdev {

ssize_t readTracked(int fd, void* buffer, std::size_t count, ReadFunction next);

}  // namespace boxdev
