// The streaming step run on the handing-over thread or by the streaming task: order kept
// across the two roads, the stream's end seen by a waiting streaming task, values queued
// before the relay handled first, and a relay of an earlier channel left alone.
#include "engine/response_relay.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/agent_session.h"

// A named namespace: the folder's tests build as one unit.
namespace rezaza::server::agents::response_relay_test {

namespace types = sdk::claude::types;
using namespace std::chrono_literals;

types::MessagePtr numbered(int n) {
  auto m = std::make_shared<types::AssistantMessage>();
  m->Type = "assistant";
  m->Model = std::to_string(n);
  return m;
}

types::MessagePtr result() {
  auto m = std::make_shared<types::ResultMessage>();
  m->Type = "result";
  return m;
}

// A step that records what it handles and on which thread, and ends the stream at a result.
struct Recorder {
  std::mutex mu;
  std::vector<types::MessagePtr> seen;
  std::vector<std::thread::id> threads;
  std::atomic<int> calls{0};
  std::chrono::microseconds pause_every_seventh{0};

  ResponseRelay::Step Step() {
    return [this](std::span<const types::MessagePtr> batch) {
      ResponseRelay::Stepped out;
      const int call = ++calls;
      for (const types::MessagePtr& m : batch) {
        ++out.taken;
        if (!m) continue;
        {
          std::lock_guard lock(mu);
          seen.push_back(m);
          threads.push_back(std::this_thread::get_id());
        }
        if (m->GetMessageType() == "result") {
          out.ended = true;
          break;
        }
      }
      // A slow step now and then makes the hand-overs meanwhile take the channel.
      if (call % 7 == 0) std::this_thread::sleep_for(pause_every_seventh);
      return out;
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Hands `batch` over as the session reader does: here when the relay takes it, else
// through the channel.
void handOver(ResponseRelay& relay, std::span<const types::MessagePtr> batch) {
  if (relay.RunHere(batch) == batch.size()) return;
  for (const types::MessagePtr& m : batch) {
    relay.Sending();
    ASSERT_TRUE(relay.channel()->Send(m));
  }
}

// Batches of one to eight messages, some paced: small ones run here while the streaming
// task is idle, larger ones wake it, and a small one behind them waits its turn.
TEST(ResponseRelayTest, HandOversRunHereAndThroughTheChannelKeepTheirOrder) {
  constexpr int kBatches = 1500;
  Recorder recorder;
  recorder.pause_every_seventh = 200us;
  auto channel = std::make_shared<ResponseRelay::Channel>(kResponseQueueCapacity);
  ResponseRelay relay(channel, recorder.Step());
  std::thread streaming([&] { relay.Serve(64); });

  std::vector<types::MessagePtr> sent;
  for (int b = 0; b < kBatches; ++b) {
    const std::size_t from = sent.size();
    const int size = 1 + (b * 5) % 8;
    for (int i = 0; i < size; ++i) sent.push_back(numbered(static_cast<int>(sent.size())));
    handOver(relay, std::span(sent).subspan(from));
    if (b % 3 == 0) std::this_thread::sleep_for(20us);
  }
  sent.push_back(result());
  handOver(relay, std::span(sent).last(1));
  streaming.join();

  EXPECT_TRUE(relay.ended());
  ASSERT_EQ(recorder.seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(recorder.seen[i], sent[i]) << "at " << i;
  int here = 0;
  for (const std::thread::id& t : recorder.threads) here += t == std::this_thread::get_id() ? 1 : 0;
  EXPECT_GT(here, 0) << "no step ran on the handing-over thread";
  EXPECT_LT(here, static_cast<int>(sent.size())) << "no message went through the channel";
}

// The stream's end, run here or reached through the channel, or the channel's close: the
// waiting streaming task returns, and nothing more runs on the handing-over thread.
TEST(ResponseRelayTest, StreamingTaskReturnsAtTheEndAndNothingRunsAfter) {
  enum class End { kResultHere, kResultThroughChannel, kClosed };
  for (const End end : {End::kResultHere, End::kResultThroughChannel, End::kClosed}) {
    Recorder recorder;
    auto channel = std::make_shared<ResponseRelay::Channel>(kResponseQueueCapacity);
    ResponseRelay relay(channel, recorder.Step());
    std::atomic<bool> served{false};
    std::thread streaming([&] {
      relay.Serve(64);
      served = true;
    });
    const types::MessagePtr first[] = {numbered(1)};
    ASSERT_EQ(relay.RunHere(first), 1u);
    switch (end) {
      case End::kResultHere: {
        const types::MessagePtr last[] = {result(), numbered(2)};
        EXPECT_EQ(relay.RunHere(last), 1u);  // what comes after the end is not the step's
        break;
      }
      case End::kResultThroughChannel:
        relay.Sending();
        ASSERT_TRUE(channel->Send(result()));
        break;
      case End::kClosed:
        channel->Close();
        break;
    }
    ASSERT_TRUE(waitUntil([&] { return served.load(); })) << static_cast<int>(end);
    streaming.join();
    EXPECT_EQ(relay.ended(), end != End::kClosed);
    const types::MessagePtr later[] = {numbered(3)};
    EXPECT_EQ(relay.RunHere(later), 0u);
    EXPECT_EQ(recorder.size(), end == End::kClosed ? 1u : 2u);
  }
}

TEST(ResponseRelayTest, ValuesQueuedBeforeTheRelayGoFirstAndAnEarlierChannelsRelayIsLeftAlone) {
  Session record;
  record.ID = "relay-session";
  AgentSession session(record);
  const ResponseChan channel = session.response_chan;
  const types::MessagePtr queued[] = {numbered(1), numbered(2)};
  for (const auto& m : queued) ASSERT_TRUE(channel->TrySend(m));

  Recorder recorder;
  std::shared_ptr<ResponseRelay> relay = OfferRelay(session, channel, recorder.Step());
  ASSERT_EQ(session.response_relay, relay);
  const types::MessagePtr third[] = {numbered(3)};
  // Not yet: the two queued ones have not been handled.
  EXPECT_EQ(HandOverHere(session, base::Background(), third), 0u);

  std::thread streaming([&] { relay->Serve(64); });
  ASSERT_TRUE(waitUntil([&] { return recorder.size() == 2; }));
  // Idle now. A run whose context has ended is not run here.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(HandOverHere(session, ended, third), 0u);
  ASSERT_TRUE(waitUntil([&] { return HandOverHere(session, base::Background(), third) == 1; }));
  EXPECT_EQ(recorder.seen, (std::vector<types::MessagePtr>{queued[0], queued[1], third[0]}));

  // The next prompt's channel: the earlier relay no longer runs the session's messages.
  {
    std::unique_lock lock(session.resp_mu);
    session.response_chan = std::make_shared<ResponseRelay::Channel>(kResponseQueueCapacity);
  }
  EXPECT_EQ(HandOverHere(session, base::Background(), third), 0u);
  EXPECT_EQ(recorder.size(), 3u);

  channel->Close();
  streaming.join();
  WithdrawRelay(session, relay);
  EXPECT_EQ(session.response_relay, nullptr);
}

}  // namespace rezaza::server::agents::response_relay_test
