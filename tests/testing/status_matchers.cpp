#include "testing/status_matchers.h"

namespace rezaza::base {

void PrintTo(const Error& err, std::ostream* os) {
  *os << "Error{" << err.message();
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->kind().empty()) *os << " [kind " << e->kind() << "]";
  }
  *os << "}";
}

}  // namespace rezaza::base
