// The ownership registry: a session's flag kills every group registered under it, whole groups
// die, other owners are untouched, and a child registered after its owner went away dies at once.
#include "platform/owned_process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.hpp"
#include "platform/process_checks.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;

OwnerFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A child that prints the pid of a background grandchild and then waits.
JsonlProcess start_family() {
  ProcessSpec spec("/bin/sh");
  spec.arguments = {"-c", "sleep 30 & echo $!; sleep 30"};
  auto p = JsonlProcess::spawn(spec);
  if (!p) ADD_FAILURE() << p.error().display();
  return std::move(*p);
}

pid_t grandchild_of(JsonlProcess& p) {
  auto e = p.recv_timeout(10s);
  if (!e || e->kind != ProcessEvent::Kind::Json) {
    ADD_FAILURE() << "no grandchild pid";
    return -1;
  }
  return e->value.get<pid_t>();
}

bool exits_without_code(JsonlProcess& p, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto e = p.recv_timeout(50ms);
    if (e && e->kind == ProcessEvent::Kind::Exited) return !e->code.has_value();
    if (!e && e.error() == RecvError::Disconnected) return false;
  }
  return false;
}

TEST(OwnedProcessTest, CancelKillsWholeGroupsOfThatOwnerOnly) {
  auto session = new_flag();
  auto other = new_flag();
  auto a = start_family();
  auto b = start_family();
  auto keep = start_family();
  a.register_owner(session);
  owned_process::register_key(b.group(), session);
  keep.register_owner(other);
  const pid_t a_grandchild = grandchild_of(a);
  const pid_t b_grandchild = grandchild_of(b);
  const pid_t keep_grandchild = grandchild_of(keep);

  session->store(true, std::memory_order_release);
  owned_process::kill_owned_for_cancel(session);

  EXPECT_TRUE(exits_without_code(a, 5s));
  EXPECT_TRUE(exits_without_code(b, 5s));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(a_grandchild); }));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(b_grandchild); }));
  EXPECT_TRUE(keep.is_running());
  EXPECT_TRUE(test::process_alive(keep_grandchild));

  // Cancelling again after the groups are gone (rows pruned) is harmless.
  owned_process::kill_owned_for_cancel(session);
  EXPECT_TRUE(keep.is_running());
}

TEST(OwnedProcessTest, RegisteringUnderAnOwnerAlreadyGoneKillsAtOnce) {
  auto gone = new_flag();
  gone->store(true, std::memory_order_release);
  auto p = start_family();
  const pid_t grandchild = grandchild_of(p);
  p.register_owner(gone);
  EXPECT_TRUE(exits_without_code(p, 5s));
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(grandchild); }));

  auto q = start_family();
  owned_process::register_key(q.group(), gone);
  EXPECT_TRUE(exits_without_code(q, 5s));
}

TEST(OwnedProcessTest, SessionTornDownWhileChildrenAreBeingLaunched) {
  // One thread launches and registers children while the session goes away: every child must
  // die, whichever side of the cancellation its registration fell on.
  auto session = new_flag();
  std::vector<JsonlProcess> children;
  std::mutex children_mutex;
  std::thread launcher([&] {
    for (int i = 0; i < 12; ++i) {
      ProcessSpec spec("/bin/sleep");
      spec.arguments = {"30"};
      auto p = JsonlProcess::spawn(spec);
      ASSERT_TRUE(p);
      p->register_owner(session);
      std::lock_guard lock(children_mutex);
      children.push_back(std::move(*p));
    }
  });
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(children_mutex);
    return children.size() >= 4;
  }));
  session->store(true, std::memory_order_release);
  owned_process::kill_owned_for_cancel(session);
  launcher.join();
  ASSERT_EQ(children.size(), 12u);
  for (auto& child : children) EXPECT_TRUE(exits_without_code(child, 5s));
}

}  // namespace
}  // namespace tavik
