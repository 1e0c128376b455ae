#include "platform/netrpc/loop_events.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace netrpc::internal {
namespace {

using ::testing::ElementsAre;

// Events posted from other threads while the loop is busy run on the
// loop's thread, in the order posted, all on one wake-up of the loop; once
// detached (the server gone) an event does not run and its `gone` runs on
// the posting thread, while those posted before still run.
TEST(LoopEventsTest, OneWakeUpRunsEveryEventPostedMeanwhileAndNoneAfterDetach) {
  asio::io_context io(1);
  auto events = std::make_shared<LoopEvents>(io);
  std::vector<std::string> ran;  // touched only by whoever runs the loop
  std::vector<std::thread::id> where;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) {
      events->Post([&, i] {
        ran.push_back("e" + std::to_string(i));
        where.push_back(std::this_thread::get_id());
      });
    }
  });
  poster.join();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(io.poll(), 1u);  // one handler for the five
  EXPECT_THAT(ran, ElementsAre("e0", "e1", "e2", "e3", "e4"));
  EXPECT_EQ(where, std::vector<std::thread::id>(5, std::this_thread::get_id()));

  events->Post([&] { ran.push_back("before"); });
  events->Detach();
  std::thread::id gone_on;
  std::thread late([&] {
    events->Post([&] { ran.push_back("late"); }, [&] { gone_on = std::this_thread::get_id(); });
  });
  const std::thread::id late_id = late.get_id();
  late.join();
  io.restart();
  io.poll();
  EXPECT_THAT(ran, ElementsAre("e0", "e1", "e2", "e3", "e4", "before"));
  EXPECT_EQ(gone_on, late_id);
}

}  // namespace
}  // namespace netrpc::internal
