#include "cmd/talveron/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace talveron::cli {

void WriteFd(int fd, std::string_view text) {
  if (fd == 1) std::fflush(stdout);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed terminal or pipe: nothing more can be shown
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace talveron::cli
