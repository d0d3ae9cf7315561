// The remote-access manager: the one tunnel of the process. It keeps the remote-access
// settings in memory (settings.h) and in their file (store.h), decides which authtoken and
// domain are in effect (the stored ones, else those of the server configuration), and runs
// the tunnel on a task of its own: it asks the provider for a public endpoint, hands it to
// the HTTP server as a listener (listener.h), and reconnects with a doubling back-off when
// the endpoint cannot be opened or is lost. Every change of the tunnel's state becomes a
// `Status` that callers read and subscribers receive.
//
// Threading: every operation is safe from any thread. Start, Stop, UpdateSettings and
// DeleteToken are serialised by the operation lock, taken before the state lock; no lock is
// held while the provider, the serve function, the guard, the log sink or a subscriber
// runs, except that subscribers called from those four operations run while the operation
// lock is held. A subscriber runs on the task that changed the status and must neither
// block nor call the four operations. The run loop takes only the state lock.
//
// Secrets stay inside: the authtoken and the basic password appear in no log line, status,
// view or error (the view shows the token's hint only), and a provider's error text has
// them, and the allow-lists' entries, blanked before it is logged or shown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time_value.h"
#include "base/wall_clock.h"
#include "remoteaccess/listener.h"
#include "remoteaccess/settings.h"
#include "remoteaccess/status.h"
#include "remoteaccess/store.h"

namespace rezaza::remoteaccess {

inline constexpr base::Duration kDefaultMinBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kDefaultMaxBackoff = std::chrono::seconds(60);
// How long Stop waits for the run loop to end before it goes on without it.
inline constexpr base::Duration kStopWait = std::chrono::seconds(10);
inline constexpr std::string_view kDefaultProviderName = "ngrok";

// What a provider is asked to open. The callbacks may be called from the provider's own
// tasks while the endpoint lives, never after it was closed or Open returned an error.
struct OpenConfig {
  std::string AuthToken;
  std::string Domain;
  remoteaccess::Protection Protection;
  // While the first connection to the service keeps failing.
  std::function<void(const base::Error& err)> OnRetry;
  // When an established service connection dropped (the provider reconnects by itself).
  std::function<void(const base::Error& err)> OnDisconnect;
  // When it came back; `region` may be empty.
  std::function<void(std::string_view region)> OnReconnect;
};

// A tunnel service. Safe from any thread.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  // A public endpoint, or why there is none (PermanentError when retrying cannot help).
  // Must give up once `ctx` ends.
  virtual base::Result<std::unique_ptr<Listener>> Open(const base::ContextPtr& ctx, const OpenConfig& config) = 0;
};

// Serves the HTTP application on `listener` until it fails or is closed.
using ServeFunc = std::function<base::Status(const std::shared_ptr<Listener>& listener)>;

// The time of the run loop and its pauses, so that tests run the back-off without waiting.
using TunnelClock = base::WallClock;
inline std::shared_ptr<TunnelClock> SystemTunnelClock() { return base::SystemWallClock(); }

// The authtoken and domain of the server configuration, used where no stored one exists.
struct EnvSettings {
  std::string AuthToken;
  std::string Domain;
};

struct Config {
  std::shared_ptr<remoteaccess::Provider> Provider;  // none: remote access is not available
  ServeFunc Serve;                                   // none: remote access is not available
  std::shared_ptr<remoteaccess::Store> Store;        // none: settings cannot be saved
  // Why there is no store (an unavailable encryption key); shown as the view's load_error.
  std::optional<base::Error> StoreError;
  EnvSettings Env;
  std::function<base::Status()> Guard;           // refuses starting with its error
  std::function<void(std::string_view)> Logf;    // one line per call; none: no logging
  base::Duration MinBackoff{};                   // zero or less: 1 s
  base::Duration MaxBackoff{};                   // zero or less: 60 s
  std::shared_ptr<TunnelClock> Clock;            // none: the system clock
};

// The guard's refusal; its message is `Msg`. Carried as the detail of an error of kind
// kGuardErrorKind.
struct GuardError {
  std::string Code;
  std::string Msg;
};
inline constexpr std::string_view kGuardErrorKind = "remoteaccess.GuardError";
base::Error NewGuardError(std::string code, std::string msg);
// The GuardError in `err`'s chain, or null.
const GuardError* AsGuardError(const base::Error& err);

