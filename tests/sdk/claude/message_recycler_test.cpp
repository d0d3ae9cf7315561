#include "sdk/claude/transport/message_recycler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/claude/types/unmarshal.h"
#include "testing/status_matchers.h"

namespace rezaza::sdk::claude::transport {
namespace {

constexpr std::string_view kLine = R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";

// A message together with a view of its first block, which lives exactly as long as the
// message itself (not merely its last outside reference).
struct Watched {
  types::MessagePtr message;
  std::weak_ptr<const types::ContentBlock> block;
};

Watched Parse() {
  auto message = types::UnmarshalMessage(kLine);
  EXPECT_TRUE(message.ok());
  const auto& assistant = dynamic_cast<const types::AssistantMessage&>(**message);
  return {*message, assistant.Content.at(0)};
}

// Drops `message` on another thread, as a consumer does.
void DropElsewhere(types::MessagePtr message) { std::thread([m = std::move(message)]() mutable { m.reset(); }).join(); }

TEST(MessageRecyclerTest, DroppedMessagesWaitForTheOwnerUntilClosed) {
  MessageRecycler recycler;
  Watched first = Parse();
  types::MessagePtr adopted = recycler.Adopt(std::move(first.message), kLine.size());
  EXPECT_EQ(adopted->GetMessageType(), "assistant");
  EXPECT_NE(dynamic_cast<const types::AssistantMessage*>(adopted.get()), nullptr);
  DropElsewhere(std::move(adopted));
  EXPECT_FALSE(first.block.expired());  // handed back, not yet destroyed
  recycler.DestroyReturned();
  EXPECT_TRUE(first.block.expired());

  Watched second = Parse();
  adopted = recycler.Adopt(std::move(second.message), kLine.size());
  DropElsewhere(std::move(adopted));
  recycler.Close();
  EXPECT_TRUE(second.block.expired());  // Close destroys what came back

  Watched third = Parse();
  adopted = recycler.Adopt(std::move(third.message), kLine.size());
  DropElsewhere(std::move(adopted));
  EXPECT_TRUE(third.block.expired());  // after Close, destroyed where dropped
}

TEST(MessageRecyclerTest, NoMoreThanTheLimitWaitsAndFewAreDestroyedPerCall) {
  MessageRecycler recycler;
  std::vector<Watched> watched;
  for (int i = 0; i <= MessageRecycler::kMaxWaiting; ++i) {
    watched.push_back(Parse());
    DropElsewhere(recycler.Adopt(std::move(watched.back().message), kLine.size()));
  }
  for (int i = 0; i < MessageRecycler::kMaxWaiting; ++i) EXPECT_FALSE(watched[i].block.expired()) << i;
  EXPECT_TRUE(watched.back().block.expired());  // one past the limit: destroyed at once
  // A few per call, so that freeing keeps pace with making.
  recycler.DestroyReturned();
  int destroyed = 0;
  for (int i = 0; i < MessageRecycler::kMaxWaiting; ++i) destroyed += watched[i].block.expired() ? 1 : 0;
  EXPECT_EQ(destroyed, MessageRecycler::kDestroyedPerCall);
  for (int i = 1; i < MessageRecycler::kMaxWaiting / MessageRecycler::kDestroyedPerCall; ++i) recycler.DestroyReturned();
  for (const Watched& w : watched) EXPECT_TRUE(w.block.expired());
}

TEST(MessageRecyclerTest, LargeLinesAndMessagesOutlivingTheRecyclerAreFreedWhereDropped) {
  auto recycler = std::make_unique<MessageRecycler>();
  Watched large = Parse();
  const types::Message* raw = large.message.get();
  types::MessagePtr kept = recycler->Adopt(std::move(large.message), MessageRecycler::kMaxLineBytes + 1);
  EXPECT_EQ(kept.get(), raw);
  DropElsewhere(std::move(kept));
  EXPECT_TRUE(large.block.expired());

  Watched last = Parse();
  kept = recycler->Adopt(std::move(last.message), kLine.size());
  recycler.reset();
  EXPECT_FALSE(last.block.expired());
  DropElsewhere(std::move(kept));
  EXPECT_TRUE(last.block.expired());
}

}  // namespace
}  // namespace rezaza::sdk::claude::transport
