#include "platform/graphics/png_inflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/graphics/parallel_inflate.h"
#include "platform/graphics/png_unfilter.h"
#include "platform/graphics/timed_choice.h"
#include "platform/video/parallel_rows.h"

namespace platform::graphics::png {

namespace {

// RFC 1951 3.2.5: no match reaches further back than this, so output older than that is never
// read again and may be unfiltered in place. ISA-L 2.30 keeps its own copy of the window between
// calls, but does not promise to; trailing by a window costs an eighth of a band.
constexpr size_t kWindow = 32768;
// Output per inflate call, between which settled rows are handed on.
constexpr size_t kBandBytes = 256 * 1024;
// Below this many bytes of rows (1280 x 720 RGBA and smaller), waking the helper and ISA-L's
// slower inflate of smooth content cost about what the overlap saves.
constexpr size_t kFewestBytesForHelper = 4 << 20;
// Where the row pool has three threads or more, a stream that deflated the rows to no less than
// an eighth (photographs and noise, which inflate slowly) is inflated in stretches there, from
// 4 MiB of rows, and the rows are unfiltered on the pool where enough of them go a pixel at a
// time (slowToUnfilter). Both uses of the pool are timed against the calling thread alone, frame
// by frame, and kept only while they win (timed_choice.h): on a virtual machine whose cores
// stall now and then, unfiltering on the pool measured ten times slower than alone. Smooth
// content takes the helper at any size: it inflates in one call faster than stretches decode
// it, but at 2160p libdeflate in one call and then the rows on the pool took half as long again
// as ISA-L with the helper unfiltering in the cache behind it (on a machine whose memory streams
// a frame at about 2.4 GB/s), and H.264 ran 6 to 10 % longer for it; the helper's one thread
// also leaves the encoder the other cores (and the pool is often busy with the writer's
// conversion).
constexpr size_t kFewestBytesForPool = 4 << 20;
constexpr size_t kFewestThreadsForPool = 3;
constexpr size_t kMostRatioForParts = 8;

// Whether the rows take long to unfilter: Sub, Average and Paeth go a pixel at a time, None and
// Up are nothing or a wide add. Where fewer than a quarter of the rows need the former (noise
// deflates best unfiltered), the calling thread alone is about as fast as the pool and spends
// far less CPU.
bool slowToUnfilter(const uint8_t* memory, size_t stride, uint32_t height) {
  uint32_t slow = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = memory[size_t(y) * stride];
    slow += filter == 1 || filter == 3 || filter == 4;
  }
  return slow >= height / 4;
}

// A row filtered with None or Sub reads nothing of the row above it, so the rows from one such
// row down to the next unfilter on their own: a run. Two threads may share a frame's runs, each
// taking a run by claiming its first row.
class Runs {
 public:
  explicit Runs(uint32_t height) : claimed_(new (std::nothrow) std::atomic<bool>[height]()) {}
  bool made() const { return claimed_ != nullptr; }
  // Whether the run from row `y` is now the asking thread's: true for the first to ask.
  bool claim(uint32_t y) { return !claimed_[y].exchange(true, std::memory_order_relaxed); }

  static bool startsRun(const uint8_t* row) { return row[0] <= 1; }

 private:
  std::unique_ptr<std::atomic<bool>[]> claimed_;
};

// Unfilters rows in place, top to bottom.
class Unfilter {
 public:
  Unfilter(uint8_t* memory, size_t stride, uint32_t height, int bytesPerPixel, const uint8_t* zeros)
      : memory_(memory), stride_(stride), height_(height), bpp_(bytesPerPixel), zeros_(zeros) {}

  // Unfilters the rows before `end` not yet done; false at a filter type above 4, leaving
  // that row and the ones below it as they are. Shared `runs` are claimed on the way: at the
  // first run another thread has claimed, the rows from there on are left to it.
  bool to(uint32_t end, Runs* runs = nullptr) {
    while (next_ < end) {
      if (runs && Runs::startsRun(memory_ + size_t(next_) * stride_) && !runs->claim(next_)) {
        next_ = height_;
        break;
      }
      const uint32_t done = unfilterFrom(next_, end);
      if (!done) return false;
      next_ += done;
    }
    return true;
  }

