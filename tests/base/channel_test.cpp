#include "base/channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/select.h"
#include "testing/status_matchers.h"

namespace rezaza::base {
namespace {

using namespace std::chrono_literals;

// Capacities that behave differently: rendezvous, one slot, a few slots, no limit.
constexpr std::size_t kChannelCapacities[] = {0, 1, 4, kUnbounded};

// Sends until a receiver is parked on an unbuffered channel (TrySend succeeds only then).
void SendWhenReceiverWaits(Channel<int>& ch, int value) {
  while (!ch.TrySend(value)) std::this_thread::sleep_for(100us);
}

TEST(ChannelTest, BuffersInOrderUpToCapacity) {
  for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, kUnbounded}) {
    SCOPED_TRACE(capacity);
    Channel<std::string> ch(capacity);
    EXPECT_EQ(ch.Capacity(), capacity);
    const std::size_t fill = capacity == kUnbounded ? 1000 : capacity;
    for (std::size_t i = 0; i < fill; ++i) ASSERT_TRUE(ch.TrySend(std::to_string(i)));
    EXPECT_EQ(ch.Len(), fill);
    if (capacity != kUnbounded) {
      std::string extra = "extra";
      EXPECT_FALSE(ch.TrySend(std::move(extra)));
      EXPECT_EQ(extra, "extra");  // a refused rvalue is left as it was
    }
    for (std::size_t i = 0; i < fill; ++i) EXPECT_EQ(ch.TryReceive(), std::to_string(i));
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
    EXPECT_EQ(ch.Len(), 0u);
    EXPECT_FALSE(ch.Closed());
  }
}

TEST(ChannelTest, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent);

  std::jthread receiver([&] { EXPECT_EQ(ch.Receive(), 8); });
  SendWhenReceiverWaits(ch, 8);
}

TEST(ChannelTest, CloseDrainsBufferThenReportsClosed) {
  Channel<int> ch(4);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // second close is a no-op
  EXPECT_TRUE(ch.Closed());

  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  auto [ctx, cancel] = WithCancel(Background());
  Status sent = ch.Send(ctx, 3);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(IsChannelClosed(sent.error()));
  EXPECT_EQ(sent.error().message(), "channel closed");

  EXPECT_EQ(ch.Receive(), 1);
  RZ_ASSERT_OK_AND_ASSIGN(int second, ch.Receive(ctx));
  EXPECT_EQ(second, 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  Result<int> got = ch.ReceiveFor(1h);  // closed: returns at once, no timeout
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsChannelClosed(got.error()));
}

TEST(ChannelTest, CloseWakesBlockedSendersAndReceivers) {
  for (std::size_t capacity : kChannelCapacities) {
    if (capacity == kUnbounded) continue;  // its senders never block
    SCOPED_TRACE(capacity);
    Channel<std::string> full(capacity);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(full.TrySend("kept"));
    Channel<std::string> empty(capacity);

    constexpr int kThreads = 4;
    std::atomic<int> failed_sends{0}, closed_receives{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        std::string value = "blocked";
        if (!full.Send(std::move(value)) && value == "blocked") ++failed_sends;
      });
      threads.emplace_back([&] {
        if (!empty.Receive()) ++closed_receives;
      });
    }
    std::this_thread::sleep_for(20ms);  // let them park; the outcome is the same if not
    full.Close();
    empty.Close();
    threads.clear();
    EXPECT_EQ(failed_sends, kThreads);
    EXPECT_EQ(closed_receives, kThreads);
    // The values buffered before the close are still there, and nothing else.
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(full.Receive(), "kept");
    EXPECT_EQ(full.Receive(), std::nullopt);
  }
}

TEST(ChannelTest, ContextEndWakesBlockedReceiveAndLeavesChannelUsable) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  Result<int> got = ch.Receive(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsContextCanceled(got.error()));
  // The cancelled receiver is gone: a send now finds nobody to hand its value to.
  EXPECT_FALSE(ch.TrySend(1));

  auto [timed, unused] = WithTimeout(Background(), 10ms);
  got = ch.Receive(timed);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsDeadlineExceeded(got.error()));
  EXPECT_FALSE(ch.TrySend(1));
}

