// The inside of the model cache shared by its handler files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "server/handlers/model_cache_handler.h"

namespace rezaza::server::handlers {

// One running download; its fields are guarded by the handler's mu_ except `cancelled`,
// which the copy reads without it.
struct ModelCacheHandler::Flight {
  std::string version;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::atomic<bool> cancelled{false};
  bool done = false;
  Outcome outcome;
};

// What the hub announced for a file before any redirect.
struct ModelCacheHandler::Probe {
  std::string validator;  // the ETag as sent, for If-Range
  std::string digest;     // lower-case hex of the linked ETag, or ""
  std::int64_t size = -1; // the linked size, -1 when not announced
};

// The ETag without a weak mark and quotes, lower-cased.
std::string modelEtagDigest(std::string_view etag);

}  // namespace rezaza::server::handlers
