/*
 * Offers the embedded assets below a root folder, or no files at all, through the one `Walk`
 * interface. The walk hands each matching file to the visitor and stops at the first error.
 */
#include "server/securityheaders/file_tree.h"

#include "assets/assets.h"
#include "base/error.h"
#include "base/try.h"

namespace rezaza::server {
namespace {

class EmbeddedTree final : public FileTree {
 public:
  explicit EmbeddedTree(std::string root) : root_(std::move(root)) {}
  base::Status Walk(const FileVisitor& visit) const override {
    if (!assets::IsDir(root_)) return base::Error("open " + root_ + ": file does not exist");
    // The closing slash keeps sibling folders out: root "ui" matches "ui/a.js", passed on as
    // "a.js", but not "ui2/a.js". An empty root matches every asset.
    const std::string prefix = root_.empty() ? std::string() : root_ + "/";
    for (const std::string& path : assets::AllFiles()) {
      if (!path.starts_with(prefix)) continue;
      std::optional<std::string_view> content = assets::Lookup(path);
      if (!content) return base::Error("open " + path + ": file does not exist");
      RZ_TRY(visit(std::string_view(path).substr(prefix.size()), *content));
    }
    return base::OkStatus();
  }

 private:
  std::string root_;
};

class NoFiles final : public FileTree {
 public:
  base::Status Walk(const FileVisitor&) const override { return base::OkStatus(); }
};

}  // namespace

std::unique_ptr<FileTree> EmbeddedFileTree(std::string root) { return std::make_unique<EmbeddedTree>(std::move(root)); }
std::unique_ptr<FileTree> EmptyFileTree() { return std::make_unique<NoFiles>(); }

}  // namespace rezaza::server
