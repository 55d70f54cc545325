// The pace of the pending frames of one text that grows while an agent streams it. Every piece is
// appended to the text at once (amortised constant time), but the text is re-sent to the host at
// most every 16-80 ms: longer texts go further apart, so that the bytes re-sent per second stay
// bounded (a 1 MiB text every ~62 ms), yet the host still sees it grow several times a second.
// A frame that is not due yet is held back; the owner sends it when it falls due (`due`), before
// anything else its panel reports, or drops it for the text's final frame.
#pragma once

#include <cstddef>

#include "core/clock.hpp"

namespace tavik::runtime {

// How long after a pending frame of `bytes` the next one may follow.
Millis frame_interval(size_t bytes);

class FramePacer {
 public:
  enum class Step {
    Skip,  // nothing new to show, or the held-back frame will show it
    Send,  // send the pending frame now, then call `sent`
    Hold,  // the frame is held back (it was not, or it already was)
  };

  // The text has grown to `bytes`.
  Step grew(size_t bytes, Instant now);
  // A pending frame showing `bytes` of the text went out at `now`.
  void sent(size_t bytes, Instant now);
  // The held-back frame is not to be sent (a final frame replaces it, or its text is gone).
  void drop() { held_ = false; }

  bool held() const { return held_; }
  // When the held-back frame, or the next pending frame, may go out.
  Instant due() const { return next_; }

 private:
  Instant next_{};
  size_t sent_bytes_ = 0;
  bool held_ = false;
};

}  // namespace tavik::runtime
