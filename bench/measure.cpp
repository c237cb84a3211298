// bench_measure: runs one command and reports what it cost.
//
//   bench_measure IN OUT ERR COMMAND [ARG...]
//
// The command (found on PATH when it has no slash) reads standard input from the file IN and
// writes standard output and standard error to the files OUT and ERR (created or truncated;
// /dev/null works for all three). When it ends, one line goes to our standard output:
//
//   STATUS WALL_S CPU_S PEAK_RSS_KIB SYSTEM_S
//
// STATUS is the command's exit status, 128 + the signal number when a signal ended it, or 127
// when it could not be started (the reason is then in ERR). WALL_S is the time from just before
// fork to the return of wait4 on the steady clock, CPU_S its user + system time, PEAK_RSS_KIB its
// peak resident set size, SYSTEM_S the part of CPU_S spent in the kernel; those three come from
// wait4's rusage, so they cover every thread of the command and any children it waited for. Exit status 0 whenever that line is printed;
// 2, with one line on standard error, when the command could not be run at all.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

int openFile(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) std::fprintf(stderr, "bench_measure: %s: %s\n", path, std::strerror(errno));
  return fd;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_measure IN OUT ERR COMMAND [ARG...]\n");
    return 2;
  }
  // Opened here rather than in the child so that a bad path is our error, not the command's.
  const int in = openFile(argv[1], O_RDONLY);
  const int out = openFile(argv[2], O_WRONLY | O_CREAT | O_TRUNC);
  const int err = openFile(argv[3], O_WRONLY | O_CREAT | O_TRUNC);
  if (in < 0 || out < 0 || err < 0) return 2;

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "bench_measure: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    // dup2 leaves the new descriptors without O_CLOEXEC; the originals close on exec.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execvp(argv[4], argv + 4);
    dprintf(2, "cannot run %s: %s\n", argv[4], std::strerror(errno));
    _exit(127);
  }
  close(in);
  close(out);
  close(err);

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_measure: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::printf("%d %.3f %.3f %ld %.3f\n", code, wall.count(), cpu, usage.ru_maxrss,  // maxrss: KiB
              seconds(usage.ru_stime));
  return 0;
}
