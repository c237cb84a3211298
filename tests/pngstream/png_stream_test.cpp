#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/run_state.h"
#include "pngstream/png_stream.h"
#include "tests/support/process.h"

using namespace run;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes suiteFile(const std::string& name) {
  return bytesOf(test::readFile(test::pngsuite() / name));
}

void appendChunk(Bytes& out, const std::string& type, uint32_t length, const Bytes& data) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(length >> shift));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), 4, 0xEE);  // CRCs are not checked here
}

// A well-framed file of made-up chunks; only its framing matters to the splitter.
Bytes framedFile(const std::vector<std::string>& types) {
  Bytes out(sig.begin(), sig.end());
  for (const auto& type : types) appendChunk(out, type, 3, {1, 2, 3});
  appendChunk(out, "IEND", 0, {});
  return out;
}

// Makes `stream` standard input for the splitter, written `writeSize` bytes at a time from a
// thread of its own (0: all at once).
class Feed {
 public:
  explicit Feed(const Bytes& stream, size_t writeSize = 0) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    stdinFd = fds[0];
    buf.clear();
    eof = false;
    writer_ = std::thread([stream, writeSize, fd = fds[1]] {
      size_t step = writeSize ? writeSize : stream.size();
      for (size_t at = 0; at < stream.size();) {
        ssize_t w = write(fd, stream.data() + at, std::min(step, stream.size() - at));
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      close(fd);
    });
  }
  ~Feed() {
    writer_.join();
    close(stdinFd);
  }

 private:
  std::thread writer_;
};

std::vector<Bytes> allFrames() {
  std::vector<Bytes> frames;
  while (auto frame = nextPNG()) frames.push_back(std::move(*frame));
  return frames;
}

// Death tests run the splitter in a child process that must end through fail().
void expectFailure(const Bytes& stream, const std::string& message) {
  EXPECT_EXIT(
      {
        Feed feed(stream);
        allFrames();
        _exit(0);
      },
      testing::ExitedWithCode(1), "^" + message + "\n$");
}

TEST(Splitter, CutsFilesBackToBackByteForByte) {
  Bytes a = suiteFile("basn6a08.png");
  Bytes b = suiteFile("basi0g01.png");
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  for (size_t writeSize : {size_t{0}, size_t{1}, size_t{7}}) {
    Feed feed(stream, writeSize);
    std::vector<Bytes> frames = allFrames();
    ASSERT_EQ(frames.size(), 2u) << "writes of " << writeSize;
    EXPECT_EQ(frames[0], a);
    EXPECT_EQ(frames[1], b);
  }
}

// Each frame given back before the next is cut, as the encoding run does: the frames after it
// land in its storage, a small one in a large one's and a large one growing a small one's, and
// must still come out byte for byte.
// An IHDR chunk's data: `width` x `height`, 8-bit RGBA unless said otherwise.
Bytes header(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t type = 6,
             uint8_t interlace = 0) {
  Bytes data;
  for (uint32_t value : {width, height})
    for (int shift : {24, 16, 8, 0}) data.push_back(static_cast<uint8_t>(value >> shift));
  data.insert(data.end(), {depth, type, 0, 0, interlace});
  return data;
}

TEST(Splitter, FramesInRecycledStorageStayByteForByte) {
  Bytes large(sig.begin(), sig.end());
  appendChunk(large, "IHDR", 13, header(1024, 1024));
  Bytes pattern(3 << 20);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  appendChunk(large, "IDAT", static_cast<uint32_t>(pattern.size()), pattern);
  appendChunk(large, "IEND", 0, {});
  const std::vector<Bytes> files{suiteFile("basn6a08.png"), large, suiteFile("basi0g01.png"), large,
                                 framedFile({"IHDR"})};
  Bytes stream;
  for (const Bytes& file : files) stream.insert(stream.end(), file.begin(), file.end());
  for (size_t writeSize : {size_t{0}, size_t{65536}}) {
    Feed feed(stream, writeSize);
    std::vector<Bytes> frames;
    while (frames.size() <= files.size())
      if (auto frame = nextPNG()) frames.push_back(*sharedPNG(std::move(*frame)));
      else break;
    ASSERT_EQ(frames.size(), files.size()) << "writes of " << writeSize;
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_TRUE(frames[i] == files[i]) << "frame " << i << ", writes of " << writeSize;
  }
}

TEST(Splitter, EmptyInputHasNoFrames) {
  Feed feed({});
  EXPECT_EQ(nextPNG(), std::nullopt);
}

TEST(Splitter, DropsUpToSevenStrayBytesAtTheEnd) {
  Bytes file = framedFile({"IHDR"});
  Bytes stream = file;
  stream.insert(stream.end(), {1, 2, 3});
  Feed feed(stream);
  EXPECT_EQ(allFrames(), std::vector<Bytes>{file});
}

TEST(Splitter, EightStrayBytesAreNotAPngStream) {
  Bytes stream = framedFile({"IHDR"});
  stream.insert(stream.end(), 8, 0);
  expectFailure(stream, "input is not a PNG stream");
  expectFailure(bytesOf("GIF89a and more"), "input is not a PNG stream");
}

TEST(Splitter, OnlyAnExactIendEndsAFile) {
  Bytes file = framedFile({"IHDR", "iend", "IEN\xC4", "IEnD"});
  Feed feed(file);
  EXPECT_EQ(allFrames(), std::vector<Bytes>{file});
}

