// Inline-script hashes of HTML documents, read with Gumbo's HTML5 parser (script content
// is raw text, kept as the document has it after the standard line-end normalisation).
#include <gumbo.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/try.h"
#include "server/securityheaders/csp.h"
#include "server/text.h"

namespace rezaza::server::internal {
namespace {

// Compared with the trimmed, lower-cased `type`. A data block such as "application/json" is not in
// the list and gets no token.
constexpr std::array<std::string_view, 7> kHashedScriptTypes = {
    "module",          "importmap",       "speculationrules",      "text/javascript",
    "text/ecmascript", "application/javascript", "application/ecmascript"};

// Only the presence of `src` is tested, so even an empty `src` rules the script out. A missing or
// blank `type` counts as JavaScript, and " Text/JavaScript " matches after trimming and
// lower-casing.
bool IsHashedScript(const GumboElement& element) {
  if (gumbo_get_attribute(&element.attributes, "src") != nullptr) return false;
  const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
  if (type == nullptr) return true;
  const std::string t = AsciiLower(TrimSpace(type->value));
  if (t.empty()) return true;
  for (std::string_view allowed : kHashedScriptTypes) {
    if (t == allowed) return true;
  }
  return false;
}

// Walks the tree depth first, which gives the tokens document order. Nodes that are neither
// document, element nor template have no child list in the union `v`, so they must be turned away
// before `children` is read.
void CollectScripts(const GumboNode* node, std::vector<std::string>& tokens) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) {
    return;
  }
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  if (node->type != GUMBO_NODE_DOCUMENT && node->v.element.tag == GUMBO_TAG_SCRIPT) {
    if (!IsHashedScript(node->v.element)) return;
    std::string text;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
        // The text is joined untrimmed, because a browser hashes the exact script text and one
        // changed blank would give another hash. A script of only a line feed is therefore not
        // empty and gets a token.
        text += child->v.text.text;
      }
    }
    if (!text.empty()) tokens.push_back("sha256-" + base::Base64Encode(base::Sha256(text)));
    return;
  }
  for (unsigned i = 0; i < children.length; ++i) CollectScripts(static_cast<const GumboNode*>(children.data[i]), tokens);
}

bool HasHtmlSuffix(std::string_view path) {
  // The size test comes first because the subtraction would wrap for a shorter path: "a.js" has 4
  // bytes, and `substr` would throw.
  return path.size() >= 5 && AsciiLower(path.substr(path.size() - 5)) == ".html";
}

}  // namespace

std::vector<std::string> inlineScriptHashesInHTML(std::string_view html) {
  std::vector<std::string> tokens;
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (output == nullptr) return tokens;
  CollectScripts(output->document, tokens);
  // The tokens are strings of their own, so they outlive the parse tree freed here.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return tokens;
}

base::Result<std::vector<std::string>> inlineScriptHashes(const FileTree& ui) {
  // The set sorts the tokens and merges a script that several pages share into one. If the walk
  // fails, what was gathered so far is dropped.
  std::set<std::string> unique;
  RZ_TRY(ui.Walk([&](std::string_view path, std::string_view content) -> base::Status {
    if (HasHtmlSuffix(path)) {
      for (std::string& token : inlineScriptHashesInHTML(content)) unique.insert(std::move(token));
    }
    return base::OkStatus();
  }));
  return std::vector<std::string>(unique.begin(), unique.end());
}

}  // namespace rezaza::server::internal
