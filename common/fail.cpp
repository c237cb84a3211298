#include "common/fail.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/media/asset_writer.h"

void fail(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write normally; a pipe may take a line in parts, and a signal may interrupt it.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
  // _exit: no static destructors run while the writer thread may still be busy.
  _exit(1);
}

void fail(std::string_view message, const std::shared_ptr<const platform::media::Error>& error) {
  std::string line(message);
  line += error && !error->localizedDescription.empty() ? error->localizedDescription : "unknown error";
  fail(line);
}
