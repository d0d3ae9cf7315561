// The API-key connectors of the assembled server over loopback HTTP: the listing with its
// masks, connecting and disconnecting, the vorn connector's rules for its key from before
// OAuth, and the extra configuration sealed at rest.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/crypto.h"
#include "database/connector.h"
#include "vorn_api_fixture.h"

namespace rezaza::server::testing_assembly {
namespace {

using nlohmann::json;

constexpr std::string_view kVornOAuthNotice =
    "vorn now connects with OAuth — use \"Connect vorn\" on the Connectors page. API keys are no longer accepted for "
    "new vorn connections.";

// Drives the connector routes with two users: bob reads the listing and alice makes the changes,
// so what one connects must show up for the other. The helpers also look past the API into the
// table, to check what is really stored.
class ConnectorAPITest : public VornAPITest {
 protected:
  // An empty bearer means alice. This overload hides the fixture's own Connect, which has to be
  // called as VornAPITest::Connect.
  Reply Connect(const std::string& slug, const json& body, const std::string& bearer = "") {
    return Do({.method = "POST", .path = "/api/connectors/" + slug + "/connect",
               .bearer = bearer.empty() ? alice_ : bearer, .body = body.dump()});
  }
  json Listed(const std::string& slug) {
    const Reply r = Do({.path = "/api/connectors/", .bearer = bob_});
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& c : r.json["connectors"])
      if (c.value("slug", "") == slug) return c;
    // Becomes a JSON null, which tells "not listed" apart from a connector that is listed but not
    // connected.
    return nullptr;
  }
  std::string StoredColumn(const std::string& slug, const std::string& column) {
    // SQL cannot bind a column name, so it is joined into the text; the slug is bound as a value.
    auto row = server_->db()->GetDB().QueryRow("SELECT " + column + " FROM user_connections WHERE connector_slug = ?",
                                               slug);
    // Errors and NULL come back in angle brackets, so a check for the "enc:" prefix fails and
    // prints the cause.
    if (!row.ok()) return "<" + row.error().message() + ">";
    auto v = row->Get<std::optional<std::string>>(0);
    return v.ok() && v->has_value() ? **v : "<null>";
  }
  // A connection saved straight into the table with the server's own key, as an older
  // version of the program left it.
  void StoreLegacy(const std::string& slug, const std::string& key) {
    // Sealed with the key from the server's own directory, since the server must be able to open
    // it later. Going through the API would not work: it refuses a vorn key when no legacy one
    // exists.
    auto sealed = connectors::ConnectorKey::Load(ClaudeDir()).Encrypt(key);
    ASSERT_TRUE(sealed.ok());
    database::UserConnection c{.ConnectorSlug = slug, .APIKey = *sealed, .Status = "active"};
    RZ_ASSERT_OK(Repo().Connector.SaveConnection(c));
  }
};

TEST_F(ConnectorAPITest, ListsConnectionsWithMasksOnly) {
  StartSignedIn();
  const json before = Do({.path = "/api/connectors/", .bearer = bob_}).json;
  // Four connectors are connected below, so at least four must be on offer.
  ASSERT_GT(before.value("total_count", 0), 3);
  // The default of -1 keeps a missing field from passing as zero.
  EXPECT_EQ(before.value("connection_count", -1), 0);
  const json first = before["connectors"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // The JSON object iterates in key order, hence the alphabetical list. An unconnected entry has
  // no "connection" key, and any field added to the listing has to be added here.
  EXPECT_EQ(keys, (std::vector<std::string>{"auth_type", "bg_class", "category", "description", "icon", "is_active",
                                            "is_connected", "name", "slug", "sort_order"}));

  // The masks: short keys give nothing away.
  struct Case {
    std::string slug, key, mask;
  };
  // Keys of 8 and 9 characters are hidden whole, while one of 16 shows its first and last three.
  // The empty key stands for a connection without one.
  const std::vector<Case> cases = {{"github", "12345678", "***"},
                                   {"openai", "123456789", "***"},
                                   {"huggingface", "abcdefghijklmnop", "abc...nop"},
                                   {"sentry", "", ""}};
  for (const Case& c : cases) {
    const Reply r = Connect(c.slug, {{"api_key", c.key}});
    // Sentry still demands a key at this point, so its empty one gives 400; it is connected after
    // its auth_type changes below.
    ASSERT_EQ(r.status, c.key.empty() ? 400 : 200) << c.slug << ": " << r.body;
  }
  // A connector connected without a key (its definition allows it) lists no mask.
  RZ_ASSERT_OK(server_->db()->GetDB().Exec("UPDATE connector_definitions SET auth_type = 'oauth2' WHERE slug = 'sentry'"));
  ASSERT_EQ(Connect("sentry", {{"api_key", ""}}).status, 200);
  for (const Case& c : cases) {
    const json listed = Listed(c.slug);
    ASSERT_TRUE(listed.is_object()) << c.slug;
    EXPECT_EQ(listed["is_connected"], true) << c.slug;
    EXPECT_EQ(listed["connection"].value("api_key_masked", ""), c.mask) << c.slug;
    EXPECT_EQ(listed["connection"]["last_used_at"], nullptr) << c.slug;
    // The plain key may not occur anywhere in the entry. An empty string would be found at
    // position 0, so a control character takes its place; dump() escapes those, so the raw byte is
    // never in the text.
    EXPECT_EQ(listed.dump().find(c.key.empty() ? "\x01" : c.key), std::string::npos) << c.slug;
    // Only a connection without a key may have an empty column.
    EXPECT_TRUE(StoredColumn(c.slug, "api_key").empty() || StoredColumn(c.slug, "api_key").starts_with("enc:")) << c.slug;
  }

  // A connection whose definition is no longer active is not listed, but still counted.
  RZ_ASSERT_OK(server_->db()->GetDB().Exec("UPDATE connector_definitions SET is_active = 0 WHERE slug = 'github'"));
  const json after = Do({.path = "/api/connectors/", .bearer = bob_}).json;
  // Github, openai, huggingface and sentry still count as 4, while the number of listed connectors
  // drops by one.
  EXPECT_EQ(after.value("connection_count", -1), 4);
  EXPECT_EQ(after.value("total_count", 0), before.value("total_count", 0) - 1);
  EXPECT_TRUE(Listed("github").is_null());
}

TEST_F(ConnectorAPITest, ConnectAndDisconnect) {
  StartSignedIn();
  const Reply first = Connect("openai", {{"api_key", "sk-first-0123456789"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json.value("message", ""), "OpenAI connected successfully");
  const Reply second = Connect("openai", {{"api_key", "sk-second-0123456789"}});
  // Connecting again replaces the key in the existing row: the id stays the same and the count
  // stays at 1.
  EXPECT_EQ(second.json["connection_id"], first.json["connection_id"]);
  EXPECT_EQ(Do({.path = "/api/connectors/", .bearer = bob_}).json.value("connection_count", 0), 1);
  EXPECT_EQ(Listed("openai")["connection"].value("api_key_masked", ""), "sk-...789");

  struct Case {
    std::string name, slug, body;
    int status;
    std::string error;
  };
  // The padding alone is 65536 bytes and the JSON around it adds 10, so this just passes 64 KiB.
  // It is otherwise a valid object, which leaves its size as the only ground for refusal.
  const std::string big = json{{"api_key", "k"}, {"extra_config", json{{"pad", std::string(64 << 10, 'x')}}.dump()}}.dump();
  // extra_config has to be a string that itself holds a JSON object, so an array, plain text and a
  // bare object are all refused. Each case compares the whole reply, so no further detail may
  // appear beside the error.
  for (const Case& c : {
           Case{"not JSON", "openai", "{", 400, "Invalid request body"},
           Case{"key of the wrong kind", "openai", R"({"api_key": 5})", 400, "Invalid request body"},
           Case{"extra config not an object", "openai", R"({"api_key": "k", "extra_config": "[1]"})", 400,
                "Invalid request body"},
           Case{"extra config not JSON", "openai", R"({"api_key": "k", "extra_config": "domain=x"})", 400,
                "Invalid request body"},
           Case{"extra config as an object", "openai", R"({"api_key": "k", "extra_config": {"a": 1}})", 400,
                "Invalid request body"},
           Case{"extra config over 64 KiB", "openai", big, 400, "Invalid request body"},
           Case{"unknown connector", "nope", R"({"api_key": "k"})", 404, "Connector not found: nope"},
           Case{"missing key", "openai", R"({"api_key": ""})", 400, "API key is required"},
           Case{"vorn without a legacy key", "vorn", R"({"api_key": "k"})", 400, std::string(kVornOAuthNotice)},
       }) {
    const Reply r = Do({.method = "POST", .path = "/api/connectors/" + c.slug + "/connect", .bearer = alice_, .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json, (json{{"error", c.error}})) << c.name;
  }
  // Writes need a signed-in person.
  EXPECT_EQ(Connect("openai", {{"api_key", "k"}}, APIKey()).status, 403);
  EXPECT_EQ(Do({.method = "DELETE", .path = "/api/connectors/openai/disconnect", .bearer = APIKey()}).status, 403);

  const Reply gone = Do({.method = "DELETE", .path = "/api/connectors/openai/disconnect", .bearer = alice_});
  EXPECT_EQ(gone.json, (json{{"success", true}, {"message", "Disconnected successfully"}}));
  EXPECT_EQ(Listed("openai")["is_connected"], false);
  // Disconnecting what is already disconnected still succeeds, so a client may repeat the request.
  EXPECT_EQ(Do({.method = "DELETE", .path = "/api/connectors/openai/disconnect", .bearer = alice_}).status, 200);
}

TEST_F(ConnectorAPITest, TheVornKeyFromBeforeOAuthAndItsSealedConfiguration) {
  StartSignedIn();
  // Has to come first: the stored key is what lets the vorn connect route accept a replacement
  // instead of answering with the OAuth notice.
  StoreLegacy("vorn", "vk-legacy-key-0123456789");
  // Replacing it needs a key; the new key and its extra configuration are stored sealed.
  EXPECT_EQ(Connect("vorn", {{"api_key", ""}}).json, (json{{"error", "API key is required"}}));
  const std::string extra = R"({"domain":"acme.vorn.example","note":"ab"})";
  const Reply replaced = Connect("vorn", {{"api_key", "vk-replaced-key-0123456789"}, {"extra_config", extra}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_TRUE(StoredColumn("vorn", "extra_config").starts_with("enc:")) << StoredColumn("vorn", "extra_config");
  const json listed = Listed("vorn")["connection"];
  EXPECT_EQ(listed.value("api_key_masked", ""), "vk-...789");
  // The listing masks each value on its own: the 17 characters of the domain shrink to "acm...ple"
  // and the two of the note to "***". The field is JSON text, so it is parsed before comparing.
  EXPECT_EQ(json::parse(listed.value("extra_config", "null")), (json{{"domain", "acm...ple"}, {"note", "***"}}));
  // The vorn overview opens it for the domain and masks the key the same way.
  const json legacy = Do({.path = "/api/connectors/vorn/", .bearer = alice_}).json["legacy"];
  // Unlike the listing, the overview gives the domain in full.
  EXPECT_EQ(legacy, (json{{"configured", true}, {"api_key_masked", "vk-...789"}, {"domain", "acme.vorn.example"}}));

  // With an OAuth connection, disconnecting vorn removes only the old key; the row stays as
  // the connector's marker, listed whole.
  VornAPITest::Connect();
  const Reply removed = Do({.method = "DELETE", .path = "/api/connectors/vorn/disconnect", .bearer = alice_});
  EXPECT_EQ(removed.json, (json{{"success", true}, {"message", "Legacy vorn API key removed"}}));
  const json marker = Listed("vorn")["connection"];
  // The key is gone from the entry, but the entry remains. Its configuration is shown as it is,
  // where masking would have turned "oauth" into "***".
  EXPECT_FALSE(marker.contains("api_key_masked"));
  EXPECT_EQ(marker.value("extra_config", ""), R"({"mode":"oauth"})");
  EXPECT_EQ(marker.value("status_message", ""), "Connected with OAuth");
  EXPECT_EQ(Do({.path = "/api/connectors/vorn/", .bearer = alice_}).json["legacy"], (json{{"configured", false}}));
  // And a new key is refused now that no legacy key is left.
  EXPECT_EQ(Connect("vorn", {{"api_key", "k"}}).json, (json{{"error", std::string(kVornOAuthNotice)}}));
}

}  // namespace
}  // namespace rezaza::server::testing_assembly
