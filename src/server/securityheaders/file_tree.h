// A read-only tree of files, such as the embedded web UI, walked as a whole.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::server {

// Receives one file: its path relative to the tree's root and its bytes.
using FileVisitor = std::function<base::Status(std::string_view path, std::string_view content)>;

class FileTree {
 public:
  virtual ~FileTree() = default;
  // Visits every file (never a folder); an error of the walk, of a read or of `visit`
  // ends the walk and is returned. Safe from any thread.
  virtual base::Status Walk(const FileVisitor& visit) const = 0;
};

// The embedded assets below `root` (e.g. "frontend/.output/public"); walking a folder that
// holds no file fails with "open <root>: file does not exist".
std::unique_ptr<FileTree> EmbeddedFileTree(std::string root);
// No files at all.
std::unique_ptr<FileTree> EmptyFileTree();

}  // namespace rezaza::server
