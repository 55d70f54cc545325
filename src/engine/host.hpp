// The session host: owns every agent session of the host application and answers `engine.hello`
// and the `agent.` methods. It lives on the main thread only (the frame loop calls dispatch and
// poll), so it has no lock.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "engine/frame.hpp"

namespace tavik {

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Frames produced on the side first, then the request's reply when it is due now.
  std::vector<Json> dispatch(frame::Request request);
  // Event frames and deferred replies that became ready since the last call.
  std::vector<Json> poll();
};

}  // namespace tavik
