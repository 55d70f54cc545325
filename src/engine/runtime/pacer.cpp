#include "engine/runtime/pacer.hpp"

#include <algorithm>
#include <cstdint>

namespace tavik::runtime {

namespace {

constexpr Millis kMinFrameInterval{16};
constexpr Millis kMaxFrameInterval{80};
constexpr uint64_t kFrameBytesPerSecond = 16 * 1024 * 1024;

}  // namespace

Millis frame_interval(size_t bytes) {
  const auto ms = static_cast<int64_t>(bytes * 1000 / kFrameBytesPerSecond);
  return std::clamp(Millis(ms), kMinFrameInterval, kMaxFrameInterval);
}

FramePacer::Step FramePacer::grew(size_t bytes, Instant now) {
  if (held_) return Step::Hold;
  // A piece that added nothing (a thinking block's signature) shows the host nothing new.
  if (bytes == sent_bytes_) return Step::Skip;
  if (now >= next_) return Step::Send;
  held_ = true;
  return Step::Hold;
}

void FramePacer::sent(size_t bytes, Instant now) {
  held_ = false;
  sent_bytes_ = bytes;
  next_ = now + frame_interval(bytes);
}

}  // namespace tavik::runtime
