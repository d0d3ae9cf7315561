/*
 * Drives GPU sessions, templates and network volumes through the HTTP API of a control plane.
 * Requests go through doRequest, which adds the authorization header and reports only failures to
 * get an answer; decodeOrClose then judges the HTTP status and, where a result is wanted, decodes
 * the JSON body. Stop, Kill and Status choose their session through ActiveSession, which lists the
 * sessions anew on each call, so no session state is kept between calls here. Ending a session
 * also removes its host key from the known-hosts file that lies beside the SSH key.
 */
#include "gpu/manager.h"

#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "base/files.h"
#include "base/go_format.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/try.h"
#include "gpu/known_hosts.h"
#include "gpu/types_json.h"
#include "platform/http/url.h"
#include "platform/httpclient/client.h"

namespace rezaza::gpu {
namespace httpclient = platform::httpclient;
namespace json = base::json;

namespace {

// Appended directly to the home directory, hence the leading slash. KnownHostsPathFor derives the
// known-hosts file from the folder of this path.
constexpr std::string_view kKeyFileName = "/.ssh/rezaza_gpu_ed25519";

// A status from 200 to 299 decodes the body into `target` (when there is one; a decoding
// error comes back unwrapped); any other status fails with the whole body. The body was
// read, within kMaxAnswerBytes, by the request itself.
base::Status decodeOrClose(const httpclient::Response& res) {
  if (res.status < 200 || res.status > 299) {
    return base::Errorf("API returned status {}: {}", res.status, res.body);
  }
  return base::OkStatus();
}

// The status is checked before the body is parsed, so an error page that is not JSON is reported
// with its status and text and not as a decoding error. On failure the target is not assigned.
template <class T>
base::Status decodeOrClose(const httpclient::Response& res, T* target) {
  RZ_TRY(decodeOrClose(res));
  *target = RZ_TRY(json::DecodeText<T>(res.body));
  return base::OkStatus();
}

// A compact JSON object of `members`, which the callers list in ascending key order.
base::Result<std::string> compactObject(json::Value members) { return json::Marshal(members); }

}  // namespace

// The pod directory is stored with a slash at its end: "/work" becomes "/work/", and "/work/"
// stays as it is. The key path is only stored here; the constructor does not check that the file
// exists.
Manager::Manager(std::string control_plane_url, std::string sandbox_id, std::string auth_token,
                 std::string ssh_key_path, std::string pod_project_dir)
    : control_plane_url_(std::move(control_plane_url)),
      sandbox_id_(std::move(sandbox_id)),
      auth_token_(std::move(auth_token)),
      ssh_key_path_(std::move(ssh_key_path)),
      pod_project_dir_(pod_project_dir.ends_with('/') ? std::move(pod_project_dir) : pod_project_dir + "/"),
      client_(std::make_unique<httpclient::Client>(httpclient::ClientOptions{.timeout = kRequestTimeout})) {}

// Defined here, where client.h is included, because unique_ptr needs the complete type of the
// client to delete it.
Manager::~Manager() = default;

base::Result<std::unique_ptr<Manager>> NewManagerFromEnv() {
  std::string values[3];
  static constexpr std::string_view kNames[3] = {"REZAZA_CONTROL_PLANE_URL", "REZAZA_SANDBOX_ID",
                                                 "REZAZA_CONTROL_PLANE_TOKEN"};
  for (int i = 0; i < 3; ++i) {
    const char* value = std::getenv(std::string(kNames[i]).c_str());
    // An empty variable counts as unset. The check stops at the first one missing, so the error
    // names one variable even when several are absent.
    if (value == nullptr || *value == '\0') return base::Errorf("{} environment variable is not set", kNames[i]);
    values[i] = value;
  }
  std::string home = RZ_TRY_WRAP(base::HomeDir(), "failed to determine home directory");
  // Trailing slashes are removed because the request paths begin with one; "host/" plus
  // "/api/gpu/templates/" would otherwise contain a double slash.
  std::string url = std::move(values[0]);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Unlike the three variables above, this one is optional: unset or empty selects
  // kDefaultPodProjectDir.
  const char* pod_dir = std::getenv("REZAZA_GPU_POD_DIR");
  return std::make_unique<Manager>(std::move(url), std::move(values[1]), std::move(values[2]),
                                   home + std::string(kKeyFileName),
                                   pod_dir != nullptr && *pod_dir != '\0' ? std::string(pod_dir)
                                                                           : std::string(kDefaultPodProjectDir));
}

// An answer with status 404 or 500 is a success at this level, so each caller has to pass the
// response to decodeOrClose before relying on it. The path must begin with a slash, as it is
// joined to the base address without a separator.
base::Result<httpclient::Response> Manager::doRequest(std::string_view method, std::string_view path,
                                                      const std::optional<std::string>& body) {
  httpclient::Request req{.method = std::string(method), .url = control_plane_url_ + std::string(path)};
  req.headers.Set("Authorization", "SandboxToken " + auth_token_);
  // An absent body differs from an empty one: only a body that is present brings a Content-Type
  // header with it.
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  req.max_body = kMaxAnswerBytes;
  auto res = client_->Do(base::Background(), req);
  if (!res) return base::Wrap(res.error(), fmt::format("request to {} {} failed", method, path));
  return std::move(*res);
}

base::Result<GPUSession> Manager::Launch(std::string_view tier, std::string_view template_id,
                                         std::string_view ssh_public_key, std::int64_t volume_gb,
                                         std::int64_t container_disk_gb, std::string_view network_volume_id) {
  json::Value body = json::Value::object();
  // A size of zero or less means that the caller states none, and the key is left out. With a
  // volume of 0 and a container disk of 50, only "container_disk_gb" is sent. The keys are set in
  // ascending order, as compactObject expects, so a new one belongs in its alphabetical place.
  if (container_disk_gb > 0) body["container_disk_gb"] = container_disk_gb;
  if (!network_volume_id.empty()) body["network_volume_id"] = std::string(network_volume_id);
  body["sandbox_id"] = sandbox_id_;
  body["ssh_public_key"] = std::string(ssh_public_key);
  body["template_id"] = std::string(template_id);
  body["tier"] = std::string(tier);
  if (volume_gb > 0) body["volume_gb"] = volume_gb;
  std::string text = RZ_TRY_WRAP(compactObject(std::move(body)), "failed to marshal launch payload");
  auto res = RZ_TRY(doRequest("POST", "/api/gpu/launch/", text));
  GPUSession session;
  RZ_TRY_WRAP(decodeOrClose(res, &session), "failed to launch GPU session");
  return session;
}

base::Result<std::vector<GPUSession>> Manager::ListSessions() {
  auto res = RZ_TRY(doRequest("GET", "/api/gpu/sessions/?sandbox_id=" + sandbox_id_, std::nullopt));
  SessionList list;
  RZ_TRY_WRAP(decodeOrClose(res, &list), "failed to list GPU sessions");
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the vector would be copied.
  return std::move(list.sessions);
}

// A running session wins over one still being created, wherever it stands in the list; among
// equals the first listed is taken. Creating 7 followed by running 9 gives 9, while creating 7,
// creating 8 and stopped 5 give 7. An empty optional means that neither kind exists, which is not
// an error.
base::Result<std::optional<GPUSession>> Manager::ActiveSession() {
  std::vector<GPUSession> sessions = RZ_TRY(ListSessions());
  // Points into `sessions`, which is not changed while the pointer is in use; the record is copied
  // out before the vector goes away.
  const GPUSession* creating = nullptr;
  for (const GPUSession& s : sessions) {
    if (s.Status == "running") return std::optional<GPUSession>(s);
    if (s.Status == "creating" && creating == nullptr) creating = &s;
  }
  if (creating != nullptr) return std::optional<GPUSession>(*creating);
  return std::optional<GPUSession>();
}

base::Result<GPUSession> Manager::Status() {
  std::optional<GPUSession> active = RZ_TRY(ActiveSession());
  if (active) {
    // Without a pod the listed record is the answer, and the status request is skipped.
    if (active->PodID.empty()) return *active;
    // The status request adds the live figures; when it fails the listed record still
    // tells the caller where the session stands.
    auto res = doRequest("GET", fmt::format("/api/gpu/sessions/{}/status/", active->ID), std::nullopt);
    if (res) {
      GPUSession fresh;
      // An error status or an undecodable body falls through to the listed record, just as a
      // failed request does.
      if (decodeOrClose(*res, &fresh)) return fresh;
    }
    return *active;
  }
  // A session that ended in error is still reported, with its message; a failed second
  // listing counts as an empty one.
  auto again = ListSessions();
  // Only the last record of the list is looked at, so an error followed by a stopped session is
  // not reported. The list is fetched again because ActiveSession hands back one session at most,
  // not the list it read.
  if (again && !again->empty() && again->back().Status == "error") return again->back();
  return base::Error("no active GPU session found");
}

// The action becomes the last part of the path: "stop" with "POST" and id 7 sends POST to
// /api/gpu/sessions/7/stop/. The body of a successful answer is ignored.
base::Status Manager::actOnSession(std::string_view action, std::string_view method, std::int64_t id) {
  auto res = RZ_TRY(doRequest(method, fmt::format("/api/gpu/sessions/{}/{}/", id, action), std::nullopt));
  return decodeOrClose(res);
}

// The session chosen may still be in the "creating" state when none is running. The listing and
// the stop are separate requests, so the state can change in between.
base::Status Manager::Stop() {
  std::optional<GPUSession> active = RZ_TRY(ActiveSession());
  if (!active) return base::Error("no active GPU session to stop");
  return StopSession(active->ID);
}

// ActiveSession cannot serve here, since it passes over stopped and exited sessions. The first one
// in the order of the list is resumed.
base::Status Manager::Resume() {
  std::vector<GPUSession> sessions = RZ_TRY(ListSessions());
  for (const GPUSession& s : sessions) {
    if (s.Status == "stopped" || s.Status == "exited") return ResumeSession(s.ID);
  }
  return base::Error("no stopped GPU session to resume");
}

base::Status Manager::Kill() {
  std::optional<GPUSession> active = RZ_TRY(ActiveSession());
  if (!active) return base::Error("no active GPU session to terminate");
  // The whole record is passed, not just the id, because KillSession needs the host and port to
  // find the host key entry.
  return KillSession(*active);
}

base::Status Manager::StopSession(std::int64_t id) { return actOnSession("stop", "POST", id); }

base::Status Manager::ResumeSession(std::int64_t id) { return actOnSession("resume", "POST", id); }

base::Status Manager::KillSession(const GPUSession& session) {
  // If the terminate request fails, the function returns here and the recorded host key stays,
  // since the pod may still be running.
  RZ_TRY(actOnSession("terminate", "DELETE", session.ID));
  // The terminated pod's address goes to another pod with another host key; its entry
  // would only refuse that pod. The pod is gone whether or not the file could be changed.
  if (ValidSSHHost(session.SSHHost) && ValidSSHPort(session.SSHPort)) {
    (void)ForgetKnownHost(KnownHostsPathFor(ssh_key_path_), session.SSHHost, static_cast<int>(session.SSHPort));
  }
  return base::OkStatus();
}

base::Result<std::vector<Template>> Manager::ListTemplates() {
  auto res = RZ_TRY(doRequest("GET", "/api/gpu/templates/", std::nullopt));
  TemplateList list;
  RZ_TRY_WRAP(decodeOrClose(res, &list), "failed to list GPU templates");
  return std::move(list.templates);
}

// Sizes follow the rule of Launch: only positive ones are sent. If neither is positive, the
// request still goes out, with an empty object as its body.
base::Status Manager::ResizePod(std::int64_t session_id, std::int64_t volume_gb, std::int64_t container_disk_gb) {
  json::Value body = json::Value::object();
  if (container_disk_gb > 0) body["container_disk_gb"] = container_disk_gb;
  if (volume_gb > 0) body["volume_gb"] = volume_gb;
  std::string text = RZ_TRY_WRAP(compactObject(std::move(body)), "failed to marshal resize payload");
  auto res = RZ_TRY(doRequest("POST", fmt::format("/api/gpu/sessions/{}/resize/", session_id), text));
  return decodeOrClose(res);
}

base::Result<std::vector<NetworkVolume>> Manager::ListNetworkVolumes() {
  auto res = RZ_TRY(doRequest("GET", "/api/gpu/network-volumes/?sandbox_id=" + sandbox_id_, std::nullopt));
  VolumeList list;
  RZ_TRY_WRAP(decodeOrClose(res, &list), "failed to list network volumes");
  return std::move(list.volumes);
}

base::Result<NetworkVolume> Manager::CreateNetworkVolume(std::string_view name, std::int64_t size_gb,
                                                         std::string_view data_center_id) {
  json::Value body = json::Value::object();
  body["data_center_id"] = std::string(data_center_id);
  body["name"] = std::string(name);
  body["sandbox_id"] = sandbox_id_;
  // The size is sent as given, even when it is zero or negative, whereas Launch leaves such sizes
  // out; judging it is left to the control plane.
  body["size_gb"] = size_gb;
  std::string text = RZ_TRY_WRAP(compactObject(std::move(body)), "failed to marshal create volume payload");
  auto res = RZ_TRY(doRequest("POST", "/api/gpu/network-volumes/", text));
  NetworkVolume volume;
  RZ_TRY_WRAP(decodeOrClose(res, &volume), "failed to create network volume");
  return volume;
}

base::Status Manager::DeleteNetworkVolume(std::string_view volume_id) {
  // The HTTP layer resolves dot segments, so these two would delete another path.
  if (volume_id == "." || volume_id == "..") {
    return base::Error("invalid network volume id " + base::Quote(volume_id));
  }
  // The id is escaped because it becomes part of the path, where a slash would otherwise start a
  // new segment. Dots are ordinary characters in a path, so escaping does not replace the check
  // above.
  auto res = RZ_TRY(doRequest("DELETE", "/api/gpu/network-volumes/" + platform::http::PathEscape(volume_id) + "/", std::nullopt));
  return decodeOrClose(res);
}

base::Result<std::vector<DataCenter>> Manager::ListDataCenters() {
  auto res = RZ_TRY(doRequest("GET", "/api/gpu/data-centers/", std::nullopt));
  DataCenterList list;
  RZ_TRY_WRAP(decodeOrClose(res, &list), "failed to list data centers");
  return std::move(list.data_centers);
}

// Swaps the file name and keeps the folder: "/h/.ssh/key" gives "/h/.ssh/rezaza_gpu_known_hosts".
// A bare "key" uses the current directory through ".", and "/key" leaves an empty folder, so the
// result lies directly under the root.
std::string KnownHostsPathFor(std::string_view ssh_key_path) {
  std::string_view dir = ssh_key_path;
  auto slash = dir.rfind('/');
  dir = slash == std::string_view::npos ? std::string_view(".") : dir.substr(0, slash);
  return std::string(dir) + "/rezaza_gpu_known_hosts";
}

}  // namespace rezaza::gpu