// A provider error that retrying cannot cure: same text, `err` as its cause.
inline constexpr std::string_view kPermanentErrorKind = "remoteaccess.PermanentError";
base::Error PermanentError(base::Error err);
bool IsPermanent(const base::Error& err);

class Manager {
 public:
  // Applies the defaults and loads the stored settings (a failure is logged as
  // "remote access: <error>" and kept as the view's load_error).
  explicit Manager(Config config);
  // Stops the tunnel and joins every run loop.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The stored settings as last loaded or saved.
  remoteaccess::Settings Settings() const;
  SettingsView View() const;

  // Normalises and saves the given members; restarts a running tunnel when the token, the
  // domain or the protection changed (true then). A protection of mode "basic" without a
  // password keeps the stored password when the stored mode is "basic". On an error
  // nothing is stored and nothing restarted.
  base::Result<bool> UpdateSettings(const Update& update);
  // Removes the stored token; stops a tunnel that was running (on it). The configuration's
  // token is not touched.
  base::Status DeleteToken();

  remoteaccess::Status Status() const;
  // The public URL while connected, else empty.
  std::string PublicURL() const;
  // The local TCP port of the tunnel's listener (where the provider's agent delivers the
  // tunnel's connections) while one is open, else 0.
  int ListenerPort() const;
  base::Status CheckGuard() const;
  // Calls `callback` with each changed status (of state, public URL, error or message) until
  // the returned function is called.
  std::function<void()> Subscribe(std::function<void(const remoteaccess::Status&)> callback);

  // Starts the tunnel; success when it is running already. Errors: the guard's, "remote
  // access is not available in this build", ErrNoAuthtoken.
  base::Status Start();
  // Stops the tunnel (and every connection it accepted); always succeeds.
  base::Status Stop();

 private:
  // Closed by a run loop as the last thing it does.
  struct DoneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void Close();
    bool IsClosed();
    bool WaitFor(base::Duration d);
  };
  struct Effective {
    std::string token;
    std::string source;
    std::string domain;
  };
  struct RunLoop {
    std::shared_ptr<DoneSignal> done;
    std::jthread thread;
  };
  using Mutation = std::function<void(remoteaccess::Status&)>;

  Effective effective() const;
  Effective effectiveLocked() const;
  base::Status save(const remoteaccess::Settings& settings);
  base::Status startLocked();
  void stopLocked();
  bool isRunning() const;
  void setStatus(const Mutation& mutate);
  void setIfCurrent(const base::ContextPtr& ctx, const Mutation& mutate);
  void run(const base::ContextPtr& ctx, const std::shared_ptr<DoneSignal>& done, const OpenConfig& open);
  void fail(const base::ContextPtr& ctx, const base::Error& err);
  base::Duration backoff(int attempt) const;
  std::string providerName() const;
  void log(std::string_view line) const;

  Config cfg_;

  std::mutex op_mu_;  // Serialises Start, Stop, UpdateSettings, DeleteToken; guards runs_.

  mutable std::mutex mu_;  // Guards everything below.
  remoteaccess::Status status_;
  std::optional<base::CancelFunc> cancel_;  // set exactly while a run loop is current
  std::shared_ptr<DoneSignal> done_;
  std::shared_ptr<Listener> ln_;
  std::map<std::uint64_t, std::function<void(const remoteaccess::Status&)>> subs_;
  std::uint64_t next_sub_ = 0;
  remoteaccess::Settings settings_;
  std::optional<base::Error> load_err_;

  // Run loops not joined yet, at most one of them current (guarded by op_mu_). Last, so
  // the loops end before anything they touch goes.
  std::vector<RunLoop> runs_;
};

std::unique_ptr<Manager> NewManager(Config config);

// The delay before attempt `attempt` (1, 2, …): `min` doubled per attempt after the first,
// at most `max`.
base::Duration Backoff(int attempt, base::Duration min, base::Duration max);

// True when a subscriber must hear of the change from `a` to `b`.
bool StatusChanged(const remoteaccess::Status& a, const remoteaccess::Status& b);

}  // namespace rezaza::remoteaccess
