#include "remoteaccess/manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/go_format.h"
#include "base/try.h"
#include "remoteaccess/redact.h"

namespace rezaza::remoteaccess {

namespace {

// `text` with every secret of the tunnel blanked: a provider's error may echo what it was
// given, and its text goes to the log and the status.
std::string Redact(std::string text, const OpenConfig& open) {
  text = RedactSecrets(std::move(text), {open.AuthToken, open.Protection.BasicPassword});
  text = RedactSecrets(std::move(text), open.Protection.AllowEmails);
  return RedactSecrets(std::move(text), open.Protection.AllowDomains);
}

// Runs a callback of the caller's (provider, serve function, guard): an exception becomes
// an error.
template <class T, class Fn>
base::Result<T> Contained(std::string_view what, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Errorf("{} failed: {}", what, e.what());
  } catch (...) {
    return base::Errorf("{} failed", what);
  }
}

std::string RoundedSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

base::Error NewGuardError(std::string code, std::string msg) {
  base::Error err = base::Error::OfKind(kGuardErrorKind, msg);
  return err.WithDetail(GuardError{.Code = std::move(code), .Msg = std::move(msg)});
}

const GuardError* AsGuardError(const base::Error& err) { return base::FindDetail<GuardError>(err); }

base::Error PermanentError(base::Error err) {
  return base::Error::OfKind(kPermanentErrorKind, err.message()).WithCause(err);
}

bool IsPermanent(const base::Error& err) { return base::HasKind(err, kPermanentErrorKind); }

base::Duration Backoff(int attempt, base::Duration min, base::Duration max) {
  base::Duration d = min;
  for (int i = 1; i < attempt && d < max; ++i) d *= 2;
  return std::min(d, max);
}

bool StatusChanged(const remoteaccess::Status& a, const remoteaccess::Status& b) {
  return a.State != b.State || a.PublicURL != b.PublicURL || a.Error != b.Error || a.Message != b.Message;
}

void Manager::DoneSignal::Close() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
}

bool Manager::DoneSignal::IsClosed() {
  std::lock_guard lock(mu);
  return closed;
}

bool Manager::DoneSignal::WaitFor(base::Duration d) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, base::DeadlineAfter(d), [this] { return closed; });
}

std::unique_ptr<Manager> NewManager(Config config) { return std::make_unique<Manager>(std::move(config)); }

Manager::Manager(Config config) : cfg_(std::move(config)) {
  if (cfg_.MinBackoff <= base::Duration::zero()) cfg_.MinBackoff = kDefaultMinBackoff;
  if (cfg_.MaxBackoff <= base::Duration::zero()) cfg_.MaxBackoff = kDefaultMaxBackoff;
  if (!cfg_.Clock) cfg_.Clock = SystemTunnelClock();
  status_ = {.State = std::string(kStatusDisconnected), .Provider = providerName()};
  if (cfg_.Store) {
    auto loaded = cfg_.Store->Load();
    if (loaded.ok()) {
      settings_ = std::move(*loaded);
    } else {
      load_err_ = loaded.error();
    }
  } else if (cfg_.StoreError) {
    load_err_ = cfg_.StoreError;
  }
  if (load_err_) log(fmt::format("remote access: {}", load_err_->message()));
  if (settings_.Protection.Mode.empty()) settings_.Protection.Mode = kModeNone;
}

Manager::~Manager() {
  std::lock_guard lock(op_mu_);
  stopLocked();
  // A loop that outlived Stop's wait is still joined: it touches this manager.
  runs_.clear();
}

std::string Manager::providerName() const {
  return cfg_.Provider ? cfg_.Provider->Name() : std::string(kDefaultProviderName);
}

void Manager::log(std::string_view line) const {
  if (!cfg_.Logf) return;
  try {
    cfg_.Logf(line);
  } catch (...) {
    // A failing log sink loses its line, nothing more.
  }
}

remoteaccess::Settings Manager::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Manager::Effective Manager::effectiveLocked() const {
  Effective e;
  if (!settings_.AuthToken.empty()) {
    e.token = settings_.AuthToken;
    e.source = "settings";
  } else if (!cfg_.Env.AuthToken.empty()) {
    e.token = cfg_.Env.AuthToken;
    e.source = "env";
  }
  e.domain = settings_.Domain.empty() ? cfg_.Env.Domain : settings_.Domain;
  return e;
}

