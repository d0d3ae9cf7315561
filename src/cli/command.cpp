#include "cli/command.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "base/go_format.h"

namespace rezaza::cli {
namespace {

const Flag kHelpFlag{.name = "help", .shorthand = 'h', .kind = FlagKind::kBool, .default_value = "false",
                     .help = "help for this command"};

std::string defaultOf(const Flag& f) {
  if (!f.default_value.empty()) return f.default_value;
  return f.kind == FlagKind::kBool ? "false" : f.kind == FlagKind::kInt ? "0" : "";
}

bool isBool(const Flag* f) { return f != nullptr && f->kind == FlagKind::kBool; }

// The words that are neither flags nor flag values, in order (the search's candidates).
std::vector<std::string> candidates(const Command& cmd, std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      // A name that is no flag at all counts as taking a value.
      if (a.find('=') == std::string::npos && !isBool(cmd.FindFlag(a.substr(2)))) ++i;
    } else if (a.size() == 2 && a[0] == '-') {
      if (!isBool(cmd.FindShorthand(a[1]))) ++i;
    } else if (!a.starts_with("-")) {
      out.push_back(a);
    }
  }
  return out;
}

// `args` without the first occurrence of `word` that is a candidate (not a flag value).
std::vector<std::string> withoutWord(const Command& cmd, std::span<const std::string> args, const std::string& word) {
  std::vector<std::string> out(args.begin(), args.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string& a = out[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      if (a.find('=') == std::string::npos && !isBool(cmd.FindFlag(a.substr(2)))) ++i;
    } else if (a.size() == 2 && a[0] == '-') {
      if (!isBool(cmd.FindShorthand(a[1]))) ++i;
    } else if (a == word) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return out;
}

base::Status setValue(Invocation& inv, const Flag& f, std::string_view shown, std::string value) {
  if (f.kind == FlagKind::kBool) {
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
      value = "true";
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      value = "false";
    } else {
      return base::Errorf("invalid argument {} for \"{}\" flag: strconv.ParseBool: parsing {}: invalid syntax",
                          base::Quote(value), shown, base::Quote(value));
    }
  } else if (f.kind == FlagKind::kInt) {
    long long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) {
      // A number too large for 64 bits is named as such, not as a typing error.
      const bool too_large = ec == std::errc::result_out_of_range && end == value.data() + value.size();
      return base::Errorf("invalid argument {} for \"{}\" flag: strconv.ParseInt: parsing {}: {}", base::Quote(value),
                          shown, base::Quote(value), too_large ? "value out of range" : "invalid syntax");
    }
  }
  inv.values[f.name] = std::move(value);
  return base::OkStatus();
}

// Parses the found command's flags out of `args`; the rest are its positional words.
base::Status parseFlags(const Command& cmd, const std::vector<std::string>& args, Invocation& inv) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      inv.args.insert(inv.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--") && a.size() > 2) {
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const Flag* f = cmd.FindFlag(name);
      if (f == nullptr) return base::Errorf("unknown flag: --{}", name);
      const std::string shown = "--" + name;
      if (eq != std::string::npos) {
        RZ_TRY(setValue(inv, *f, shown, a.substr(eq + 1)));
      } else if (f->kind == FlagKind::kBool) {
        RZ_TRY(setValue(inv, *f, shown, "true"));
      } else if (i + 1 < args.size()) {
        RZ_TRY(setValue(inv, *f, shown, args[++i]));
      } else {
        return base::Errorf("flag needs an argument: {}", shown);
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a != "--") {
      // Shorthands, possibly grouped ("-vy"); a value flag takes the rest of the word or the
      // next word.
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (a[j] == '=') break;
        const Flag* f = cmd.FindShorthand(a[j]);
        if (f == nullptr) return base::Errorf("unknown shorthand flag: '{}' in {}", a[j], a);
        const std::string shown = std::string("-") + a[j];
        if (f->kind == FlagKind::kBool) {
          if (j + 1 < a.size() && a[j + 1] == '=') {
            RZ_TRY(setValue(inv, *f, shown, a.substr(j + 2)));
            break;
          }
          RZ_TRY(setValue(inv, *f, shown, "true"));
          continue;
        }
        if (j + 1 < a.size()) {
          RZ_TRY(setValue(inv, *f, shown, a.substr(a[j + 1] == '=' ? j + 2 : j + 1)));
        } else if (i + 1 < args.size()) {
          RZ_TRY(setValue(inv, *f, shown, args[++i]));
        } else {
          return base::Errorf("flag needs an argument: '{}' in {}", a[j], a);
        }
        break;
      }
      continue;
    }
    inv.args.push_back(a);
  }
  return base::OkStatus();
}

void appendFlags(std::string& out, const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, const Flag*>> rows;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand != '\0' ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                            : fmt::format("      --{}", f->name);
    if (f->kind == FlagKind::kText) left += " string";
    if (f->kind == FlagKind::kInt) left += " int";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), f);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second->name < b.second->name; });
  for (const auto& [left, f] : rows) {
    std::string help = f->help;
    if (f->kind == FlagKind::kText && !f->default_value.empty()) help += fmt::format(" (default \"{}\")", f->default_value);
    if (f->kind == FlagKind::kInt && !f->default_value.empty() && f->default_value != "0") {
      help += fmt::format(" (default {})", f->default_value);
    }
    out += fmt::format("{:<{}}   {}\n", left, width, help);
  }
}

}  // namespace