  // Apart from to(): unfilters the runs from the bottom up until one another thread has
  // claimed; false at a filter type above 4.
  bool runsFromBottom(Runs& runs) const {
    for (uint32_t end = height_, y = end; y-- > 0;) {
      if (!Runs::startsRun(memory_ + size_t(y) * stride_)) continue;
      if (!runs.claim(y)) break;
      for (uint32_t below = y; below < end;) {
        const uint32_t done = unfilterFrom(below, end);
        if (!done) return false;
        below += done;
      }
      end = y;
    }
    return true;
  }

  // From the top row again, after the rows were inflated afresh.
  void restart() { next_ = 0; }

  uint32_t height() const { return height_; }

 private:
  const uint8_t* above(uint32_t y) const { return y == 0 ? zeros_ : memory_ + size_t(y - 1) * stride_ + 1; }

  // Unfilters rows from `y`, before `end`: four at once where they all use Average or all Paeth
  // (libpng's writer filters nearly every row of photographs and noise with Average, and long
  // runs of a rendered frame's rows with Paeth), else one. The rows done, or 0 at a filter type
  // above 4.
  uint32_t unfilterFrom(uint32_t y, uint32_t end) const {
    uint8_t* row = memory_ + size_t(y) * stride_;
    const size_t bytes = stride_ - 1;
    const uint8_t filter = row[0];
    if (end - y >= 4 && bytes >= 4 * size_t(bpp_) && (filter == 3 || filter == 4) && row[stride_] == filter &&
        row[2 * stride_] == filter && row[3 * stride_] == filter) {
      unfilterFourRows(row + 1, above(y), stride_, bytes, bpp_, filter);
      return 4;
    }
    if (filter > 4) return 0;
    unfilterRow(row + 1, above(y), 0, bytes, bpp_, filter);
    return 1;
  }

  uint8_t* const memory_;
  const size_t stride_;
  const uint32_t height_;
  const int bpp_;
  const uint8_t* const zeros_;  // the row above the top one
  uint32_t next_ = 0;
};

// The rows the inflate neither writes nor reads again once `inflated` bytes are out. A row's
// unfilter also reads the byte after it (the next row's filter type), so that byte must be
// settled too.
uint32_t settledRows(size_t inflated, size_t stride) {
  return inflated > kWindow ? uint32_t((inflated - kWindow - 1) / stride) : 0;
}

// Inflates the zlib stream `in` into `size` bytes at `out`, a band at a time, telling `settled`
// after each band how many rows are settled. True only when the stream fills `size` bytes
// exactly, ends with a matching Adler-32 and is followed by nothing.
template <class Settled>
bool inflateBands(const uint8_t* in, size_t length, uint8_t* out, size_t size, size_t stride,
                  Settled&& settled) {
  // ISA-L checks the zlib header's method, check bits and preset-dictionary flag (RFC 1950
  // 2.2), not its window size, which may not be over 32 KiB.
  // ISA-L counts its input in 32 bits.
  if (length == 0 || length > UINT32_MAX || in[0] >> 4 > 7) return false;
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (!state) return false;
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB;
  state->next_in = const_cast<uint8_t*>(in);
  state->avail_in = uint32_t(length);
  state->next_out = out;
  for (;;) {
    const uint32_t inBefore = state->avail_in, outBefore = state->total_out;
    // Room for one byte past the rows, where a stream that is too long shows.
    state->avail_out = uint32_t(std::min(kBandBytes, size + 1 - state->total_out));
    // Anything but OK ends it, a dictionary request too; after a bad Adler-32 ISA-L would
    // report the stream finished on the next call.
    if (isal_inflate(state.get()) != ISAL_DECOMP_OK || state->total_out > size) return false;
    if (state->block_state == ISAL_BLOCK_FINISH) break;
    // A call with room for output that takes and gives nothing: the stream is cut short.
    if (state->avail_in == inBefore && state->total_out == outBefore) return false;
    settled(settledRows(state->total_out, stride));
  }
  // ISA-L reads ahead into its bit buffer, so bytes after the stream may sit there as whole
  // bytes; fewer than 8 bits left are the last byte's padding.
  return state->total_out == size && state->avail_in == 0 && state->read_in_length < 8;
}

// libdeflate in one call. It checks the zlib header and the Adler-32 itself.
bool inflateWhole(const uint8_t* in, size_t length, uint8_t* out, size_t size) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t usedIn = 0, usedOut = 0;
  return inflater &&
         libdeflate_zlib_decompress_ex(inflater.get(), in, length, out, size, &usedIn, &usedOut) ==
             LIBDEFLATE_SUCCESS &&
         usedIn == length && usedOut == size;
}

