#include <string_view>
#include <vector>

#include "desktop/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return rezaza::desktop::RunMain(args);
}