Manager::Effective Manager::effective() const {
  std::lock_guard lock(mu_);
  return effectiveLocked();
}

SettingsView Manager::View() const {
  const Effective e = effective();
  std::lock_guard lock(mu_);
  return {.TokenSet = !e.token.empty(),
          .TokenHint = TokenHint(e.token),
          .TokenSource = e.source,
          .Domain = settings_.Domain,
          .EnvDomain = cfg_.Env.Domain,
          .Autostart = settings_.Autostart,
          .Protection = ViewOf(settings_.Protection),
          .LoadError = load_err_ ? load_err_->message() : std::string()};
}

base::Status Manager::save(const remoteaccess::Settings& settings) {
  if (!cfg_.Store) return base::Error("remote access settings can't be saved (no settings store)");
  if (auto saved = cfg_.Store->Save(settings); !saved.ok()) {
    return base::Wrap(saved.error(), "saving remote access settings");
  }
  std::lock_guard lock(mu_);
  settings_ = settings;
  load_err_.reset();
  return base::OkStatus();
}

base::Result<bool> Manager::UpdateSettings(const Update& update) {
  std::lock_guard op(op_mu_);
  remoteaccess::Settings next = Settings();
  bool changed = false;
  if (update.AuthToken) {
    std::string token = RZ_TRY(NormalizeToken(*update.AuthToken));
    changed = changed || token != next.AuthToken;
    next.AuthToken = std::move(token);
  }
  if (update.Domain) {
    std::string domain = RZ_TRY(NormalizeDomain(*update.Domain));
    changed = changed || domain != next.Domain;
    next.Domain = std::move(domain);
  }
  if (update.Autostart) next.Autostart = *update.Autostart;
  if (update.Protection) {
    remoteaccess::Protection given = *update.Protection;
    // The view never shows the password, so a form that leaves it blank means "keep it".
    if (given.Mode == kModeBasic && given.BasicPassword.empty() && next.Protection.Mode == kModeBasic) {
      given.BasicPassword = next.Protection.BasicPassword;
    }
    remoteaccess::Protection normalized = RZ_TRY(given.Normalize());
    changed = changed || !ProtectionEqual(normalized, next.Protection);
    next.Protection = std::move(normalized);
  }
  RZ_TRY(save(next));
  if (changed && isRunning()) {
    stopLocked();
    RZ_TRY(startLocked());
    return true;
  }
  return false;
}

base::Status Manager::DeleteToken() {
  std::lock_guard op(op_mu_);
  remoteaccess::Settings next = Settings();
  const bool had_token = !next.AuthToken.empty();
  next.AuthToken.clear();
  RZ_TRY(save(next));
  if (had_token && isRunning()) stopLocked();
  return base::OkStatus();
}

remoteaccess::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  remoteaccess::Status s = status_;
  if (s.Domain.empty()) s.Domain = settings_.Domain.empty() ? cfg_.Env.Domain : settings_.Domain;
  return s;
}

std::string Manager::PublicURL() const {
  std::lock_guard lock(mu_);
  return status_.State == kStatusConnected ? status_.PublicURL : std::string();
}

int Manager::ListenerPort() const {
  std::shared_ptr<Listener> ln;
  {
    std::lock_guard lock(mu_);
    ln = ln_;
  }
  if (!ln) return 0;
  const NetAddr addr = ln->Addr();
  return addr.Network == "tcp" && addr.Port > 0 ? addr.Port : 0;
}

base::Status Manager::CheckGuard() const {
  if (!cfg_.Guard) return base::OkStatus();
  return Contained<void>("remote access guard", [&] { return cfg_.Guard(); });
}

std::function<void()> Manager::Subscribe(std::function<void(const remoteaccess::Status&)> callback) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_sub_++;
  subs_.emplace(id, std::move(callback));
  return [this, id] {
    std::lock_guard unsubscribe(mu_);
    subs_.erase(id);
  };
}

base::Status Manager::Start() {
  std::lock_guard op(op_mu_);
  return startLocked();
}

base::Status Manager::Stop() {
  std::lock_guard op(op_mu_);
  stopLocked();
  return base::OkStatus();
}

