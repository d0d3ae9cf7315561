// One value bound to a positional `?` parameter of a statement. Every value a caller gives a
// statement goes through an Arg, so no caller-supplied text ever becomes part of SQL.
//
//   pool.Exec("UPDATE projects SET name = ?, is_active = ? WHERE id = ?", name, true, id);
//
// Texts are bound as TEXT, integers (and bool as 1/0) as INTEGER, floating-point numbers as
// REAL, `Blob` as BLOB; nullptr, std::nullopt and an empty std::optional as NULL. An Arg only
// refers to the caller's text or bytes: it must not outlive the call it is passed to.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace rezaza::database::sql {

// Bytes bound (and read) as a BLOB rather than TEXT.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

class Arg {
 public:
  enum class Type { kNull, kInteger, kReal, kText, kBlob };

  Arg(std::nullptr_t) {}                                                   // NOLINT
  Arg(std::nullopt_t) {}                                                   // NOLINT
  Arg(bool b) : type_(Type::kInteger), int_(b ? 1 : 0) {}                  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T i) : type_(Type::kInteger), int_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::floating_point T>
  Arg(T d) : type_(Type::kReal), real_(static_cast<double>(d)) {}          // NOLINT
  Arg(std::string_view s) : type_(Type::kText), text_(s) {}                // NOLINT
  Arg(const std::string& s) : type_(Type::kText), text_(s) {}              // NOLINT
  Arg(const char* s) {                                                     // NOLINT
    if (s != nullptr) {
      type_ = Type::kText;
      text_ = s;
    }
  }
  Arg(Blob b)                                                              // NOLINT
      : type_(Type::kBlob),
        text_(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size()) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg(nullptr)) {}    // NOLINT

  Type type() const { return type_; }
  std::int64_t integer() const { return int_; }
  double real() const { return real_; }
  // The text or the bytes of a kText or kBlob value.
  std::string_view text() const { return text_; }

 private:
  Type type_ = Type::kNull;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
};

}  // namespace rezaza::database::sql
