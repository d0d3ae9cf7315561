/*
 * Builds the list of what a folder's agent configuration sets up, for a person to review, and the
 * fingerprint that shows whether any of it changed. Scan resolves the path and runs one
 * FolderScanner, which goes through the configuration files in order. A file that can be read
 * gives two things: entries in inv_, and the values that count, collected in a JSON object for
 * hashing. The texts listed in inv_ are then handed to scanScripts, so listing must be finished
 * before scripts are looked up. The last hash covers the configuration and the script table
 * together.
 */
#include "workspacetrust/scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/try.h"
#include "workspacetrust/config_json.h"
#include "workspacetrust/script_scan.h"

namespace rezaza::workspacetrust {
namespace {

using base::json::Value;
using internal::compactText;
using internal::isEmptyValue;

// Top-level keys of a settings file that can run code or widen what an agent may do, in
// the order they are read. "permissions" follows with its own keys.
constexpr std::string_view kTrackedSettingsKeys[] = {
    "hooks",          "env",           "apiKeyHelper",        "statusLine",
    "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper", "enableAllProjectMcpServers",
    "enabledMcpjsonServers", "mcpServers", "enabledPlugins",   "extraKnownMarketplaces"};
constexpr std::string_view kOwnServerKeys[] = {"args", "type", "command", "description"};
constexpr std::string_view kUnparsableKey = "(unparsable file)";
constexpr std::string_view kUnparsableText = "the file is not valid JSON; Rezaza cannot show what it contains";
constexpr std::string_view kOverLimitKey = "(too many script files)";
constexpr std::size_t kNonceBytes = 16;

// A missing file, one the process may not read, and a folder in a file's place are simply
// not there for the scan. ENOTDIR (a file where .claude should be a folder) is a missing
// file too.
bool skippableReadError(const base::Error& err) {
  if (base::IsNotExist(err)) return true;
  const auto* e = base::FindDetail<base::Errno>(err);
  if (e != nullptr && (e->value == EACCES || e->value == EPERM || e->value == EISDIR || e->value == ENOTDIR)) {
    return true;
  }
  // Catches an error that says so in its text but carries none of the errno values above.
  return err.message().find("is a directory") != std::string::npos;
}

}  // namespace

namespace internal {

// A FIFO would block the scan and a link to a device or a huge file would fill memory.
base::Result<std::string> readConfigFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link is judged by its target: one to a regular file is read, one to a
  // device is refused below.
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  // EISDIR makes skippableReadError pass over a folder, as if the file were missing.
  if (S_ISDIR(st.st_mode)) return base::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", path);
  // The limit itself still passes: 4194304 bytes are read, 4194305 are refused. Checking the size
  // before the read keeps a huge file out of memory.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxConfigFileBytes) {
    return base::Errorf("read {}: larger than {} bytes", path, kMaxConfigFileBytes);
  }
  return base::ReadFile(path);
}

// Adds one entry per name in kConfigFiles whatever happens, so the result lines up by index with
// Inventory::FileDigests. Unlike Run, it turns any read error into an empty entry instead of
// failing.
std::vector<std::string> configFileDigests(std::string_view folder) {
  std::vector<std::string> out;
  for (std::string_view rel : kConfigFiles) {
    auto bytes = readConfigFile(base::JoinPath(folder, rel));
    out.push_back(bytes.ok() ? base::Sha256Hex(*bytes) : std::string());
  }
  return out;
}

}  // namespace internal

namespace {

// Gives null for a value that is not an object, so callers need no type check first. The pointer
// leads into `object` and holds only while that lives unchanged.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one that is not text both come back as empty text; callers cannot tell them
// apart.
std::string textMember(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Each element as itself when it is text, else as its compact JSON; nothing unless an array.
std::vector<std::string> stringList(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& item : *v) out.push_back(item.is_string() ? item.get<std::string>() : compactText(item));
  return out;
}

// Every text inside a value that is an object or an array, depth first.
void collectStrings(const Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_object() || v.is_array()) {
    for (const Value& item : v) collectStrings(item, out);
  }
}

