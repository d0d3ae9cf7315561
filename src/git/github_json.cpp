/*
 * Translates between GitHub's search JSON, the structs that mirror it and the form sent to the UI.
 * DecodeSearchResponse starts the decoding, and the DecodeJson overloads tie each JSON key to its
 * field, from the response down to the owner. ToSearchResult then flattens a repository, and
 * to_json writes that out.
 */
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "git/github_service.h"

namespace rezaza::git::github {

void DecodeJson(base::json::ObjectDecoder& d, GitHubOwner& o) { d.Field("login", o.Login).Field("type", o.Type); }

void DecodeJson(base::json::ObjectDecoder& d, GitHubRepository& r) {
  d.Field("id", r.ID)
      .Field("name", r.Name)
      .Field("full_name", r.FullName)
      .Field("description", r.Description)
      .Field("html_url", r.URL)
      .Field("clone_url", r.CloneURL)
      .Field("stargazers_count", r.StargazersCount)
      .Field("language", r.Language)
      .Field("topics", r.Topics)
      .Field("owner", r.Owner)
      .Field("private", r.Private);
}

void DecodeJson(base::json::ObjectDecoder& d, GitHubSearchResponse& r) {
  d.Field("total_count", r.TotalCount).Field("items", r.Items);
}

base::Result<GitHubSearchResponse> DecodeSearchResponse(std::string_view text) {
  return base::json::DecodeText<GitHubSearchResponse>(text);
}

// Copies everything and leaves the source untouched. The nested owner shrinks to its login, so the
// owner's type does not reach the UI.
SearchResult ToSearchResult(const GitHubRepository& repo) {
  return SearchResult{
      .ID = repo.ID,
      .Name = repo.Name,
      .FullName = repo.FullName,
      .Description = repo.Description,
      .URL = repo.URL,
      .CloneURL = repo.CloneURL,
      .Stars = repo.StargazersCount,
      .Language = repo.Language,
      .Topics = repo.Topics,
      .Owner = repo.Owner.Login,
      .IsPrivate = repo.Private,
  };
}

void to_json(nlohmann::ordered_json& j, const SearchResult& r) {
  // Starts from an empty object, discarding what j held. ordered_json keeps insertion order, so
  // the order of the assignments below is the order of the keys in the output.
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["full_name"] = r.FullName;
  j["description"] = r.Description;
  j["url"] = r.URL;
  j["clone_url"] = r.CloneURL;
  j["stars"] = r.Stars;
  j["language"] = r.Language;
  j["topics"] = r.Topics;
  j["owner"] = r.Owner;
  j["is_private"] = r.IsPrivate;
}

}  // namespace rezaza::git::github
