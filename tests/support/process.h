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
  int pauseMicros = 0;   // sleep between writes
};

// Runs argv[0] (found on PATH when it has no slash) with the given input and collects its
// output streams.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});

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

// A fresh directory, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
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