TEST(ChannelTest, ContextEndWakesBlockedSendWithoutSending) {
  Channel<std::string> ch(1);
  ASSERT_TRUE(ch.Send("first"));
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  std::string value = "second";
  Status sent = ch.Send(ctx, std::move(value));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(IsContextCanceled(sent.error()));
  EXPECT_EQ(value, "second");
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.TryReceive(), "first");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// Busy work of about `n` steps that the compiler keeps.
void SpinFor(int n) {
  volatile int step = 0;
  while (step < n) step = step + 1;
}

// A parked operation whose context was cancelled must not complete afterwards: the peer
// below only acts once the cancel has returned, so any success is a cancel that went
// unheard. The cancel is timed to land while the operation is being parked.
//
// Every round starts threads of its own and joins them, so a round spends most of its time
// waiting for the scheduler to run a new or woken thread; kDrivers threads play the rounds
// side by side (driver d the rounds d, d + kDrivers, ...), each round exactly as alone.
TEST(ChannelTest, CancelWhileParkingIsNeverMissed) {
  constexpr int kRounds = 20000;
  constexpr int kDrivers = 4;
  std::atomic<int> missed_sends{0};
  std::atomic<int> missed_receives{0};
  std::atomic<int> missed_selects{0};
  auto drive = [&](int first) {
    for (int round = first; round < kRounds; round += kDrivers) {
      const int spin = round % 64;
      {
        // Unbuffered, so that the receive below can only complete a sender that is parked
        // (a sender still on its way in would find the context ended, or nobody waiting).
        Channel<int> rendezvous(0);
        auto [ctx, cancel] = WithCancel(Background());
        Status sent = OkStatus();
        std::jthread sender([&, c = ctx] { sent = rendezvous.Send(c, 2); });
        SpinFor(spin * 20);
        cancel();
        (void)rendezvous.TryReceive();
        sender.join();
        if (sent.ok()) ++missed_sends;
      }
      {
        Channel<int> empty(0);
        auto [ctx, cancel] = WithCancel(Background());
        Result<int> got = 0;
        std::jthread receiver([&, c = ctx] { got = empty.Receive(c); });
        SpinFor(spin * 20);
        cancel();
        (void)empty.TrySend(3);
        receiver.join();
        if (got.ok()) ++missed_receives;
      }
      {
        Channel<int> empty(0);
        auto [ctx, cancel] = WithCancel(Background());
        std::optional<int> out;
        Select select;
        const int receive_case = select.Receive(empty, out);
        select.Done(ctx);
        int fired = -1;
        std::jthread waiter([&] { fired = select.Wait(); });
        SpinFor(spin * 60);
        cancel();
        (void)empty.TrySend(3);
        waiter.join();
        if (fired == receive_case) ++missed_selects;
      }
    }
  };
  {
    std::vector<std::jthread> drivers;
    for (int d = 0; d < kDrivers; ++d) drivers.emplace_back(drive, d);
  }
  EXPECT_EQ(missed_sends.load(), 0);
  EXPECT_EQ(missed_receives.load(), 0);
  EXPECT_EQ(missed_selects.load(), 0);
}

TEST(ChannelTest, EndedContextWinsOverReadyOperation) {
  Channel<int> ch(kUnbounded);
  ASSERT_TRUE(ch.Send(1));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(ch.Receive(ctx).ok());
  EXPECT_FALSE(ch.Send(ctx, 2).ok());
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(ChannelTest, TimedOperationsTimeOut) {
  Channel<int> ch(1);
  Result<int> got = ch.ReceiveFor(5ms);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsChannelTimeout(got.error()));
  EXPECT_EQ(got.error().message(), "channel operation timed out");

  RZ_EXPECT_OK(ch.SendFor(1, 5ms));
  Status sent = ch.SendFor(2, 5ms);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(IsChannelTimeout(sent.error()));
  RZ_ASSERT_OK_AND_ASSIGN(int got_value, ch.ReceiveFor(5ms));
  EXPECT_EQ(got_value, 1);
  EXPECT_EQ(ch.Len(), 0u);
}

