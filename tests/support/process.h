#pragma once
// Running programs from tests: the tool itself, ffprobe, ffmpeg.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdinData;
  size_t writeSize = 0;  // bytes per write into standard input; 0 writes it all at once
};

// Runs argv[0] (found on PATH when it has no slash) with the given input and collects its
// output streams.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs argv[0] with standard input and output on /dev/null and standard error on `err`, and
// waits for it: its exit status, 128 + a signal's number, or -1 when it cannot be started.
int statusWithStandardError(const std::vector<std::string>& argv, int err);

// A program running while the test feeds its standard input at its own pace, through a pipe
// of the default size. Its standard output and error go to unnamed files, read by finish(), so
// a child that writes much never blocks on them.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  // The same with `input`, a descriptor the test keeps its own end of, as its standard input;
  // write() is then not for use.
  Child(const std::vector<std::string>& argv, int input);
  // Kills a child that is still running and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // The test's end of the standard input, -1 once closed or when the test gave its own.
  int input() const { return in_; }
  // Writes all of `bytes`, blocking while the pipe is full; false once the child stopped
  // reading.
  bool write(const std::string& bytes);
  void closeInput();
  // Closes the input, waits for the end and collects the outcome. Throws when the child is
  // still running after `seconds`; the destructor then kills it.
  Outcome finish(int seconds = 120);

 private:
  void start(const std::vector<std::string>& argv, int input);

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The built quilbo-encode.
std::string toolPath();

// Runs the built quilbo-encode with `arguments`.
Outcome runTool(const std::vector<std::string>& arguments, const RunOptions& options = {});

// ffprobe's key=value lines for one stream or format section, e.g.
// probe(file, "-show_streams") -> {"codec_name": "prores", ...}; keys of later sections replace
// earlier ones.
std::map<std::string, std::string> probe(const std::filesystem::path& file,
                                         const std::vector<std::string>& what);

// Every frame of the first video stream of `file`, decoded by ffmpeg and converted to
// `pixelFormat` (an ffmpeg name such as "rgba"), back to back; ffmpeg's conversion honours the
// file's colour tags and rounds accurately. Throws when ffmpeg fails.
std::string decode(const std::filesystem::path& file, const std::string& pixelFormat);

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// Returns once `input` (a descriptor on the pipe or socket process `pid` reads, or -1) holds
// nothing unread and every thread of the process has slept for `quietMillis` without running: a
// process whose timers are all shorter than that then waits for more input, with all it was
// given done. Throws when that has not happened after `seconds`.
void waitUntilIdle(int pid, int input, int quietMillis, int seconds = 120);

// A fresh directory in `parent`, removed with everything in it when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The PngSuite test images.
std::filesystem::path pngsuite();

}  // namespace test
