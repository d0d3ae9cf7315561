/*
 * Builds cause chains by wrapping one error in another, and searches them from the outermost error
 * inwards, so the outermost match wins.
 */
#include "base/error.h"

namespace rezaza::base {

Error Wrap(Error err, std::string_view context) {
  Error wrapped;
  wrapped.message_.reserve(context.size() + 2 + err.message().size());
  wrapped.message_.append(context).append(": ").append(err.message());
  // Moving `err` has to come last, because the lines above still read its message.
  wrapped.cause_ = std::make_shared<const Error>(std::move(err));
  return wrapped;
}

const Error* FindKind(const Error& err, std::string_view kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

bool HasKind(const Error& err, std::string_view kind) { return FindKind(err, kind) != nullptr; }

}  // namespace rezaza::base
