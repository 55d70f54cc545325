/*
 * Tests the channel's sending and receiving rules. make_channel, make_batching_channel and
 * make_unbounded each return a sender and a receiver that share one queue. A failed send hands its
 * value back in the error, so the caller keeps it. Copies of either side share the channel, and
 * only resetting every copy of one side disconnects it. A Wakeup shared by several channels
 * changes its sequence when a value arrives or a side goes, so one thread can wait on many
 * channels.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace tavik {
namespace {

using namespace std::chrono_literals;

// With capacity 2 the third try_send fails with Full. Once try_recv frees a slot, the same "c"
// fits, leaving "b" and "c" queued.
TEST(Channel, BoundedTrySendReportsFullAndHandsValueBack) {
  auto [tx, rx] = make_channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendErrorKind::Full);
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  EXPECT_EQ(rx.size(), 2u);
}

// An empty channel gives Timeout for recv_timeout and Empty for try_recv. A full capacity-1
// channel times send_timeout out and returns the 2 it was given.
TEST(Channel, TimedOperationsTimeOut) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvError::Timeout);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(tx.send(1));
  auto timed = tx.send_timeout(2, 5ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, SendErrorKind::Timeout);
  EXPECT_EQ(timed.error().value, 2);
}

TEST(Channel, ReceiversDrainBeforeSeeingDisconnection) {
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_TRUE(tx.send(7));
  // The copy shares the channel, so resetting tx alone does not disconnect it.
  auto copy = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // a copy of the sender is still alive
  ASSERT_TRUE(copy.send(8));
  copy.reset();
  EXPECT_EQ(rx.recv().value(), 8);
  // With every sender gone and the queue drained, both forms of recv report Disconnected, not
  // Timeout.
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
}

TEST(Channel, SendersSeeReceiversGoAndBlockedSendersWake) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread blocked([&tx] {
    auto r = tx.send(2);  // blocks: the channel is full
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendErrorKind::Disconnected);
  });
  // The pause gives the thread time to block inside send. Resetting rx must then wake it with
  // Disconnected rather than leave it blocked.
  std::this_thread::sleep_for(20ms);
  rx.reset();
  blocked.join();
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.try_send(3).error().kind, SendErrorKind::Disconnected);
}

// Senders of a batching channel are woken late on purpose; what must hold is that none is
// left asleep for good and nothing is lost or reordered, whatever the pace of either side.
TEST(Channel, BatchingChannelNeverStrandsASender) {
  auto [tx, rx] = make_batching_channel<int>(8, 4);
  constexpr int kCount = 20000;
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < kCount; ++i) {
    if (i % 1000 == 0) std::this_thread::sleep_for(1ms);  // let the sender block on a full queue
    // The long timeout turns a stranded sender into a "stuck at i" failure instead of a hang.
    // Checking each value against i proves nothing was lost or reordered.
    auto v = rx.recv_timeout(10s);
    ASSERT_TRUE(v) << "stuck at " << i;
    ASSERT_EQ(*v, i);
  }
  sender.join();
  // The sender was moved into the thread's lambda, so once the thread has finished no sender
  // remains.
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, UnboundedNeverFills) {
  auto [tx, rx] = make_unbounded<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 10000u);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 5000;
  auto [tx, rx] = make_channel<int>(8);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) {
        const int v = p * kEach + i;
        if (i % 3 == 0) ASSERT_TRUE(tx.send_timeout(v, 10s));
        else ASSERT_TRUE(tx.send(v));
      }
    });
  // Only the producers' copies may keep the channel open. Without this reset the consumers would
  // never see Disconnected and the joins would hang.
  tx.reset();
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([rx = rx, &sum, &count]() mutable {
      for (;;) {
        // Blocking and timed receives alternate with the parity of count. A timeout only loops
        // again, and only Disconnected ends a consumer.
        auto v = (count.load() % 2) ? rx.recv() : rx.recv_timeout(10s);
        if (!v) {
          if (v.error() == RecvError::Disconnected) return;
          continue;
        }
        sum += *v;
        ++count;
      }
    });
  rx.reset();
  for (auto& t : threads) t.join();
  const long long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  // Each of the values 0..n-1 arriving exactly once sums to n(n-1)/2. For n = 20000 that is
  // 199990000.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Channel, SharedWakeupFiresOnArrivalAndDisconnection) {
  auto wakeup = std::make_shared<Wakeup>();
  auto [tx1, rx1] = make_channel<int>(1, wakeup);
  auto [tx2, rx2] = make_unbounded<int>(wakeup);
  auto seen = wakeup->sequence();
  std::thread producer([tx = std::move(tx2)]() mutable { ASSERT_TRUE(tx.send(5)); });
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto got = rx2.try_recv();
    if (got) {
      EXPECT_EQ(*got, 5);
      break;
    }
    // Waiting on the last seen sequence returns once it changes. try_recv then looks again.
    wakeup->wait(seen, 10s);
    seen = wakeup->sequence();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  producer.join();
  seen = wakeup->sequence();
  // Dropping channel 1's only sender changes the shared sequence even though nothing was sent on
  // it.
  tx1.reset();
  EXPECT_NE(wakeup->sequence(), seen);
}

}  // namespace
}  // namespace tavik
