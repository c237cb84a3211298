#include "tests/support/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test {

namespace {

// Reads errno for the message, so no other call that may change it can come between the failure
// and this check.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Starts argv[0] (looked up on PATH) with the three descriptors as its standard streams;
// 0 when it cannot be started, with errno set.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // The child starts with the default actions of the signals the tool meets, as from an
  // interactive shell, whatever this process ignores (SIGPIPE, for the pipes it feeds).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargv;
  // The pointers refer to the strings in `argv`, which stay alive until the spawn call returns.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, cargv[0], &actions, &attributes, cargv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawnp returns its error instead of setting errno; it is stored after the clean-up
    // calls, which could otherwise overwrite it.
    errno = spawned;
    return 0;
  }
  return pid;
}

// Waits for `pid` to end: its exit status, or 128 + the signal that ended it.
int waitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe");
  pid_t pid = spawn(argv, in[0], out[1], err[1]);
  int spawnError = errno;
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid == 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    errno = spawnError;
    check(false, "spawn");
  }

  // The writer feeds standard input on its own thread, so that a child busy writing its own
  // output never deadlocks against it. A child that stops reading ends the feed (EPIPE).
  std::thread feeder([fd = in[1], &options] {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string& data = options.stdinData;
    size_t step = options.writeSize ? options.writeSize : data.size();
    for (size_t at = 0; at < data.size();) {
      ssize_t w = write(fd, data.data() + at, std::min(step, data.size() - at));
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      at += static_cast<size_t>(w);
    }
    close(fd);
  });

  Outcome outcome;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, chunk, sizeof chunk);
      if (r > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  feeder.join();
  outcome.status = waitStatus(pid);
  return outcome;
}

int statusWithStandardError(const std::vector<std::string>& argv, int err) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  check(null >= 0, "open /dev/null");
  pid_t pid = spawn(argv, null, null, err);
  close(null);
  return pid == 0 ? -1 : waitStatus(pid);
}

namespace {

// The whole of an unnamed file.
std::string contents(int fd) {
  std::string text;
  char chunk[65536];
  // The child writes through a duplicate of this descriptor and so moves the shared file offset;
  // pread with its own position reads from the start regardless.
  for (off_t at = 0;;) {
    ssize_t r = pread(fd, chunk, sizeof chunk, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return text;
    text.append(chunk, static_cast<size_t>(r));
    at += r;
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) {
  int in[2];
  check(pipe2(in, O_CLOEXEC) == 0, "pipe");
  start(argv, in[0]);
  close(in[0]);
  in_ = in[1];
}

// in_ stays -1, so closeInput() does nothing and the test decides when the input ends.
Child::Child(const std::vector<std::string>& argv, int input) { start(argv, input); }

void Child::start(const std::vector<std::string>& argv, int input) {
  // Makes a write to a child that stopped reading fail with EPIPE, for write() to return false,
  // instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string temp = std::filesystem::temp_directory_path().string();
  out_ = open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  err_ = open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  check(out_ >= 0 && err_ >= 0, "open");
  pid_t pid = spawn(argv, input, out_, err_);
  check(pid != 0, "spawn");
  pid_ = pid;
}

Child::~Child() {
  closeInput();
  // finish() sets pid_ to -1 once it has reaped the child, so a number the system may have reused
  // is not killed here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

bool Child::write(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t w = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (w < 0 && errno == EINTR) continue;
    // Part of `bytes` may already have gone into the pipe by then.
    if (w < 0) return false;
    at += static_cast<size_t>(w);
  }
  return true;
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  // finish() and the destructor both call this; the -1 keeps a descriptor from being closed twice.
  in_ = -1;
}

Outcome Child::finish(int seconds) {
  closeInput();
  int status = 0;
  // Checks every 10 ms, 100 rounds to the second: 120 seconds are 12,000 sleeps. On a timeout pid_
  // is still set, which is what lets the destructor kill the child.
  for (int waited = 0;; ++waited) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) check(false, "waitpid");
    if (waited >= seconds * 100) throw std::runtime_error("the child did not end in time");
    usleep(10000);
  }
  pid_ = -1;
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = contents(out_);
  outcome.err = contents(err_);
  return outcome;
}

std::string toolPath() { return QUILBO_ENCODE_PATH; }

Outcome runTool(const std::vector<std::string>& arguments, const RunOptions& options) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, options);
}

std::map<std::string, std::string> probe(const std::filesystem::path& file,
                                         const std::vector<std::string>& what) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-of", "default=noprint_wrappers=1"};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back(file.string());
  Outcome o = run(argv);
  if (o.status != 0) throw std::runtime_error("ffprobe failed: " + o.err);
  std::map<std::string, std::string> fields;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may contain more: "a=b=c" gives "a" the value "b=c".
    // Lines without one are dropped.
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string decode(const std::filesystem::path& file, const std::string& pixelFormat) {
  // Accurate rounding: the scaler's fast path is off by up to 2 levels on its own.
  Outcome o = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-sws_flags",
                   "bicubic+accurate_rnd+full_chroma_int", "-f", "rawvideo", "-pix_fmt",
                   pixelFormat, "-"});
  if (o.status != 0) throw std::runtime_error("ffmpeg failed: " + o.err);
  return o.out;
}

std::string readFile(const std::filesystem::path& file) {
  // A file that cannot be opened reads as an empty string, with no exception.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

namespace {

// The state and context-switch counts of each thread of `pid`, by thread id; nullopt when one of
// them is not asleep.
std::optional<std::map<std::string, std::string>> sleepingThreads(int pid) {
  std::map<std::string, std::string> threads;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string seen;
    for (std::string line; std::getline(status, line);) {
      const bool state = line.rfind("State:", 0) == 0;
      // "State:\tS (sleeping)"; D, an uninterruptible wait, is the kernel working for it.
      if (state && line.substr(line.find_first_not_of(" \t", 6), 1) != "S") return std::nullopt;
      if (state || line.find("ctxt_switches:") != std::string::npos) seen += line + '\n';
    }
    if (seen.empty()) return std::nullopt;  // the thread ended meanwhile
    threads[task.path().filename().string()] = seen;
  }
  if (error || threads.empty()) return std::nullopt;
  return threads;
}

}  // namespace

void waitUntilIdle(int pid, int input, int quietMillis, int seconds) {
  // A thread asleep at both looks, with no context switch between them, slept all along: a timer
  // that ran out in between would have woken it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int unread = 0;
    // On a pipe, either end tells how much it holds.
    if (input >= 0 && ioctl(input, FIONREAD, &unread) != 0) check(false, "FIONREAD");
    auto before = unread == 0 ? sleepingThreads(pid) : std::nullopt;
    if (!before) {
      usleep(1000);
      continue;
    }
    usleep(useconds_t(quietMillis) * 1000);
    if (sleepingThreads(pid) == before) return;
  }
  throw std::runtime_error("process " + std::to_string(pid) + " never came to rest");
}

ScratchDir::ScratchDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "quilbo-test-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests make read-only folders; give the owner its rights back before removing.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path pngsuite() { return PNGSUITE_DIR; }

}  // namespace test