// Sorting makes the order of the listing independent of the order in which the object yields its
// members.
std::vector<std::string> sortedKeys(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Good for one scan: call Run once, then Take if it succeeded. Run appends to inv_ and clears
// nothing, so a second call would list everything twice.
class FolderScanner {
 public:
  FolderScanner(std::string root, const std::vector<std::string>& own_binaries) : own_(own_binaries) {
    inv_.Path = std::move(root);
    // Set before anything is read, so a folder without configuration also comes back as scanned,
    // with an empty Fingerprint.
    inv_.Scanned = true;
  }

  base::Status Run() {
    Value config = Value::object();
    for (std::string_view rel : kConfigFiles) {
      auto bytes = internal::readConfigFile(base::JoinPath(inv_.Path, rel));
      if (!bytes.ok()) {
        if (!skippableReadError(bytes.error())) return bytes.error();
        // The empty entry keeps the digests in step with kConfigFiles: with only .mcp.json present
        // the list is two empty texts, then its digest.
        inv_.FileDigests.emplace_back();
        continue;
      }
      // Taken from the raw bytes and kept even if the file contributes nothing below. A change of
      // spacing alters this digest but not the fingerprint, which is built from the decoded
      // values.
      inv_.FileDigests.push_back(base::Sha256Hex(*bytes));
      const std::string file(rel);
      Value contribution = readFile(file, *bytes);
      if (contribution.empty()) continue;
      config[file] = std::move(contribution);
      inv_.Files.push_back(file);
    }
    // Stops before the script scan, so scripts in .claude/hooks are not looked at and both
    // fingerprints stay unset.
    if (config.empty()) return base::OkStatus();

    // Covers the configuration alone, as bare hex digits without the prefix. It must be computed
    // here, because `config` is moved into `input` further down.
    inv_.LegacyFingerprint = base::Sha256Hex(RZ_TRY(internal::encodeSorted(config)));
    internal::ScriptScan scripts = internal::scanScripts(inv_.Path, scriptTexts());
    Value table = Value::object();
    // The digest may also be the word "missing" or "unreadable". Both enter the fingerprint, so it
    // changes when a missing script is later created.
    for (const auto& [path, digest] : scripts.table) {
      inv_.Scripts.push_back({.Path = path, .SHA256 = digest});
      table[path] = digest;
    }
    inv_.Watch = std::move(scripts.watch);
    Value input = Value::object();
    input["config"] = std::move(config);
    input["scripts"] = std::move(table);
    if (scripts.over_limit) {
      // A fresh nonce in every scan: the fingerprint never repeats, so no approval holds.
      input["over_cap"] = RZ_TRY(base::RandomHex(kNonceBytes));
      inv_.ScriptsOverLimit = true;
      // Added after scriptTexts has run, so the words of this notice are not taken for file names.
      // With the present limits it speaks of 256 files or 16 MiB.
      inv_.Other.push_back({.File = std::string(kHooksDir), .Key = std::string(kOverLimitKey),
                            .Value = fmt::format("the config refers to more than {} files or {} MiB; Rezaza cannot "
                                                 "fingerprint them, so the folder cannot stay trusted",
                                                 kMaxScriptFiles, kMaxScriptBytes / (1024 * 1024))});
    }
    inv_.Fingerprint = std::string(kFingerprintPrefix) + base::Sha256Hex(RZ_TRY(internal::encodeSorted(input)));
    return base::OkStatus();
  }

  // Moves the inventory out, so it can be taken once.
  Inventory Take() { return std::move(inv_); }

 private:
  // What one file adds to the fingerprint input; an empty object when nothing.
  Value readFile(const std::string& rel, const std::string& bytes) {
    internal::DecodedFile decoded = internal::decodeConfigFile(bytes);
    if (decoded.shape == internal::FileShape::kBlank) return Value::object();
    // Nothing in such a file can be listed, so a fixed notice stands in for it and the hash of its
    // bytes goes into the fingerprint; any edit then still shows.
    if (decoded.shape == internal::FileShape::kUnparsable) {
      inv_.Other.push_back({.File = rel, .Key = std::string(kUnparsableKey), .Value = std::string(kUnparsableText)});
      Value out = Value::object();
      out["_raw_sha256"] = base::Sha256Hex(bytes);
      return out;
    }
    // In .mcp.json only "mcpServers" counts; a "hooks" key there has no effect on the result. Both
    // settings files are treated alike.
    return rel == kMcpFile ? mcpContribution(rel, decoded.object) : settingsContribution(rel, decoded.object);
  }

  Value settingsContribution(const std::string& rel, const Value& file) {
    Value out = Value::object();
    for (std::string_view key : kTrackedSettingsKeys) {
      const Value* v = member(file, key);
      // A value that isEmptyValue accepts counts as absent, so adding one to the file leaves the
      // fingerprint as it was.
      if (v == nullptr || isEmptyValue(*v)) continue;
      // The whole value is kept, not just the listed parts: a changed timeout on a hook with a
      // command alters the fingerprint although no listed field shows it.
      out[std::string(key)] = *v;
      if (key == "hooks") {
        listHooks(rel, *v);
      } else if (key == "mcpServers") {
        // The own tool server is left out in mcpContribution only; in a settings file an entry of
        // that name is listed like the others.
        listServers(rel, *v);
      } else if (key == "env") {
        listEnv(rel, *v);
      } else {
        addSetting(rel, std::string(key), *v);
      }
    }
    const Value* perms = member(file, "permissions");
    if (perms == nullptr || !perms->is_object()) return out;
    Value sub = Value::object();
    if (const Value* allow = member(*perms, "allow"); allow != nullptr && !isEmptyValue(*allow)) {
      std::vector<std::string> rules = stringList(allow);
      // unique drops only neighbouring duplicates, so the sort must come first. The rules b, a, b
      // become a, b, and reordering or repeating rules in the file does not change the
      // fingerprint.
      std::sort(rules.begin(), rules.end());
      rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
      if (!rules.empty()) {
        Value list = Value::array();
        for (const std::string& rule : rules) {
          list.push_back(rule);
          inv_.Allow.push_back({.File = rel, .Rule = rule});
        }
        sub["allow"] = std::move(list);
      }
    }
    for (std::string_view key : {std::string_view("defaultMode"), std::string_view("additionalDirectories")}) {
      const Value* v = member(*perms, key);
      if (v == nullptr || isEmptyValue(*v)) continue;
      // Writing out "default" counts the same as leaving the mode unset.
      if (key == "defaultMode" && v->is_string() && v->get_ref<const std::string&>() == "default") continue;
      sub[std::string(key)] = *v;
      addSetting(rel, fmt::format("permissions.{}", key), *v);
    }
    // An empty object here would make the file count as configuration, and the folder would get a
    // fingerprint for nothing.
    if (!sub.empty()) out["permissions"] = std::move(sub);
    return out;
  }

  void addSetting(const std::string& rel, std::string key, const Value& v) {
    inv_.Other.push_back({.File = rel, .Key = std::move(key), .Value = compactText(v)});
    // In the compact text of an object every word is cut at its first ":", which leaves
    // only the member names ({"command":"./status.sh"} gives "command"): the texts inside
    // such a value are looked at one by one as well, so the scripts they name are hashed.
    if (v.is_object() || v.is_array()) collectStrings(v, nested_texts_);
  }

  Value mcpContribution(const std::string& rel, const Value& file) {
    const Value* servers = member(file, "mcpServers");
    if (servers == nullptr || !servers->is_object()) return Value::object();
    Value kept = Value::object();
    for (const auto& [name, entry] : servers->items()) {
      // Both the name and the shape must match. A skipped entry is missing from the list and the
      // hash, so registering the own server does not change the fingerprint; the same name with
      // another command is kept.
      if (name == kOwnToolServer && isOwnServer(entry)) continue;
      kept[name] = entry;
    }
    if (kept.empty()) return Value::object();
    // Must come before the move of `kept` below, which empties it.
    listServers(rel, kept);
    Value out = Value::object();
    out["mcpServers"] = std::move(kept);
    return out;
  }

  // The program's own tool server as the program registers it: nothing but these keys, a
  // stdio server started as one of the own executables with the single argument
  // "mcp-server". Anything more (an environment, other arguments) is ordinary configuration.
  bool isOwnServer(const Value& entry) const {
    if (!entry.is_object()) return false;
    for (const auto& [key, value] : entry.items()) {
      if (std::find(std::begin(kOwnServerKeys), std::end(kOwnServerKeys), key) == std::end(kOwnServerKeys)) return false;
    }
    // "type" may be left out; if present it must be the text "stdio".
    if (const Value* type = member(entry, "type"); type != nullptr && !(type->is_string() && type->get<std::string>() == "stdio")) {
      return false;
    }
    const Value* args = member(entry, "args");
    // The size is tested before the first element is read, since indexing an empty array is
    // undefined.
    if (args == nullptr || !args->is_array() || args->size() != 1 || !(*args)[0].is_string() ||
        (*args)[0].get<std::string>() != "mcp-server") {
      return false;
    }
    const std::string command = textMember(entry, "command");
    if (command.empty()) return false;
    // Compared as plain text, without resolving paths: "/usr/local/bin/../bin/rezaza" does not
    // match "/usr/local/bin/rezaza".
    return std::any_of(own_.begin(), own_.end(), [&](const std::string& own) { return !own.empty() && own == command; });
  }

  void listServers(const std::string& rel, const Value& servers) {
    if (!servers.is_object()) return;
    for (const std::string& name : sortedKeys(servers)) {
      const Value& entry = servers.at(name);
      MCPServer s{.File = rel, .Name = name};
      // An entry of another type is still listed by its name, with the other fields empty.
      if (entry.is_object()) {
        s.Type = textMember(entry, "type");
        s.Command = textMember(entry, "command");
        s.URL = textMember(entry, "url");
        s.Args = stringList(member(entry, "args"));
      }
      inv_.MCPServers.push_back(std::move(s));
    }
  }

  void listEnv(const std::string& rel, const Value& env) {
    if (!env.is_object()) {
      inv_.Other.push_back({.File = rel, .Key = "env", .Value = compactText(env)});
      return;
    }
    for (const std::string& name : sortedKeys(env)) {
      const Value& v = env.at(name);
      inv_.Env.push_back({.File = rel, .Name = name, .Value = v.is_string() ? v.get<std::string>() : compactText(v)});
    }
  }

  // Walks event, group and hook.
  // {"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./a.sh"}]}]} gives one
  // entry with event PreToolUse, matcher Bash and command ./a.sh. Where a level has an unexpected
  // type, its compact JSON is listed as the command, so the reviewer sees it and its words are
  // searched for scripts.
  void listHooks(const std::string& rel, const Value& hooks) {
    if (!hooks.is_object()) {
      inv_.Hooks.push_back({.File = rel, .Event = "(unrecognised)", .Command = compactText(hooks)});
      return;
    }
    for (const std::string& event : sortedKeys(hooks)) {
      const Value& groups = hooks.at(event);
      if (!groups.is_array()) {
        inv_.Hooks.push_back({.File = rel, .Event = event, .Command = compactText(groups)});
        continue;
      }
      for (const Value& group : groups) {
        if (!group.is_object()) {
          inv_.Hooks.push_back({.File = rel, .Event = event, .Command = compactText(group)});
          continue;
        }
        const std::string matcher = textMember(group, "matcher");
        const Value* inner = member(group, "hooks");
        if (inner == nullptr || !inner->is_array()) {
          inv_.Hooks.push_back({.File = rel, .Event = event, .Matcher = matcher, .Command = compactText(group)});
          continue;
        }
        for (const Value& hook : *inner) {
          Hook h{.File = rel, .Event = event, .Matcher = matcher};
          if (hook.is_object()) {
            h.Type = textMember(hook, "type");
            h.Command = textMember(hook, "command");
            // Without a command text the whole hook is shown instead.
            if (h.Command.empty()) h.Command = compactText(hook);
          } else {
            h.Command = compactText(hook);
          }
          inv_.Hooks.push_back(std::move(h));
        }
      }
    }
  }

  // The texts whose words may name scripts, in the order they are looked at.
  std::vector<std::string> scriptTexts() const {
    // The order matters once a limit is near: earlier texts use up the room in the script table
    // and the byte budget first.
    std::vector<std::string> texts;
    for (const Hook& h : inv_.Hooks) texts.push_back(h.Command);
    for (const MCPServer& s : inv_.MCPServers) {
      texts.push_back(s.Command);
      texts.insert(texts.end(), s.Args.begin(), s.Args.end());
    }
    for (const EnvVar& e : inv_.Env) texts.push_back(e.Value);
    for (const Rule& r : inv_.Allow) texts.push_back(r.Rule);
    for (const Setting& s : inv_.Other) texts.push_back(s.Value);
    texts.insert(texts.end(), nested_texts_.begin(), nested_texts_.end());
    return texts;
  }

  // A reference, so the caller's list must outlive the scanner; in Scan it does.
  const std::vector<std::string>& own_;
  Inventory inv_;
  std::vector<std::string> nested_texts_;  // texts inside object and array settings
};

}  // namespace

base::Result<std::string> Canonical(std::string_view path) {
  if (path.empty()) return base::Error("empty path");
  std::string abs;
  if (path.front() == '/') {
    abs = base::CleanPath(path);
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::SyscallError("getwd", errno);
    abs = base::JoinPath(cwd, path);
  }
  // realpath needs a buffer of at least PATH_MAX bytes when the caller supplies one.
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) != nullptr) return std::string(resolved);
  return abs;
}

base::Result<Inventory> Scan(std::string_view folder, const std::vector<std::string>& own_binaries) {
  std::string root = RZ_TRY(Canonical(folder));
  FolderScanner scanner(std::move(root), own_binaries);
  // On an error the partly filled inventory is dropped with the scanner.
  RZ_TRY(scanner.Run());
  return scanner.Take();
}

}  // namespace rezaza::workspacetrust