bool Invocation::Bool(std::string_view name) const {
  auto it = values.find(name);
  return it != values.end() && it->second == "true";
}

const std::string& Invocation::Text(std::string_view name) const {
  static const std::string kEmpty;
  auto it = values.find(name);
  return it != values.end() ? it->second : kEmpty;
}

long long Invocation::Int(std::string_view name) const {
  const std::string& text = Text(name);
  long long n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

std::string_view Command::Name() const {
  std::string_view u = use;
  return u.substr(0, u.find(' '));
}

std::string Command::Path() const {
  return parent_ != nullptr ? parent_->Path() + " " + std::string(Name()) : std::string(Name());
}

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Flag& f : c->persistent_flags) out.push_back(&f);
  }
  return out;
}

const Flag* Command::FindFlag(std::string_view name) const {
  for (const Flag& f : flags) if (f.name == name) return &f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const Flag& f : c->persistent_flags) if (f.name == name) return &f;
  }
  return name == kHelpFlag.name ? &kHelpFlag : nullptr;
}

const Flag* Command::FindShorthand(char shorthand) const {
  if (shorthand == '\0') return nullptr;
  for (const Flag& f : flags) if (f.shorthand == shorthand) return &f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const Flag& f : c->persistent_flags) if (f.shorthand == shorthand) return &f;
  }
  return shorthand == kHelpFlag.shorthand ? &kHelpFlag : nullptr;
}

std::string Command::UsageText() const {
  std::string out = "Usage:\n";
  if (action) out += fmt::format("  {}{} [flags]\n", parent_ != nullptr ? parent_->Path() + " " : "", use);
  if (!children_.empty()) out += fmt::format("  {} [command]\n", Path());
  if (!example.empty()) out += fmt::format("\nExamples:\n{}\n", example);
  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    std::size_t width = 0;
    for (const auto& c : children_) {
      sorted.push_back(c.get());
      width = std::max(width, c->Name().size());
    }
    std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out += "\nAvailable Commands:\n";
    for (const Command* c : sorted) out += fmt::format("  {:<{}} {}\n", c->Name(), width + 1, c->short_help);
  }
  std::vector<const Flag*> own;
  for (const Flag& f : flags) own.push_back(&f);
  for (const Flag& f : persistent_flags) own.push_back(&f);
  Flag help = kHelpFlag;
  help.help = fmt::format("help for {}", Name());
  own.push_back(&help);
  out += "\nFlags:\n";
  appendFlags(out, own);
  if (const auto inherited = inheritedFlags(); !inherited.empty()) {
    out += "\nGlobal Flags:\n";
    appendFlags(out, inherited);
  }
  if (!children_.empty()) out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", Path());
  return out;
}

std::string Command::HelpText() const {
  const std::string& text = long_help.empty() ? short_help : long_help;
  std::string out = text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n\n" + UsageText();
}

base::Result<Found> Find(const Command& root, std::span<const std::string> args) {
  const Command* cmd = &root;
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    const std::vector<std::string> words = candidates(*cmd, rest);
    if (words.empty()) break;
    const Command* next = nullptr;
    for (const auto& c : cmd->children()) {
      if (c->Name() == words.front()) next = c.get();
    }
    if (next == nullptr) break;
    rest = withoutWord(*cmd, rest, words.front());
    cmd = next;
  }
  if (cmd->parent() == nullptr && cmd->min_args < 0 && !cmd->children().empty()) {
    const std::vector<std::string> words = candidates(*cmd, rest);
    if (!words.empty()) return base::Errorf("unknown command {} for {}", base::Quote(words.front()), base::Quote(cmd->Path()));
  }
  return Found{cmd, std::move(rest)};
}

bool HasSubcommand(const Command& root, std::span<const std::string> args) {
  if (args.empty()) return false;
  auto found = Find(root, args);
  return found.ok() && found->command != &root;
}

base::Status Execute(const Command& root, std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  auto found = Find(root, args);
  const Command* cmd = found.ok() ? found->command : &root;
  auto fail = [&](const base::Error& e) -> base::Status {
    fmt::print(err, "Error: {}\n{}", e.message(), cmd->UsageText());
    std::fflush(err);
    return e;
  };
  if (!found.ok()) return fail(found.error());

  Invocation inv{.command = cmd};
  for (const Command* c = cmd; c != nullptr; c = c->parent()) {
    for (const Flag& f : c->persistent_flags) inv.values.emplace(f.name, defaultOf(f));
  }
  for (const Flag& f : cmd->flags) inv.values.emplace(f.name, defaultOf(f));
  if (base::Status st = parseFlags(*cmd, found->args, inv); !st.ok()) return fail(st.error());
  if (inv.Bool("help") || !cmd->action) {
    fmt::print(out, "{}", cmd->HelpText());
    std::fflush(out);
    return base::OkStatus();
  }
  if (cmd->min_args >= 0 && static_cast<int>(inv.args.size()) < cmd->min_args) {
    return fail(base::Errorf("requires at least {} arg(s), only received {}", cmd->min_args, inv.args.size()));
  }
  if (base::Status st = cmd->action(inv); !st.ok()) return fail(st.error());
  return base::OkStatus();
}

}  // namespace rezaza::cli
