/*
 * Checks Channel: a producer calls yield and finish, a consumer pulls with next or nextFor, and a
 * handler set with onTermination reports how the channel ended. Producers run on their own
 * threads, and the channel is shared through shared_ptr so each lambda keeps it alive. The tests
 * expect these behaviours: values arrive in order; a finish error is rethrown once, after the
 * buffered values; a consumer-side cancel makes yield return terminated and wakes a blocked
 * reader; and the handler runs exactly once, with finished or cancelled, whichever came first.
 */
#include "Platform/Concurrency/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Channel;
using platform::NextStatus;
using platform::Termination;
using platform::YieldResult;

TEST(Channel, DeliversInOrderAcrossThreadsThenEnds) {
  auto channel = std::make_shared<Channel<int>>();
  std::vector<Termination> terminations;
  channel->onTermination([&](Termination t) { terminations.push_back(t); });
  std::thread producer([channel] {
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(channel->yield(i), YieldResult::enqueued);
    channel->finish();
  });
  int expected = 0;
  while (auto value = channel->next()) ASSERT_EQ(*value, expected++);
  producer.join();
  EXPECT_EQ(expected, 10000);
  EXPECT_FALSE(channel->next().has_value());  // stays at the end
  // After finish, yield reports terminated. The second finish and the later cancel must not add a
  // second entry to terminations.
  EXPECT_EQ(channel->yield(1), YieldResult::terminated);
  channel->finish();
  channel->cancel();
  EXPECT_EQ(terminations, std::vector<Termination>{Termination::finished});
}

TEST(Channel, FinishErrorIsRethrownOnceAfterBufferedValues) {
  Channel<std::string> channel;
  channel.yield("a");
  // The error is stored behind the buffered "a": next first returns "a", then throws once, then
  // reports the end.
  channel.finish(std::make_exception_ptr(std::runtime_error("producer failed")));
  EXPECT_EQ(channel.next(), "a");
  try {
    channel.next();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "producer failed");
  }
  EXPECT_FALSE(channel.next().has_value());
}

TEST(Channel, NextForTimesOutThenSeesValueAndEnd) {
  auto channel = std::make_shared<Channel<int>>();
  // No producer exists yet, so nextFor waits the full 10 ms and returns timedOut with no value.
  auto result = channel->nextFor(10ms);
  EXPECT_EQ(result.status, NextStatus::timedOut);
  EXPECT_FALSE(result.value.has_value());
  std::thread producer([channel] {
    std::this_thread::sleep_for(10ms);
    channel->yield(5);
    channel->finish(std::make_exception_ptr(std::logic_error("late failure")));
  });
  // The 10 s timeout only bounds the wait; the producer's value, about 10 ms later, ends it early.
  result = channel->nextFor(10s);
  ASSERT_EQ(result.status, NextStatus::value);
  EXPECT_EQ(result.value, 5);
  producer.join();
  // The stored logic_error is thrown by the first read after the value. Later reads report
  // finished at once, even with hours::max() as the timeout.
  EXPECT_THROW(channel->nextFor(1s), std::logic_error);
  EXPECT_EQ(channel->nextFor(1s).status, NextStatus::finished);
  EXPECT_EQ(channel->nextFor(std::chrono::hours::max()).status, NextStatus::finished);
}

TEST(Channel, ConsumerGoingAwayStopsProducerAndWakesWaiter) {
  // The element type is move-only, so values must pass through the channel without copies.
  auto channel = std::make_shared<Channel<std::unique_ptr<int>>>();
  std::atomic<int> cancelledCalls{0};
  std::atomic<int> finishedCalls{0};
  channel->onTermination([&](Termination t) {
    (t == Termination::cancelled ? cancelledCalls : finishedCalls).fetch_add(1);
  });
  std::atomic<int> yielded{0};
  std::thread producer([&] {
    // The producer keeps yielding until cancel makes yield return something other than enqueued;
    // the short sleep leaves the consumer time to run.
    while (channel->yield(std::make_unique<int>(1)) == YieldResult::enqueued) {
      yielded.fetch_add(1);
      std::this_thread::sleep_for(100us);
    }
    channel->finish();  // after cancellation: no second termination
  });
  while (yielded.load() < 5) std::this_thread::yield();
  EXPECT_TRUE(channel->next());
  // The cancel comes from the consumer side. The producer's next yield ends its loop, and the
  // value still buffered is not returned by the following next.
  channel->cancel();
  producer.join();
  EXPECT_FALSE(channel->next());
  EXPECT_EQ(cancelledCalls.load(), 1);
  EXPECT_EQ(finishedCalls.load(), 0);

  // A consumer blocked in next() is woken by a cancel from another thread.
  auto idle = std::make_shared<Channel<int>>();
  std::thread canceller([idle] {
    std::this_thread::sleep_for(10ms);
    idle->cancel();
  });
  // The consumer blocks in next on an empty, open channel until the cancel about 10 ms later wakes
  // it with no value.
  EXPECT_FALSE(idle->next().has_value());
  canceller.join();
}

TEST(Channel, TerminationHandlerRunsExactlyOnce) {
  struct Case {
    const char* name;
    bool setBefore;
    bool finishFirst;
    Termination expected;
  };
  // Four cases cross two choices: whether the handler is set before or after termination, and
  // whether finish or cancel comes first. In each case the first of the two decides the reported
  // kind.
  for (const Case& c : {Case{"before finish", true, true, Termination::finished},
                        Case{"after finish", false, true, Termination::finished},
                        Case{"before cancel", true, false, Termination::cancelled},
                        Case{"after cancel", false, false, Termination::cancelled}}) {
    Channel<int> channel;
    std::vector<Termination> seen;
    auto handler = [&](Termination t) {
      seen.push_back(t);
      // The handler re-enters the same channel; yield from inside it is expected to report
      // terminated.
      EXPECT_EQ(channel.yield(1), YieldResult::terminated);  // may call back in
    };
    if (c.setBefore) channel.onTermination(handler);
    if (c.finishFirst) channel.finish();
    else channel.cancel();
    // A handler set after termination is expected to run at once with the kind already recorded.
    if (!c.setBefore) channel.onTermination(handler);
    // A later finish or cancel must not change the recorded kind or call the handler again.
    channel.finish();
    channel.cancel();
    channel.onTermination(handler);  // already reported: not called again
    EXPECT_EQ(seen, std::vector<Termination>{c.expected}) << c.name;
  }
}

TEST(Channel, DroppedOpenChannelReportsCancelled) {
  std::vector<Termination> seen;
  {
    auto channel = std::make_shared<Channel<int>>();
    channel->onTermination([&](Termination t) { seen.push_back(t); });
    // The channel is dropped while open and holding a value; destroying it is expected to report
    // cancelled.
    channel->yield(1);
  }
  EXPECT_EQ(seen, std::vector<Termination>{Termination::cancelled});
}

TEST(Channel, ThrowingHandlerIsContained) {
  Channel<int> channel;
  // The handler's exception is expected to stay inside finish, which returns normally and still
  // ends the channel.
  channel.onTermination([](Termination) { throw std::runtime_error("handler failed"); });
  EXPECT_NO_THROW(channel.finish());
  EXPECT_TRUE(channel.isTerminated());
}

}  // namespace
