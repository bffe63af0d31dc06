// The hazeview executable: one process per client request, started by the listener with
// six identity numbers and the request text; the connection is standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "server/stages.h"

namespace {

constexpr int kSilentExit = -1;

// Descriptors 0 to 2 that are closed at start are taken by /dev/null before anything else is
// opened: otherwise the first site file opened (the dataset table, opened for reading and
// writing) would become descriptor 1 and receive the image. Descriptor 1 is opened for
// reading only, so every send fails as it would on the closed descriptor; 2 discards.
bool hold_standard_descriptors() {
  static constexpr int kFlags[] = {O_RDONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: the lower ones are open by now.
    if (open("/dev/null", kFlags[fd]) != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!hold_standard_descriptors()) return kSilentExit;
  return hazeview::run_server(argc, argv);
}