bool Manager::isRunning() const {
  std::lock_guard lock(mu_);
  return cancel_.has_value();
}

base::Status Manager::startLocked() {
  RZ_TRY(CheckGuard());
  if (!cfg_.Provider || !cfg_.Serve) return base::Error("remote access is not available in this build");
  const Effective e = effective();
  if (e.token.empty()) return ErrNoAuthtoken();

  base::ContextPtr ctx;
  auto done = std::make_shared<DoneSignal>();
  OpenConfig open{.AuthToken = e.token, .Domain = e.domain};
  {
    std::lock_guard lock(mu_);
    if (cancel_) return base::OkStatus();
    auto [run_ctx, cancel] = base::WithCancel(base::Background());
    ctx = std::move(run_ctx);
    cancel_ = cancel;
    done_ = done;
    open.Protection = settings_.Protection;
  }
  const std::string name = providerName();
  setStatus([&](remoteaccess::Status& s) {
    s = {.State = std::string(kStatusConnecting),
         .Provider = name,
         .Domain = e.domain,
         .Message = "Connecting to " + name + "\u2026",
         .Running = true};
  });
  log(fmt::format("remote access: starting ({}, domain={})", name, base::Quote(e.domain)));

  // Loops that ended (by a stop or a permanent error) are joined here, so they never pile up.
  std::erase_if(runs_, [](RunLoop& r) { return r.done->IsClosed(); });
  runs_.push_back({.done = done, .thread = std::jthread([this, ctx, done, open = std::move(open)] {
                     run(ctx, done, open);
                   })});
  return base::OkStatus();
}

void Manager::stopLocked() {
  std::optional<base::CancelFunc> cancel;
  std::shared_ptr<DoneSignal> done;
  std::shared_ptr<Listener> ln;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(cancel_, std::nullopt);
    done = std::exchange(done_, nullptr);
    ln = std::exchange(ln_, nullptr);
  }
  if (cancel) (*cancel)();
  if (ln) (void)ln->Close();
  if (done && !done->WaitFor(kStopWait)) {
    log(fmt::format("remote access: tunnel task did not stop within {}", base::FormatDuration(kStopWait)));
  }
  if (cancel) log("remote access: stopped");
  const std::string name = providerName();
  setStatus([&](remoteaccess::Status& s) { s = {.State = std::string(kStatusDisconnected), .Provider = name}; });
}

void Manager::setStatus(const Mutation& mutate) {
  remoteaccess::Status before;
  remoteaccess::Status after;
  std::vector<std::function<void(const remoteaccess::Status&)>> subs;
  {
    std::lock_guard lock(mu_);
    before = status_;
    mutate(status_);
    after = status_;
    subs.reserve(subs_.size());
    for (const auto& [id, fn] : subs_) subs.push_back(fn);
  }
  if (!StatusChanged(before, after)) return;
  for (const auto& fn : subs) {
    try {
      fn(after);
    } catch (...) {
      // One failing subscriber neither stops the others nor the tunnel.
    }
  }
}

void Manager::setIfCurrent(const base::ContextPtr& ctx, const Mutation& mutate) {
  if (ctx->Done()) return;
  setStatus([&](remoteaccess::Status& s) {
    if (!ctx->Done()) mutate(s);
  });
}

void Manager::fail(const base::ContextPtr& ctx, const base::Error& err) {
  log(fmt::format("remote access: {}", err.message()));
  {
    std::lock_guard lock(mu_);
    if (ctx->Done()) return;
    if (cancel_) (*cancel_)();
    cancel_.reset();
    done_.reset();
    ln_.reset();
  }
  const std::string name = providerName();
  setStatus([&](remoteaccess::Status& s) {
    s = {.State = std::string(kStatusError), .Provider = name, .Error = err.message()};
  });
}

base::Duration Manager::backoff(int attempt) const { return Backoff(attempt, cfg_.MinBackoff, cfg_.MaxBackoff); }

