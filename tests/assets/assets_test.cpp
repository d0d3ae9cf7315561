/*
 * Checks that embedded files are found by path and that folders are listed and told apart from
 * files.
 */
#include "assets/assets.h"

#include <gtest/gtest.h>

namespace rezaza::assets {
namespace {

TEST(AssetsTest, LooksUpEmbeddedFiles) {
  auto index = Lookup("frontend/.output/public/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<div id=\"__nuxt\">"), std::string_view::npos);
  EXPECT_EQ(Lookup("/frontend/.output/public/index.html"), index);
  // The optionals compare by content, so 200.html must hold the same text as index.html.
  EXPECT_EQ(Lookup("frontend/.output/public/200.html"), index);
  EXPECT_FALSE(Lookup("frontend/.output/public/missing.html").has_value());
  // Resolved, this path would name an existing file; the miss shows that ".." is not followed.
  EXPECT_FALSE(Lookup("frontend/.output/public/../public/index.html").has_value());
  EXPECT_FALSE(Lookup("frontend").has_value());
}

TEST(AssetsTest, ListsFoldersAndTellsThemApart) {
  EXPECT_TRUE(IsDir("frontend/.output/public"));
  EXPECT_TRUE(IsDir("splash"));
  EXPECT_FALSE(IsDir("splash/index.html"));
  EXPECT_FALSE(IsDir("nope"));
  auto top = List("");
  EXPECT_NE(std::find(top.begin(), top.end(), "frontend"), top.end());
  EXPECT_NE(std::find(top.begin(), top.end(), "splash"), top.end());
  auto pub = List("frontend/.output/public");
  // Names come in this order and without their folder's path.
  EXPECT_EQ(pub, (std::vector<std::string>{"200.html", "404.html", "index.html"}));
  EXPECT_TRUE(List("nope").empty());
}

}  // namespace
}  // namespace rezaza::assets
