#include "platform/media/libav_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace platform::media {

namespace {

// Per thread: the encoders log from the thread that called them, so a writer's messages never
// mix with another writer's.
thread_local std::string pendingLine;
thread_local std::string lastError;

void keep(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  // A message may arrive in pieces; only a whole line counts.
  pendingLine += text;
  if (pendingLine.empty() || pendingLine.back() != '\n') return;
  while (!pendingLine.empty() && (pendingLine.back() == '\n' || pendingLine.back() == ' '))
    pendingLine.pop_back();
  if (!pendingLine.empty()) lastError = pendingLine;
  pendingLine.clear();
}

}  // namespace

void captureLibavLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(keep); });
}

void clearLibavError() {
  pendingLine.clear();
  lastError.clear();
}

std::string describeLibavError(int code) {
  bool systemError = code < 0 && -code < 4096 && code != AVERROR(EINVAL);
  if (!systemError && !lastError.empty()) return lastError;
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace platform::media