// Does `job(shared)` as `choice` says, tells it the time and returns what the job returned; alone
// and untimed where there is no choice, and while the encoder sets the pace: sharing saves time
// only at the cost of CPU time (stretches found and joined, threads handing over work), which
// the encoder then needs.
template <class Job>
auto timed(TimedChoice* choice, size_t bytes, Job&& job) {
  if (!choice || video::encoderSetsThePace()) return job(false);
  const bool shared = choice->shared();
  const auto start = std::chrono::steady_clock::now();
  const auto result = job(shared);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  choice->took(shared, took.count(), bytes);
  return result;
}

RowsOutcome outcome(bool streamSound, bool filtersSound) {
  return !streamSound ? RowsOutcome::badStream
                      : filtersSound ? RowsOutcome::decoded : RowsOutcome::badFilter;
}

// A second thread for the calling one, made once for the process: it runs one job at a time
// while the caller does its own part, handing over through counters with atomic wait and
// notify, so that neither spins: on a machine with two cores the encoder has the other one.
class Helper {
 public:
  // Made at the first call and never destroyed, like the row pool; null with a single CPU or
  // where no thread can be made, and for a forked child of the process that made it.
  static Helper* shared() {
    static Helper* helper = make();
    return helper && getpid() == helper->owner_ ? helper : nullptr;
  }

  std::mutex callers;  // one call at a time

