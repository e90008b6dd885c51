// Preloaded into the program by the file-stream test: sendfile fails as on a kernel or a file
// system that cannot send a file so, with the errno that KV_REFUSE_SENDFILE names (ENOSYS or
// EINVAL). Both names are taken, as a program built with 64-bit file offsets calls the second.
#include <sys/sendfile.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

ssize_t refuse() {
  const char* name = std::getenv("KV_REFUSE_SENDFILE");
  errno = name != nullptr && std::strcmp(name, "EINVAL") == 0 ? EINVAL : ENOSYS;
  return -1;
}

}  // namespace

extern "C" ssize_t sendfile(int, int, off_t*, size_t) { return refuse(); }
extern "C" ssize_t sendfile64(int, int, off64_t*, size_t) { return refuse(); }