void Manager::run(const base::ContextPtr& ctx, const std::shared_ptr<DoneSignal>& done, const OpenConfig& given) {
  struct CloseDone {
    const std::shared_ptr<DoneSignal>& done;
    ~CloseDone() { done->Close(); }
  } close_done{done};

  const std::string name = providerName();
  OpenConfig open = given;
  // The callbacks hold their own copy of what they blank, whatever task calls them.
  const auto secrets = std::make_shared<const OpenConfig>(given);
  open.OnRetry = [this, ctx, secrets](const base::Error& err) {
    const std::string text = Redact(err.message(), *secrets);
    setIfCurrent(ctx, [&](remoteaccess::Status& s) {
      s.State = kStatusConnecting;
      s.Message = "Still connecting: " + text;
    });
  };
  open.OnDisconnect = [this, ctx, secrets, name](const base::Error& err) {
    log("remote access: session dropped: " + Redact(err.message(), *secrets));
    setIfCurrent(ctx, [&](remoteaccess::Status& s) {
      s.State = kStatusConnecting;
      s.Message = "Connection to " + name + " lost, reconnecting\u2026";
    });
  };
  open.OnReconnect = [this, ctx](std::string_view region) {
    setIfCurrent(ctx, [&](remoteaccess::Status& s) {
      if (s.PublicURL.empty()) return;
      s.State = kStatusConnected;
      s.Message.clear();
      if (!region.empty()) s.Region = region;
    });
  };

  int attempt = 0;
  for (;;) {
    auto opened = Contained<std::unique_ptr<Listener>>("tunnel provider", [&] { return cfg_.Provider->Open(ctx, open); });
    if (ctx->Done()) {
      if (opened.ok() && *opened) (void)(*opened)->Close();
      return;
    }
    if (opened.ok() && !*opened) opened = base::Error("tunnel provider returned no listener");
    if (!opened.ok()) {
      const base::Error err(Redact(opened.error().message(), given));
      if (IsPermanent(opened.error())) return fail(ctx, err);
      ++attempt;
      const base::Duration delay = backoff(attempt);
      log(fmt::format("remote access: connect failed (attempt {}, retry in {}): {}", attempt,
                      base::FormatDuration(delay), err.message()));
      const base::Time next = cfg_.Clock->Now().UTC().Add(delay);
      setIfCurrent(ctx, [&](remoteaccess::Status& s) {
        s.State = kStatusConnecting;
        s.Error = err.message();
        s.Message = "Connection failed, retrying in " + RoundedSeconds(delay);
        s.Attempt = attempt;
        s.NextRetryAt = next;
      });
      if (!cfg_.Clock->Sleep(delay, ctx)) return;
      continue;
    }

    std::shared_ptr<Listener> wrapper = NewTunnelListener(std::move(*opened));
    {
      std::unique_lock lock(mu_);
      if (ctx->Done()) {
        lock.unlock();
        (void)wrapper->Close();
        return;
      }
      ln_ = wrapper;
    }
    const std::string url = wrapper->URL();
    const std::string region = wrapper->Region();
    const base::Time since = cfg_.Clock->Now().UTC();
    setIfCurrent(ctx, [&](remoteaccess::Status& s) {
      s.State = kStatusConnected;
      s.PublicURL = url;
      s.Region = region;
      s.ConnectedSince = since;
      s.Error.clear();
      s.Message.clear();
      s.NextRetryAt.reset();
      s.Attempt = 0;
    });
    log("remote access: connected at " + url);
    attempt = 0;

    base::Status served = Contained<void>("serving the tunnel", [&] { return cfg_.Serve(wrapper); });
    (void)wrapper->Close();
    {
      std::lock_guard lock(mu_);
      if (ln_ == wrapper) ln_.reset();
    }
    if (ctx->Done()) return;

    ++attempt;
    const base::Duration delay = backoff(attempt);
    const std::string why = served.ok() ? std::string("tunnel closed") : Redact(served.error().message(), given);
    log(fmt::format("remote access: tunnel lost ({}), reconnecting in {}", why, base::FormatDuration(delay)));
    const base::Time next = cfg_.Clock->Now().UTC().Add(delay);
    setIfCurrent(ctx, [&](remoteaccess::Status& s) {
      s.State = kStatusConnecting;
      s.PublicURL.clear();
      s.ConnectedSince.reset();
      s.Message = "Tunnel lost, reconnecting in " + RoundedSeconds(delay);
      s.Attempt = attempt;
      s.NextRetryAt = next;
    });
    if (!cfg_.Clock->Sleep(delay, ctx)) return;
  }
}

}  // namespace rezaza::remoteaccess