  // Runs job() on the helper thread; the caller must wait() before it lets go of `job`.
  template <class Job>
  void start(Job& job) {
    run_ = [](void* context) { (*static_cast<Job*>(context))(); };
    context_ = &job;
    started_.store(started_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    started_.notify_one();
  }
  void wait() {
    const uint32_t job = started_.load(std::memory_order_relaxed);
    for (uint32_t seen; (seen = finished_.load(std::memory_order_acquire)) != job;)
      finished_.wait(seen, std::memory_order_acquire);
  }

 private:
  Helper() : owner_(getpid()) {}

  static Helper* make() {
    if (video::usableCPUs() < 2) return nullptr;
    auto* helper = new Helper;
    try {
      std::thread([helper] { helper->serve(); }).detach();
    } catch (const std::system_error&) {
      delete helper;
      return nullptr;
    }
    return helper;
  }

  void serve() {
    for (uint32_t job = 0;;) {
      started_.wait(job, std::memory_order_acquire);
      job = started_.load(std::memory_order_acquire);
      run_(context_);
      finished_.store(job, std::memory_order_release);
      finished_.notify_one();
    }
  }

  const pid_t owner_;
  // Numbered jobs: the caller counts started_ up, the helper answers in finished_.
  std::atomic<uint32_t> started_{0}, finished_{0};
  void (*run_)(void*) = nullptr;  // set before a job starts
  void* context_ = nullptr;
};

// The caller inflates with ISA-L a band at a time while the helper unfilters the rows behind it.
RowsOutcome inflateAlongside(Helper& helper, const uint8_t* in, size_t length, uint8_t* memory, size_t stride,
                             Unfilter& rows) {
  constexpr uint32_t kStop = UINT32_MAX;  // the stream failed: rows are garbage
  std::atomic<uint32_t> ready{0};         // rows the helper may unfilter, or kStop
  bool filtersSound = true;
  auto unfilterBehind = [&] {
    for (uint32_t done = 0; filtersSound && done < rows.height();) {
      uint32_t now;
      while ((now = ready.load(std::memory_order_acquire)) == done) ready.wait(done, std::memory_order_acquire);
      if (now == kStop) break;
      filtersSound = rows.to(now);
      done = now;
    }
  };
  helper.start(unfilterBehind);
  uint32_t handed = 0;
  const bool streamSound = inflateBands(in, length, memory, size_t(rows.height()) * stride, stride,
                                        [&](uint32_t settled) {
                                          if (settled == handed) return;
                                          handed = settled;
                                          ready.store(settled, std::memory_order_release);
                                          ready.notify_one();
                                        });
  ready.store(streamSound ? rows.height() : kStop, std::memory_order_release);
  ready.notify_one();
  helper.wait();
  return outcome(streamSound, filtersSound);
}

// The caller joins the head's part of a slow stream and inflates it, unfiltering the settled
// rows behind it, while the helper joins the tail's part and decodes it (parallel_inflate.h);
// once the head is done, the helper writes the tail's bytes after it a band at a time and the
// caller unfilters them behind it (where much is left, the caller first writes the second half
// itself), and once all are written, the helper unfilters runs of rows from the bottom up until
// it meets the caller.
// Nullopt where the stream does not split so: the rows are then garbage, and the stream is to be
// inflated in order, which gives the verdict.
std::optional<RowsOutcome> inflateHeadAndTail(Helper& helper, const uint8_t* in, size_t length, const Join& join,
                                              uint8_t* memory, size_t stride, Unfilter& rows) {
  using Clock = std::chrono::steady_clock;
  // The head's share of the stream, set so that the two parts took as long on the frame
  // before; the helper's callers lock guards it.
  static double headShare = 0.6;
  const size_t size = size_t(rows.height()) * stride;
  const size_t from = size_t(double(length) * headShare);
  SplitStream stream(in, length, memory, size, from);
  Runs runs(rows.height());
  if (!stream.made() || !runs.made()) return std::nullopt;

  constexpr size_t kStop = SIZE_MAX;  // the tail does not fit, or the checksum is wrong
  // The helper joins the tail's part while the caller joins the head's; the head reads on into
  // the tail's part as far as the tail's first block.
  enum TailJoin : uint8_t { joining, joined, failed };
  std::atomic<TailJoin> tailJoin{joining};
  std::atomic<bool> headDone{false};
  std::atomic<size_t> written{0};  // the output's bytes written, once past the head, or kStop
  // Where the part of the tail for the caller to write begins, once the head is done (0: none);
  // and whether it is written.
  std::atomic<size_t> share{0};
  std::atomic<bool> shareDone{false};
  const Clock::time_point start = Clock::now();
  Clock::duration tailTook{};
  bool tailRunsSound = true;
  auto tail = [&] {
    auto tell = [&](size_t end) {
      written.store(end, std::memory_order_release);
      written.notify_one();
    };
    const bool sound = join(from, length);
    tailJoin.store(sound ? joined : failed, std::memory_order_release);
    tailJoin.notify_one();
    if (!sound) return tell(kStop);
    stream.decodeTail(tell);
    tailTook = Clock::now() - start;
    headDone.wait(false, std::memory_order_acquire);
    if (!stream.tailFits()) return tell(kStop);
    bool whole = false;
    auto told = [&](size_t end) {
      whole = end == size && stream.checksumMatches();
      tell(end < size || whole ? end : kStop);
    };
    const size_t shared = stream.shareTail();
    share.store(shared, std::memory_order_release);  // the caller sees it at the next band
    stream.writeTail(told);
    if (shared) {
      shareDone.wait(false, std::memory_order_acquire);
      stream.joinShare(told);
    }
    if (whole) tailRunsSound = rows.runsFromBottom(runs);
  };
  helper.start(tail);
  const bool headJoined = join(0, from);
  if (headJoined) tailJoin.wait(joining, std::memory_order_acquire);
  const bool bothJoined = headJoined && tailJoin.load(std::memory_order_acquire) == joined;
  const size_t headBytes =
      bothJoined ? stream.inflateHead([&](size_t inflated) { rows.to(settledRows(inflated, stride), &runs); }) : 0;
  const Clock::duration headTook = Clock::now() - start;
  headDone.store(true, std::memory_order_release);
  headDone.notify_one();
  // A row is settled once the next one's filter type is written too.
  size_t seen = 0;
  bool shareTaken = false;
  while (seen != size && seen != kStop) {
    for (size_t last = seen; (seen = written.load(std::memory_order_acquire)) == last;)
      written.wait(last, std::memory_order_acquire);
    if (!shareTaken && share.load(std::memory_order_acquire)) {
      shareTaken = true;
      stream.writeShare();
      shareDone.store(true, std::memory_order_release);
      shareDone.notify_one();
    }
    if (seen != kStop) rows.to(uint32_t((seen - 1) / stride), &runs);
  }
  helper.wait();
  if (!bothJoined) return RowsOutcome::badChunk;
  if (headBytes) {
    const double headRate = std::chrono::duration<double>(headTook).count() / headShare,
                 tailRate = std::chrono::duration<double>(tailTook).count() / (1 - headShare);
    headShare = std::clamp((headShare + tailRate / (headRate + tailRate)) / 2, 0.3, 0.85);
  }
  if (seen != size) return std::nullopt;
  return rows.to(rows.height(), &runs) && tailRunsSound ? RowsOutcome::decoded : RowsOutcome::badFilter;
}

}  // namespace