// Timed receives and sends racing each other: every value a send reported as delivered
// is received exactly once, and no value a send reported as failed shows up.
TEST(ChannelTest, TimeoutsRacingDeliveriesLoseAndDuplicateNothing) {
  for (std::size_t capacity : kChannelCapacities) {
    for (bool use_select : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " select " << use_select);
      constexpr int kValues = 3000;
      Channel<int> ch(capacity);
      std::vector<char> delivered(kValues, 0);
      std::jthread producer([&] {
        for (int i = 0; i < kValues; ++i) delivered[i] = ch.SendFor(i, (i % 7) * 10us).ok();
        ch.Close();
      });
      std::vector<int> received_count(kValues, 0);
      Select select;
      std::optional<int> out;
      const int recv_case = select.Receive(ch, out);
      for (int spin = 0;; ++spin) {
        const auto timeout = (spin % 5) * 10us;
        if (use_select) {
          int fired = select.WaitFor(timeout);
          if (fired == Select::kTimeout) continue;
          ASSERT_EQ(fired, recv_case);
          if (!out) break;
          ++received_count[*out];
        } else {
          Result<int> got = ch.ReceiveFor(timeout);
          if (!got.ok() && IsChannelTimeout(got.error())) continue;
          if (!got.ok()) break;
          ++received_count[*got];
        }
      }
      producer.join();
      for (int i = 0; i < kValues; ++i) ASSERT_EQ(received_count[i], delivered[i]) << i;
    }
  }
}

TEST(ChannelTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  for (std::size_t capacity : kChannelCapacities) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 20000;
    Channel<int> ch(capacity);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (std::optional<int> v = ch.Receive()) seen[*v].fetch_add(1);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
        });
      }
    }
    ch.Close();
    consumers.clear();
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

TEST(ChannelTest, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(kUnbounded);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(5)));
  std::optional<std::unique_ptr<int>> got = ch.Receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 5);
}

TEST(ChannelSelectTest, ReportsWhichCaseFired) {
  Channel<int> numbers(1);
  Channel<std::string> words(1);
  auto [ctx, cancel] = WithCancel(Background());
  Select select;
  std::optional<int> number;
  std::optional<std::string> word;
  const int number_case = select.Receive(numbers, number);
  const int word_case = select.Receive(words, word);
  const int done_case = select.Done(ctx);

  EXPECT_EQ(select.Try(), Select::kNoneReady);
  EXPECT_EQ(select.WaitFor(5ms), Select::kTimeout);

  ASSERT_TRUE(words.Send("hi"));
  EXPECT_EQ(select.Wait(), word_case);
  EXPECT_EQ(word, "hi");
  EXPECT_FALSE(number.has_value());

  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(numbers.Send(3));
  });
  EXPECT_EQ(select.Wait(), number_case);
  EXPECT_EQ(number, 3);
  sender.join();

  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(select.Wait(), done_case);
  // The parked receives were withdrawn: the next sends are buffered, not swallowed.
  ASSERT_TRUE(numbers.TrySend(4));
  EXPECT_EQ(numbers.TryReceive(), 4);
}

// A receiver counts as waiting only while it is parked and has not been given anything: a
// value handed to it, or another case of its Select firing, ends that at once, on the
// sender's thread, before the receiver has run again.
TEST(ChannelSelectTest, ReceiverWaitsOnlyWhileParkedAndGivenNothing) {
  Channel<int> a(4);
  Channel<int> b(4);
  EXPECT_FALSE(a.ReceiverWaiting());
  std::atomic<int> rounds{0};
  // The receiver parks again only when told: a receiver that ran again at once would be
  // waiting anew by the time the checks of the first round look.
  std::atomic<bool> again{false};
  std::jthread receiver([&] {
    Select select;
    std::optional<int> from_a;
    std::optional<int> from_b;
    select.Receive(a, from_a);
    select.Receive(b, from_b);
    for (int i = 0; i < 2; ++i) {
      (void)select.Wait();
      ++rounds;
      while (i == 0 && !again) std::this_thread::sleep_for(100us);
    }
  });
  auto parked = [&](int round) {
    for (int i = 0; i < 5000 && !(rounds == round && a.ReceiverWaiting()); ++i) std::this_thread::sleep_for(100us);
    return rounds == round && a.ReceiverWaiting();
  };
  ASSERT_TRUE(parked(0));
  EXPECT_TRUE(b.ReceiverWaiting());
  ASSERT_TRUE(b.TrySend(1));
  EXPECT_FALSE(a.ReceiverWaiting()) << "the other case fired";
  EXPECT_FALSE(b.ReceiverWaiting());
  again = true;
  ASSERT_TRUE(parked(1));
  ASSERT_TRUE(a.TrySend(2));
  EXPECT_FALSE(a.ReceiverWaiting()) << "given a value";
  receiver.join();
  ASSERT_TRUE(a.TrySend(3));
  EXPECT_FALSE(a.ReceiverWaiting()) << "nobody parked, a value buffered";
}

