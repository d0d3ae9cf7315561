#include "base/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace rezaza::base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // glibc capitalises the first word ("No such file"); Go's table does not, except for
  // acronyms ("RPC struct is bad"), which keep their case.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SyscallError(std::string_view what, int errnum) {
  std::string text = fmt::format("{}: {}", what, ErrnoText(errnum));
  Error err = errnum == ENOENT ? Error::OfKind(kNotExistKind, std::move(text)) : Error(std::move(text));
  return err.WithDetail(Errno{errnum});
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return SyscallError(fmt::format("{} {}", op, path), errnum);
}

bool IsNotExist(const Error& err) { return HasKind(err, kNotExistKind); }

}  // namespace rezaza::base