TEST(Splitter, PassesWrongCrcsThrough) {
  Bytes file = suiteFile("basn2c08.png");
  file[file.size() - 1] ^= 0xFF;  // IEND's CRC
  file[30] ^= 0xFF;               // IHDR's CRC
  Feed feed(file);
  EXPECT_EQ(allFrames(), std::vector<Bytes>{file});
}

TEST(Splitter, TruncationAnywhereEndsMidFrame) {
  Bytes file = suiteFile("basn0g01.png");
  for (size_t cut = 1; cut < file.size(); ++cut) {
    Bytes part(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
    if (cut < 8) {
      Feed feed(part);
      EXPECT_EQ(nextPNG(), std::nullopt) << "cut at " << cut;
    } else {
      expectFailure(part, "PNG stream ended mid-frame");
    }
  }
}

TEST(Splitter, HugeLengthIsNeverAllocated) {
  // A chunk that claims 4 GiB - 1 bytes, then the input ends: the splitter must stop at the
  // end of what arrived. With at most 1 GiB of address space more than is mapped already, an
  // allocation by the declared length would abort instead. (Under AddressSanitizer, what is
  // mapped already is terabytes of shadow memory reserved at start-up.) The header declares an
  // image whose data may take that much.
  Bytes stream(sig.begin(), sig.end());
  appendChunk(stream, "IHDR", 13, header(16384, 16384, 16));
  appendChunk(stream, "IDAT", 0xFFFFFFFF, Bytes(100, 7));
  EXPECT_EXIT(
      {
        size_t mappedPages = 0;
        std::ifstream("/proc/self/statm") >> mappedPages;
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = mappedPages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) +
                                          (size_t{1} << 30);
        setrlimit(RLIMIT_AS, &limit);
        Feed feed(stream);
        allFrames();
        _exit(0);
      },
      testing::ExitedWithCode(1), "^PNG stream ended mid-frame\n$");
}

// What a frame may hold: a chunk that would end it right at the bound is waited for (and here
// the input ends inside it), one that would end it a byte past is refused at once. The bound is
// the signature and IHDR chunk, twice the image data as stored zlib blocks (each row a filter
// byte and its pixels, 5 bytes a block, 6 for zlib's header and checksum), and 64 MiB; 64 KiB
// before IHDR, and for a header no decoder takes.
struct BoundCase {
  std::string name;
  Bytes start;    // the frame's first chunks, after the signature
  int64_t bound;  // what the frame may hold, signature included
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class FrameBound : public testing::TestWithParam<BoundCase> {};

TEST_P(FrameBound, HoldsUpToItAndNoMore) {
  const BoundCase& c = GetParam();
  for (int64_t past : {0, 1}) {
    Bytes stream(sig.begin(), sig.end());
    stream.insert(stream.end(), c.start.begin(), c.start.end());
    int64_t length = c.bound + past - static_cast<int64_t>(stream.size()) - 12;
    ASSERT_GE(length, 0);
    ASSERT_LE(length, 0xFFFFFFFF);
    appendChunk(stream, "tEXt", static_cast<uint32_t>(length), {});
    stream.resize(stream.size() - 4);
    expectFailure(stream, past ? "frame 1 is not a readable PNG" : "PNG stream ended mid-frame");
  }
}

Bytes headerChunk(const Bytes& data) {
  Bytes chunk;
  appendChunk(chunk, "IHDR", 13, data);
  return chunk;
}

constexpr int64_t kAllowance = int64_t{64} << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, FrameBound,
    testing::Values(
        BoundCase{"NoHeader", {}, 65536},
        BoundCase{"OnePixel", headerChunk(header(1, 1)), 33 + 2 * (5 + 5 + 6) + kAllowance},
        // 1024 rows of 1 + 1024 x 4 bytes: 65 stored blocks for the 4,195,328 bytes.
        BoundCase{"Rgba1024", headerChunk(header(1024, 1024)),
                  33 + 2 * (1024 * 4097 + 5 * 65 + 6) + kAllowance},
        // 3 x 3 grey in Adam7: passes 1, 4, 5, 6 and 7 of 1, 1, 2, 1 and 3 pixels a row, over 1,
        // 1, 1, 2 and 1 rows; passes 2 and 3 begin beyond the image.
        BoundCase{"Adam7Grey3x3", headerChunk(header(3, 3, 8, 0, 1)),
                  33 + 2 * (15 + 5 + 6) + kAllowance},
        BoundCase{"OverThePixelLimit", headerChunk(header(16384, 16385)), 65536},
        BoundCase{"BadDepth", headerChunk(header(1, 1, 3, 0)), 65536},
        BoundCase{"HeaderNotFirst",
                  [] {
                    Bytes start;
                    appendChunk(start, "tEXt", 3, {1, 2, 3});
                    Bytes ihdr = headerChunk(header(1024, 1024));
                    start.insert(start.end(), ihdr.begin(), ihdr.end());
                    return start;
                  }(),
                  65536}),
    [](const auto& info) { return info.param.name; });

TEST(Splitter, TopBitLengthsAreUnsigned) {
  Bytes bytes = {0x80, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(u32(bytes, 0), int64_t{0x80000001});
  EXPECT_EQ(u32(bytes, 4), int64_t{4294967295});
}

}  // namespace
