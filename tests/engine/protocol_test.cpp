// How the frame loop answers a request that a worker's queue refuses.
#include "engine/protocol.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(WorkerQueue, RefusalsSayWhetherTheWorkerCanStillServe) {
  auto [tx, rx] = make_channel<frame::Request>(1);
  WorkerQueue queue{tx, "Terminal queue is full", "terminal_error", "Terminal worker has stopped"};
  auto request = [](uint64_t id) {
    frame::Request r;
    r.id = id;
    r.method = "terminal.input";
    return r;
  };
  EXPECT_EQ(offer(queue, request(1)), std::nullopt);
  // Full: the worker is alive and may have room a moment later.
  EXPECT_EQ(to_compact(offer(queue, request(2)).value()),
            R"({"id":2,"error":{"code":"busy","message":"Terminal queue is full"}})");
  EXPECT_EQ(rx.try_recv()->id, 1u);
  // Ended: its side of the queue is gone, and nothing will ever serve the request.
  rx.reset();
  EXPECT_EQ(to_compact(offer(queue, request(3)).value()),
            R"({"id":3,"error":{"code":"terminal_error","message":"Terminal worker has stopped"}})");
}

}  // namespace
}  // namespace tavik
