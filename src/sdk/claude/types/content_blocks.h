// The content blocks of user and assistant messages: a closed family. Blocks are made by
// UnmarshalContentBlock (or by callers building messages) and are not changed afterwards;
// they are shared as ContentBlockPtr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/claude/types/json_value.h"

namespace rezaza::sdk::claude::types {

struct TextBlock;
struct ThinkingBlock;
struct ToolUseBlock;
struct ToolResultBlock;
struct ServerToolUseBlock;
struct ServerToolResultBlock;
struct UnknownBlock;

class ContentBlock {
 public:
  virtual ~ContentBlock() = default;
  // The block's `type` as it arrived.
  virtual const std::string& GetType() const = 0;

 private:
  // Only the kinds below belong to the family.
  ContentBlock() = default;
  friend struct TextBlock;
  friend struct ThinkingBlock;
  friend struct ToolUseBlock;
  friend struct ToolResultBlock;
  friend struct ServerToolUseBlock;
  friend struct ServerToolResultBlock;
  friend struct UnknownBlock;
};

using ContentBlockPtr = std::shared_ptr<const ContentBlock>;
using ContentBlocks = std::vector<ContentBlockPtr>;

struct TextBlock final : ContentBlock {
  std::string Type;  // `type`
  std::string Text;  // `text`
  const std::string& GetType() const override { return Type; }
};

struct ThinkingBlock final : ContentBlock {
  std::string Type;       // `type`
  std::string Thinking;   // `thinking`
  std::string Signature;  // `signature`
  const std::string& GetType() const override { return Type; }
};

struct ToolUseBlock final : ContentBlock {
  std::string Type;  // `type`
  std::string ID;    // `id`
  std::string Name;  // `name`
  JsonValue Input;   // `input` (an object)
  const std::string& GetType() const override { return Type; }
};

struct ToolResultBlock final : ContentBlock {
  std::string Type;              // `type`
  std::string ToolUseID;         // `tool_use_id`
  JsonValue Content;             // `content`, omitted when absent
  std::optional<bool> IsError;   // `is_error`, omitted when absent
  const std::string& GetType() const override { return Type; }
};

struct ServerToolUseBlock final : ContentBlock {
  std::string Type;  // `type`
  std::string ID;    // `id`
  std::string Name;  // `name`
  JsonValue Input;   // `input` (an object)
  const std::string& GetType() const override { return Type; }
};

struct ServerToolResultBlock final : ContentBlock {
  std::string Type;       // `type`
  std::string ToolUseID;  // `tool_use_id`
  JsonValue Content;      // `content`, omitted when absent
  const std::string& GetType() const override { return Type; }
};

// A block of a type this driver does not know. Raw is the block's JSON text exactly as
// received (an own copy); encoding emits it unchanged, or {"type":...} when Raw is empty.
struct UnknownBlock final : ContentBlock {
  std::string Type;
  std::string Raw;
  const std::string& GetType() const override { return Type; }
};

}  // namespace rezaza::sdk::claude::types
