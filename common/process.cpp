#include "common/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iterator>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/frames_in_flight.h"
#include "common/run_state.h"

using namespace run;

namespace {

constexpr std::array<int, 3> kCaught = {SIGINT, SIGTERM, SIGHUP};

const char* signalName(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

// "interrupted by SIGNAME after N frames" and a line feed, made in storage of its own without
// allocating, so that the handler can make it as well.
class InterruptedLine {
 public:
  explicit InterruptedLine(int number) {
    append("interrupted by ");
    append(signalName(number));
    append(" after ");
    size_ = static_cast<size_t>(std::to_chars(text_ + size_, std::end(text_), n).ptr - text_);
    append(" frames\n");
  }
  std::string_view line() const { return {text_, size_}; }
  std::string_view message() const { return line().substr(0, size_ - 1); }

 private:
  void append(std::string_view part) {
    size_t taken = std::min(part.size(), sizeof text_ - size_);
    std::memcpy(text_ + size_, part.data(), taken);
    size_ += taken;
  }

  // The longest: "a signal" and 19 digits.
  char text_[64];
  size_t size_ = 0;
};

// What a signal does while the file is finished. Set on the main thread before the finish starts,
// read by the handler on whichever thread it runs.
enum class Finish { none, afterFailure, atTheEnd };
std::atomic<Finish> finish{Finish::none};
std::atomic<const std::string*> failureLine{nullptr};
std::atomic<int> caught{0};
int wakeWrite = -1;
std::atomic<bool> lineClaimed{false};

[[noreturn]] void writeClaimedLine(std::string_view line) {
  // One write normally; a pipe may take a line in parts, and a signal may interrupt it.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(errFd, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
  _exit(1);
}

// From the handler: a line already being written, perhaps by the very thread the handler
// interrupted, is left to be finished.
void writeLineUnlessClaimed(std::string_view line) {
  if (!lineClaimed.exchange(true)) writeClaimedLine(line);
}

// The handler may run after main has returned, while exit() destroys the program's statics: it
// touches only atomics, descriptors, n and the failure line, which lives on the stack of a fail()
// that never returns, and allocates nothing.
void onSignal(int number) {
  // What the run was doing when this signal came, read before the signal is made known: from
  // then on the main thread may start the finish that this very signal asks for, which the
  // handler, still running, must not take for a finish the signal came during.
  const Finish during = finish.load();
  int none = 0;
  signalled.compare_exchange_strong(none, number);
  int before = caught.fetch_add(1);
  int saved = errno;
  if (wakeWrite >= 0) {
    [[maybe_unused]] ssize_t put = write(wakeWrite, "!", 1);  // a full pipe is readable already
  }
  errno = saved;
  // The finish is what a first signal asks for, so it goes on; only the next one cuts it short,
  // with the line the finish was to be followed by.
  if (during == Finish::none || before == 0) return;
  if (during == Finish::afterFailure) writeLineUnlessClaimed(*failureLine.load());
  else writeLineUnlessClaimed(InterruptedLine(signalled.load()).line());
}

// A failed allocation cannot be reported by anything that allocates.
void outOfMemory() { writeLineAndExit("out of memory for a frame\n"); }

}  // namespace

void prepareProcess() {
  // The lowest free descriptor is taken, so /dev/null fills the closed ones among 0, 1 and 2 in
  // turn; a tool's own file never becomes its standard error.
  for (int fd; (fd = open("/dev/null", O_RDWR)) >= 0;) {
    if (fd > STDERR_FILENO) {
      close(fd);
      break;
    }
  }
  int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (own >= 0 && null >= 0) {
    errFd = own;
    dup2(null, STDERR_FILENO);
  } else if (own >= 0) {
    close(own);
  }
  if (null >= 0) close(null);

  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeFd = wake[0];
    wakeWrite = wake[1];
  }
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int number : kCaught) sigaddset(&action.sa_mask, number);
  // Any thread may take the signal, the encoders' too: their system calls are restarted, and the
  // main thread learns of it from wakeFd, whichever thread it was.
  action.sa_flags = SA_RESTART;
  for (int number : kCaught) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
      sigaction(number, &action, nullptr);
  }
  std::set_new_handler(outOfMemory);
}

void stopIfInterrupted() {
  int number = signalled.load();
  if (!number) return;
  // The frames read before the signal are kept, as when each was appended before the next read.
  appendFramesInFlight();
  fail(InterruptedLine(number).message());
}

bool finishEndsAtASignal(const std::string* line) {
  if (line) failureLine = line;
  finish = line ? Finish::afterFailure : Finish::atTheEnd;
  return caught.load() < 2;
}

void writeLineAndExit(std::string_view line) {
  if (!lineClaimed.exchange(true)) writeClaimedLine(line);
  // Another thread writes its line and ends the process.
  for (;;) pause();
}
