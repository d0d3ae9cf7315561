// The plain line logger of the process, as far as the store needs one: a replaceable sink
// that defaults to standard error.
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "secretstore/secret_store.h"

namespace rezaza::secretstore {
namespace {

std::mutex& PlainLoggerMu() {
  static auto* const mu = new std::mutex;
  return *mu;
}

std::shared_ptr<const LogFunc>& PlainLoggerSlot() {
  static auto* const slot = new std::shared_ptr<const LogFunc>;
  return *slot;
}

}  // namespace

void SetPlainLogger(LogFunc logger) {
  std::shared_ptr<const LogFunc> next;
  if (logger) next = std::make_shared<const LogFunc>(std::move(logger));
  std::lock_guard lock(PlainLoggerMu());
  PlainLoggerSlot() = std::move(next);
}

void LogPlain(std::string_view line) {
  std::shared_ptr<const LogFunc> logger;
  {
    std::lock_guard lock(PlainLoggerMu());
    logger = PlainLoggerSlot();
  }
  if (logger) {
    (*logger)(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace rezaza::secretstore