RowsOutcome inflateRows(const uint8_t* in, size_t length, const Join& join, uint8_t* memory, size_t stride,
                        uint32_t height, int bytesPerPixel) {
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[stride + 16]());
  if (!zeros) return RowsOutcome::badStream;
  Unfilter rows(memory, stride, height, bytesPerPixel, zeros.get());
  auto unfilterHere = [&] { return rows.to(height) ? RowsOutcome::decoded : RowsOutcome::badFilter; };
  const size_t size = size_t(height) * stride;

  // With threads to spare, a stream that inflates slowly in stretches on the pool, and then the
  // rows there; each only while it is clearly faster than the calling thread alone.
  const bool slow = size <= length * kMostRatioForParts;
  if (slow && size >= kFewestBytesForPool && video::rowThreads() >= kFewestThreadsForPool) {
    static TimedChoice inflating, unfiltering;
    if (!join(0, length)) return RowsOutcome::badChunk;
    const bool sound = timed(&inflating, size, [&](bool shared) {
      return (shared && inflateInParts(in, length, memory, size, video::rowThreads())) ||
             inflateWhole(in, length, memory, size);
    });
    if (!sound) return RowsOutcome::badStream;
    if (!slowToUnfilter(memory, stride, height)) return unfilterHere();
    return timed(&unfiltering, size, [&](bool shared) {
      const PoolUnfilter pool = shared
                                    ? unfilterRowsOnPool(memory, stride, height, bytesPerPixel, zeros.get())
                                    : PoolUnfilter::notRun;
      return pool == PoolUnfilter::notRun ? unfilterHere()
             : pool == PoolUnfilter::done ? RowsOutcome::decoded
                                          : RowsOutcome::badFilter;
    });
  }
  // With the helper while it is timed faster, else alone. With the helper, a slow stream splits
  // in two (on two CPUs its frames decoded 10 to 20 % faster so, photo-like ones about even,
  // where the helper unfiltering behind the caller had saved nothing; since the tail goes over
  // to ISA-L and is written as it decodes, another 5 to 10 %), any other unfilters its
  // rows behind the caller. Alone, a slow stream inflates with ISA-L a band at a time, each
  // band's settled rows unfiltered while they are still in the cache: on one CPU that measured
  // 10 to 30 % faster than libdeflate and then the rows on photo-like and noise frames (even at
  // zlib level 1 on photo-like ones), on a machine where ISA-L inflates them faster; on another,
  // libdeflate had been within a tenth of it. Smooth content inflates a fifth faster with
  // libdeflate, in one call, and then the rows.
  static TimedChoice splitting, alongside;
  Helper* helper = size >= kFewestBytesForHelper ? Helper::shared() : nullptr;
  return timed(helper ? slow ? &splitting : &alongside : nullptr, size, [&](bool shared) {
    if (shared) {
      std::unique_lock<std::mutex> lock(helper->callers, std::try_to_lock);
      if (lock.owns_lock()) {
        if (!slow)
          return join(0, length) ? inflateAlongside(*helper, in, length, memory, stride, rows) : RowsOutcome::badChunk;
        if (auto split = inflateHeadAndTail(*helper, in, length, join, memory, stride, rows)) return *split;
        rows.restart();  // the split was given up, perhaps with rows done
      }
    }
    if (!join(0, length)) return RowsOutcome::badChunk;
    // The rows stop at a bad filter type, and the last call says so.
    auto unfilterSettled = [&](uint32_t settled) { rows.to(settled); };
    const bool sound = slow ? inflateBands(in, length, memory, size, stride, unfilterSettled)
                            : inflateWhole(in, length, memory, size);
    return sound ? unfilterHere() : RowsOutcome::badStream;
  });
}

}  // namespace platform::graphics::png
