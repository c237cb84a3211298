#include "platform/graphics/png_inflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/graphics/png_unfilter.h"

namespace platform::graphics::png {

namespace {

constexpr size_t kFewestCpusToShare = 3;
constexpr size_t kFewestBytesToShare = 4 << 20;
// RFC 1951 3.2.5: no match reaches further back than this, so output older than that is never
// read again and may be unfiltered in place. ISA-L keeps its own copy of the window between
// calls, but does not promise to.
constexpr size_t kWindow = 32768;
// Output per inflate call, between which settled rows are handed on.
constexpr size_t kBandBytes = 256 * 1024;

// Unfilters rows in place, top to bottom.
class Unfilter {
 public:
  Unfilter(uint8_t* memory, size_t stride, uint32_t height, int bytesPerPixel, const uint8_t* zeros)
      : memory_(memory), stride_(stride), height_(height), bpp_(bytesPerPixel), zeros_(zeros) {}

  // Unfilters the rows before `end` not yet done; false at a filter type above 4, leaving
  // that row and the ones below it as they are.
  bool to(uint32_t end) {
    while (next_ < end) {
      const uint32_t done = unfilterFrom(next_, end);
      if (!done) return false;
      next_ += done;
    }
    return true;
  }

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

RowsOutcome outcome(bool streamSound, bool filtersSound) {
  return !streamSound ? RowsOutcome::badStream
                      : filtersSound ? RowsOutcome::decoded : RowsOutcome::badFilter;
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

// The rows the inflate neither writes nor reads again once `inflated` bytes are out. A row's
// unfilter also reads the byte after it (the next row's filter type), so that byte must be
// settled too.
uint32_t settledRows(size_t inflated, size_t stride) {
  return inflated > kWindow ? uint32_t((inflated - kWindow - 1) / stride) : 0;
}

// Inflates the zlib stream `in` into `size` bytes at `out` with ISA-L, a band at a time, telling
// `settled` after each band how many rows are settled. True only when the stream fills `size`
// bytes exactly, ends with a matching Adler-32 and is followed by nothing.
template <class Settled>
bool inflateBands(const uint8_t* in, size_t length, uint8_t* out, size_t size, size_t stride,
                  Settled&& settled) {
  // ISA-L checks the zlib header's method, check bits and preset-dictionary flag (RFC 1950
  // 2.2), not its window size, which may not be over 32 KiB. It counts its input in 32 bits.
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

// A second thread for the calling one: it runs one job at a time while the caller does its own
// part, handing over through counters with atomic wait and notify, so that neither spins on a
// core the encoder's threads could use.
class Helper {
 public:
  // Made at the first call that needs it and never destroyed, like the row pool; made again in a
  // forked child, which has none of its parent's threads. Null where no thread can be made.
  static Helper* shared() {
    static std::mutex making;
    static Helper* helper = nullptr;
    std::lock_guard<std::mutex> lock(making);
    if (!helper || helper->owner_ != getpid()) helper = make();  // a parent's helper is left, not freed
    return helper;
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
    auto* helper = new (std::nothrow) Helper;
    if (!helper) return nullptr;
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
  std::lock_guard<std::mutex> lock(helper.callers);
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

}  // namespace

Route chooseRoute(size_t rowBytes, size_t cpus) {
  return cpus >= kFewestCpusToShare && rowBytes >= kFewestBytesToShare ? Route::shared : Route::alone;
}

const char* routeName(Route route) { return route == Route::shared ? "shared" : "alone"; }

RowsOutcome inflateRows(const uint8_t* in, size_t length, uint8_t* memory, size_t stride, uint32_t height,
                        int bytesPerPixel, Route& route) {
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[stride + 16]());
  if (!zeros) return RowsOutcome::badStream;
  Unfilter rows(memory, stride, height, bytesPerPixel, zeros.get());
  Helper* helper = route == Route::shared ? Helper::shared() : nullptr;
  if (helper) return inflateAlongside(*helper, in, length, memory, stride, rows);
  route = Route::alone;
  const bool sound = inflateWhole(in, length, memory, size_t(height) * stride);
  return outcome(sound, sound && rows.to(height));
}

}  // namespace platform::graphics::png