TEST(ChannelSelectTest, ClosedChannelCaseFiresEmpty) {
  Channel<int> ch(0);
  Select select;
  std::optional<int> out = 99;
  const int recv_case = select.Receive(ch, out);
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.Close();
  });
  EXPECT_EQ(select.Wait(), recv_case);
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(select.Closed(recv_case));
}

TEST(ChannelSelectTest, SendCaseMovesValueOnlyWhenItFires) {
  Channel<std::string> out_ch(1);
  Channel<std::string> in_ch(1);
  ASSERT_TRUE(out_ch.Send("occupying"));
  Select select;
  std::string value = "payload";
  std::optional<std::string> incoming;
  const int send_case = select.Send(out_ch, value);
  const int recv_case = select.Receive(in_ch, incoming);

  ASSERT_TRUE(in_ch.Send("first"));
  EXPECT_EQ(select.Wait(), recv_case);
  EXPECT_EQ(value, "payload");  // the send case did not fire

  std::jthread drainer([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(out_ch.Receive(), "occupying");
  });
  EXPECT_EQ(select.Wait(), send_case);
  EXPECT_FALSE(select.Closed(send_case));
  drainer.join();
  EXPECT_EQ(out_ch.TryReceive(), "payload");

  out_ch.Close();
  value = "late";
  EXPECT_EQ(select.Wait(), send_case);
  EXPECT_TRUE(select.Closed(send_case));
  EXPECT_EQ(value, "late");
}

TEST(ChannelSelectTest, ReadyCasesTakeTurns) {
  Channel<int> a(kUnbounded), b(kUnbounded);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
  }
  Select select;
  std::optional<int> from_a, from_b;
  const int a_case = select.Receive(a, from_a);
  select.Receive(b, from_b);
  int a_count = 0;
  for (int i = 0; i < 100; ++i) a_count += select.Wait() == a_case;
  EXPECT_EQ(a_count, 50);
}

// Two Selects over the same two channels in opposite order, with senders on both: the
// locking order must not deadlock and every value must arrive once.
TEST(ChannelSelectTest, SelectsSharingChannelsDeliverEverything) {
  constexpr int kValues = 20000;
  Channel<int> a(0), b(2);
  std::vector<std::atomic<int>> seen(2 * kValues);
  auto consume = [&](bool a_first) {
    Select select;
    std::optional<int> va, vb;
    if (a_first) {
      select.Receive(a, va);
      select.Receive(b, vb);
    } else {
      select.Receive(b, vb);
      select.Receive(a, va);
    }
    // A closed channel's case keeps firing; the turn-taking still reaches the other one.
    bool a_closed = false, b_closed = false;
    while (!a_closed || !b_closed) {
      const bool from_a = (select.Wait() == 0) == a_first;
      std::optional<int>& v = from_a ? va : vb;
      if (v) {
        seen[*v].fetch_add(1);
      } else {
        (from_a ? a_closed : b_closed) = true;
      }
    }
  };
  std::jthread c1(consume, true), c2(consume, false);
  {
    std::jthread pa([&] {
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(a.Send(i));
    });
    std::jthread pb([&] {
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(b.Send(kValues + i));
    });
  }
  a.Close();
  b.Close();
  c1.join();
  c2.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace rezaza::base
