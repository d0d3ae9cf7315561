/*
 * Puts a desktop application on GTK 3: web views in windows, a tray, dialogs, notifications, and a
 * private URI scheme through which pages reach the runtime handler. GTK work belongs to one
 * main-loop thread; other threads queue functions there with InvokeOnMain, or InvokeAndWait when
 * they need a result. A scheme request is read on the main thread, answered on a worker, and
 * finished back on the main thread. NewGtkApp takes the instance lock, opens the display and
 * records the main thread before Init; windows and tray follow, then Run blocks until Quit. The
 * ForTesting functions at the end drive the same widgets.
 */
#include "desktop/shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/process.h"
#include "base/try.h"
#include "desktop/shell/runtime.h"
#include "desktop/shell/single_instance.h"

namespace rezaza::desktop::shell {

namespace {

namespace http = platform::http;

// ---- the main loop's thread ----

using MainFn = std::function<void()>;

// The thread that opened the display and runs the main loop.
std::atomic<std::thread::id> g_main_thread{};

// Until NewGtkApp stores an id, the default value matches no running thread, so this is false
// everywhere and work gets queued.
bool OnMainThread() { return std::this_thread::get_id() == g_main_thread.load(); }

// Runs `fn` on the main loop's thread: at once when called there, else soon; never waits.
// The function is always queued from other threads: g_main_context_invoke would run it on
// the calling thread while the main loop has not started yet.
void InvokeOnMain(MainFn fn) {
  // A call made on the main thread runs ahead of functions that other threads queued earlier.
  if (OnMainThread()) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, behind redraws; this one puts queued work on a par
  // with ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<MainFn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new MainFn(std::move(fn)), [](gpointer data) { delete static_cast<MainFn*>(data); });
  // A null context means the global default one, which gtk_main runs. Attaching takes its own
  // reference, so the creator's is dropped right after.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Set once the main loop of the current application has ended: nothing queued runs after it.
std::atomic<bool> g_loop_ended{false};
// How often a wait for the main loop looks whether the loop has ended meanwhile.
constexpr std::chrono::milliseconds kLoopEndedPoll{50};

// Runs `fn` on the main loop's thread and waits for its result; once the main loop has
// ended, `fn` does not run and the result is T's empty value (a task still showing a dialog
// at quit must not hang the shutdown that joins it).
template <class T>
T InvokeAndWait(std::function<T()> fn) {
  // Waiting here on the main thread would block the very loop that has to run the function.
  if (OnMainThread()) return fn();
  if (g_loop_ended.load()) return T{};
  // Shared, because the caller may give up and return while the queued function still exists; a
  // late set_value then still finds a live promise.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  InvokeOnMain([fn = std::move(fn), done] { done->set_value(fn()); });
  // A plain get() would block for ever if the loop ended with the function still queued. Waking
  // every 50 ms lets the caller notice the end.
  while (result.wait_for(kLoopEndedPoll) != std::future_status::ready) {
    if (g_loop_ended.load()) return T{};
  }
  return result.get();
}

// ---- dialogs answered by tests ----

std::mutex g_answer_mu;
std::function<DialogAnswer(std::string_view)> g_answer;  // Guarded by g_answer_mu.

// Travels through one idle callback, which takes ownership and deletes it. The dialog pointer
// carries the reference taken in ScheduleTestAnswer.
struct PendingAnswer {
  GtkDialog* dialog;
  std::string title;
  bool folder;
};

// Schedules the test's answer for `dialog` once the main loop runs the dialog.
void ScheduleTestAnswer(GtkDialog* dialog, std::string title, bool folder) {
  {
    std::lock_guard lock(g_answer_mu);
    // With no answer function installed the dialog simply waits for the user.
    if (!g_answer) return;
  }
  // Keeps the dialog's memory valid until the callback has run, even if the dialog is destroyed
  // before that.
  g_object_ref(dialog);
  // The callback fires inside the nested loop of gtk_dialog_run, so callers must schedule it
  // before that blocking call.
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<PendingAnswer> p(static_cast<PendingAnswer*>(data));
        std::function<DialogAnswer(std::string_view)> answer;
        {
          // The function is copied under the lock and called outside it, so an answer may itself
          // call AnswerDialogsForTesting without deadlock.
          std::lock_guard lock(g_answer_mu);
          answer = g_answer;
        }
        // The answer may have been taken away since scheduling; a default DialogAnswer then
        // decides.
        DialogAnswer a = answer ? answer(p->title) : DialogAnswer{};
        if (p->folder && a.accept) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(p->dialog), a.folder.c_str());
          // The dialog owns this copy and frees it when it goes. SelectFolder reads it back before
          // destroying the dialog.
          g_object_set_data_full(G_OBJECT(p->dialog), "rezaza-test-folder", g_strdup(a.folder.c_str()), g_free);
        }
        // Makes the waiting gtk_dialog_run return with this response.
        gtk_dialog_response(p->dialog, a.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        g_object_unref(p->dialog);
        return G_SOURCE_REMOVE;
      },
      new PendingAnswer{dialog, std::move(title), folder});
}

// ---- the shell's own origin ----

struct SchemeCall {
  WebKitURISchemeRequest* request;  // referenced
  http::Request req;
};

// Turns a finished response into WebKit's form and completes the request. OnScheme calls it
// directly for a refusal, and through InvokeOnMain for a normal answer, so it runs on the main
// thread.
void FinishScheme(WebKitURISchemeRequest* request, const http::Response& res) {
  // g_bytes_new copies the body, so the stream stays readable after the caller's response is gone.
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  std::string content_type(res.headers.Get("Content-Type"));
  if (content_type.empty()) content_type = "application/octet-stream";
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers.fields()) {
    // Appending keeps repeated fields, such as two of the same name, as separate entries instead
    // of letting the last one win.
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes over the header object, which is why it is not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Copies everything the handler needs out of the WebKit request, so the handler can work on
// another thread without touching the GObject.
http::Request ReadSchemeRequest(WebKitURISchemeRequest* request) {
  http::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  // "rezaza-shell://app/path?query": the target is what follows the authority.
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view target = "/";
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    if (auto slash = uri.find('/', scheme_end + 3); slash != std::string_view::npos) target = uri.substr(slash);
  }
  // The fragment is not part of a request target: "/a?x=1#t" becomes "/a?x=1".
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  req.SetTarget(target);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) { static_cast<http::Headers*>(data)->Add(name, value); },
        &req.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // One byte past the limit, so that the runtime sees a body that is too large.
    std::string data(kMaxRuntimeCallBytes + 1, '\0');
    gsize read = 0;
    // Reads until the buffer is full or the stream ends, and `read` gives the real length. If
    // reading fails, the body stays empty.
    if (g_input_stream_read_all(body, data.data(), data.size(), &read, nullptr, nullptr)) {
      data.resize(read);
      req.body = std::move(data);
    }
    // The getter hands over a reference, so it is released here whether or not the read worked.
    g_object_unref(body);
  }
  req.remote_addr = "shell";
  return req;
}

// ---- notifications ----

class GtkNotifications : public Notifications {
 public:
  explicit GtkNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

  // Asks the running notification server for its details and uses only whether it replied. The
  // four strings are unused, and g_free accepts null, so the failing path needs no separate
  // clean-up.
  bool Available() override {
    if (!Init()) return false;
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec = nullptr;
    const bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
  }
  // A notification server shows what it is sent; there is no permission to ask for.
  base::Result<bool> Authorized() override { return true; }
  base::Result<bool> RequestAuthorization() override { return true; }

  // Sets the library up if needed, then shows one notification. The id travels as a hint beside
  // the text; it does not replace an earlier notification with the same id.
  base::Status Send(std::string_view id, std::string_view title, std::string_view body) override {
    if (!Init()) return base::Error("notifications unavailable");
    // A string_view need not end in a zero byte, which the C calls rely on, so title and body are
    // copied first.
    const std::string t(title);
    const std::string b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    // The new variant is floating and the notification takes it over, so nothing is released here.
    notify_notification_set_hint(n, "x-rezaza-id", g_variant_new_string(std::string(id).c_str()));
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      base::Error e(error != nullptr ? error->message : "notification not shown");
      if (error != nullptr) g_error_free(error);
      return e;
    }
    return base::OkStatus();
  }

 private:
  // Runs before every use instead of once at construction, so a set-up that failed is tried again
  // at the next call.
  bool Init() {
    std::lock_guard lock(mu_);
    if (!notify_is_initted()) notify_init(app_name_.c_str());
    return notify_is_initted();
  }

  const std::string app_name_;
  std::mutex mu_;  // Serialises the library's set-up.
};

// ---- the tray ----

class ShellTrayItem : public TrayItem {
 public:
  // The signal handler keeps the address of this object, so the item must not move; copying is
  // disabled and ShellTray holds it by unique_ptr.
  ShellTrayItem(GtkWidget* item, std::function<void()> on_click) : item_(item), on_click_(std::move(on_click)) {
    handler_ = g_signal_connect(item_, "activate", G_CALLBACK(&ShellTrayItem::OnActivate), this);
  }
  // Main thread only, while the menu still holds the item (the tray ends its items first):
  // the indicator may keep the menu past the tray, and a click must not reach this object.
  ~ShellTrayItem() override { g_signal_handler_disconnect(item_, handler_); }
  ShellTrayItem(const ShellTrayItem&) = delete;
  ShellTrayItem& operator=(const ShellTrayItem&) = delete;
  void SetLabel(std::string label) override {
    // The queued function refers to this object and its widget, so the item has to outlive the
    // functions queued for it.
    InvokeOnMain([this, label = std::move(label)] { gtk_menu_item_set_label(GTK_MENU_ITEM(item_), label.c_str()); });
  }
  void SetEnabled(bool enabled) override {
    InvokeOnMain([this, enabled] { gtk_widget_set_sensitive(item_, enabled); });
  }
  void SetChecked(bool checked) override {
    InvokeOnMain([this, checked] {
      // Items that are not check items have no tick to set, so the call does nothing for them.
      if (!GTK_IS_CHECK_MENU_ITEM(item_)) return;
      // Setting the state activates the item; the click's action must not run for it.
      g_signal_handler_block(item_, handler_);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item_), checked);
      g_signal_handler_unblock(item_, handler_);
    });
  }
  GtkWidget* widget() const { return item_; }

 private:
  // Example: the item is unticked and the user clicks it. GTK ticks it, this handler unticks it,
  // then on_click_ runs; the tick appears if that code calls SetChecked(true).
  static void OnActivate(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<ShellTrayItem*>(data);
    // A check item flips itself before this runs; its tick is SetChecked's alone, so the
    // flip is undone.
    if (GTK_IS_CHECK_MENU_ITEM(self->item_)) {
      GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(self->item_);
      // Changing the state emits "activate" again; without the block this handler would re-enter
      // itself and keep flipping.
      g_signal_handler_block(self->item_, self->handler_);
      gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
      g_signal_handler_unblock(self->item_, self->handler_);
    }
    // Comes after the flip is undone, so a SetChecked made by the click has the last word.
    if (self->on_click_) self->on_click_();
  }

  GtkWidget* item_;  // owned by the menu; main thread only
  const std::function<void()> on_click_;
  gulong handler_ = 0;
};

// The indicator shows where a status-notifier host runs; its menu exists either way.
class ShellTray : public Tray {
 public:
  // Builds the menu first, then the icon, then the indicator that refers to both. Failing to write
  // the icon does not stop the tray; it falls back to a themed icon name.
  explicit ShellTray(const TrayOptions& options) {
    menu_ = gtk_menu_new();
    // A new menu has only a floating reference. Sinking it makes the tray an owner, and the
    // destructor gives that reference back.
    g_object_ref_sink(menu_);
    // The indicator takes an icon by name from a folder: the image goes to a private one.
    std::string icon = "image-missing";
    if (gchar* dir = g_dir_make_tmp("rezaza-tray-XXXXXX", nullptr)) {
      icon_dir_ = dir;
      g_free(dir);
      const std::string path = icon_dir_ + "/rezaza-tray.png";
      if (g_file_set_contents(path.c_str(), options.icon_png.data(), static_cast<gssize>(options.icon_png.size()),
                              nullptr)) {
        // Icons are looked up by name without the ".png"; the folder set as theme path below is
        // where this name resolves.
        icon = "rezaza-tray";
      }
    }
    indicator_ = app_indicator_new("rezaza", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_title(indicator_, options.tooltip.c_str());
    // A new indicator is passive, which hosts do not show, until it is made active.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }
  ~ShellTray() override {
    // Items disconnect from their widgets when destroyed, so they must go while the menu still
    // keeps those widgets alive.
    items_.clear();
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) g_object_unref(menu_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      // The error_code form does not report a failed removal by throwing, which a destructor must
      // not let out.
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  // Calls GTK directly, so it belongs on the main thread. The returned pointer is owned by the
  // tray and stays valid until the tray is destroyed: growing the vector moves the unique_ptrs,
  // not the items.
  TrayItem* AddItem(std::string label, TrayItemKind kind, std::function<void()> on_click) override {
    GtkWidget* item = kind == TrayItemKind::kCheck ? gtk_check_menu_item_new_with_label(label.c_str())
                                                   : gtk_menu_item_new_with_label(label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    // Widgets start hidden, so an item that is not shown would be missing from the menu.
    gtk_widget_show(item);
    items_.push_back(std::make_unique<ShellTrayItem>(item, std::move(on_click)));
    return items_.back().get();
  }
  // A separator has no label, state or click, so no ShellTrayItem is made and the menu alone owns
  // it.
  void AddSeparator() override {
    GtkWidget* item = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
  }

  // Main thread only: the menu the indicator holds (the one its host shows).
  GtkMenu* IndicatorMenu() const { return app_indicator_get_menu(indicator_); }

 private:
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Empty when no temporary folder could be made; the destructor then has nothing to remove.
  std::string icon_dir_;
  std::vector<std::unique_ptr<ShellTrayItem>> items_;
};

// ---- the application ----

class GtkApp;

// The application whose handler answers the shell's scheme; main thread only.
std::atomic<GtkApp*> g_current_app{nullptr};

// One toplevel window with its web view. The object outlives the GTK window: when the user closes
// it, OnDestroy clears the pointers and the object stays in the application's list. Methods
// therefore test the pointers on the main thread, inside the queued function, since the window may
// vanish between the call and its turn.
class ShellWindow : public Window {
 public:
  ShellWindow(GtkApp* app, WindowOptions options);
  // Main thread only. GTK keeps a toplevel alive until it is destroyed, and the window's
  // handlers point at this object and at the application: a window left behind would call
  // into freed memory at its next event (a late configure event, a message from the page).
  ~ShellWindow() override {
    if (content_ != nullptr) {
      // The message handler was connected with the application as its data, so it is found by app_
      // and not by this object.
      g_signal_handlers_disconnect_by_data(content_, app_);
      g_object_unref(content_);
    }
    if (window_ != nullptr) {
      // Disconnecting first means the destruction below does not call back into OnDestroy on an
      // object that is itself being destroyed.
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  void Navigate(std::string url) override {
    InvokeOnMain([this, url = std::move(url)] {
      if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
    });
  }
  void Show() override {
    InvokeOnMain([this] {
      if (window_ != nullptr) gtk_widget_show_all(window_);
    });
  }
  void Hide() override {
    InvokeOnMain([this] {
      if (window_ != nullptr) gtk_widget_hide(window_);
    });
  }
  void Focus() override {
    InvokeOnMain([this] {
      if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Restore() override {
    InvokeOnMain([this] {
      if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }

  // Main thread only.
  bool Visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }
  bool Alive() const { return window_ != nullptr; }
  // Asks in the same way as the close button: a delete event is sent, and on_close may refuse. The
  // window can still be alive when this returns.
  void Close() {
    if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
  }
  WebKitWebView* view() const { return view_; }

  // Main thread only.
  void Evaluate(const std::string& script) {
    // The length -1 means the script ends at its zero byte. No callback is passed, so neither the
    // script's result nor its errors come back.
    if (view_ != nullptr)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  GtkWindow* gtk_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

 private:
  // TRUE stops GTK from destroying the window, so an on_close that returns false keeps it open.
  // FALSE, also used when there is no on_close, lets destruction go on to OnDestroy.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    if (self->options_.on_close && !self->options_.on_close()) return TRUE;
    return FALSE;
  }
  // The view is a child of the window and goes with it, so both pointers are cleared together.
  // RunRole relies on this when it checks only window_.
  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
  }
  static gboolean OnConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ShellWindow*>(data)->ReportGeometry();
    // FALSE passes the event on; GTK's own handling needs it to track the window's size.
    return FALSE;
  }
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<ShellWindow*>(data);
    // changed_mask tells which bits changed in this event, and new_window_state gives their new
    // values. Only a maximise change is reported, as the geometry has no full-screen field filled
    // here.
    if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
      self->maximised_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      self->ReportGeometry();
    }
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
      self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    return FALSE;
  }
  // Runs for every configure event, so on_geometry may be called many times during one drag or
  // resize. While maximised, the bounds are those of the maximised window, and the flag lets the
  // receiver tell.
  void ReportGeometry() {
    if (window_ == nullptr || !options_.on_geometry) return;
    WindowGeometry g;
    gtk_window_get_position(GTK_WINDOW(window_), &g.bounds.x, &g.bounds.y);
    gtk_window_get_size(GTK_WINDOW(window_), &g.bounds.width, &g.bounds.height);
    g.maximised = maximised_;
    options_.on_geometry(g);
  }

  GtkWidget* BuildMenuBar(GtkApp* app, GtkAccelGroup* accel);
  void RunRole(GtkApp* app, MenuRole role);

  // What one menu item needs when it is activated. Its address is the signal's user data, so the
  // entries are held by unique_ptr and stay put while actions_ grows.
  struct MenuAction {
    ShellWindow* window;
    GtkApp* app;
    MenuRole role;
    std::function<void()> on_click;
  };

  GtkApp* const app_;
  const WindowOptions options_;
  // Held so that its message handler can be taken off even after the view has gone.
  WebKitUserContentManager* content_ = nullptr;       // main thread only
  std::vector<std::unique_ptr<MenuAction>> actions_;  // main thread only
  // Follows what the window manager reports in OnWindowState, not what was requested, so it is
  // also right when the user maximises the window by other means.
  bool maximised_ = false;                            // main thread only
  bool fullscreen_ = false;                           // main thread only
  GtkWidget* window_ = nullptr;    // main thread only
  WebKitWebView* view_ = nullptr;  // main thread only
};

// Owns the windows, tray, instance lock and request handler. The expected order is
// TakeInstanceLock, Init, then windows and tray, then Run, with destruction on the main thread.
class GtkApp : public App {
 public:
  explicit GtkApp(AppOptions options) : options_(std::move(options)) {}

  ~GtkApp() override {
    // The slot is cleared only if it still holds this application; a newer one that took over
    // keeps it. The exchange overwrites its first argument on a mismatch, hence the local copy.
    GtkApp* self = this;
    g_current_app.compare_exchange_strong(self, nullptr);
    // The signal sources carry a pointer to this application, so they must not outlive it.
    for (guint id : signal_sources_) {
      if (id != 0) g_source_remove(id);
    }
    // The instance goes first because its callback captures this application, while the tray and
    // windows are still there.
    instance_.reset();
    tray_.reset();
    windows_.clear();
  }

  // Needs an open display and the main thread's id already stored. Any failure here makes
  // NewGtkApp drop the application, whose destructor copes with a half-finished set-up.
  base::Status Init() {
    // Shared, so that a request still running on a worker keeps the handler alive after the
    // application is gone.
    handler_ = std::make_shared<const AssetHandler>(NewRuntimeHandler(options_.services, options_.assets));
    if (options_.transport != nullptr) RZ_TRY(options_.transport->ServeAssets(*handler_));

    context_ = webkit_web_context_get_default();
    // A scheme is registered once per web context; the application of the moment answers it.
    g_current_app.store(this);
    // The default web context lives as long as the process, so a second application in the same
    // process must not register the scheme again. The callback gets no user data and looks up
    // g_current_app instead.
    static std::once_flag registered;
    std::call_once(registered, [this] {
      webkit_web_context_register_uri_scheme(context_, std::string(kShellScheme).c_str(), &GtkApp::OnScheme, nullptr,
                                             nullptr);
      // Pages from the scheme count as secure contexts, and cross-origin requests to it are
      // allowed under CORS.
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kShellScheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kShellScheme).c_str());
    });

    g_set_application_name(options_.name.c_str());
    // GLib delivers these signals through the main loop, so OnSignal runs as ordinary code and may
    // do things a raw signal handler may not.
    signal_sources_ = {g_unix_signal_add(SIGINT, &GtkApp::OnSignal, this),
                       g_unix_signal_add(SIGTERM, &GtkApp::OnSignal, this)};
    return base::OkStatus();
  }

  base::Status TakeInstanceLock() {
    auto instance = SingleInstance::Acquire(options_.id, options_.args, [this](std::vector<std::string> args) {
      // Moves the launch arguments to the main loop, so on_second_launch can touch windows
      // directly. A launch reported from another thread before the loop runs waits in the queue.
      InvokeOnMain([this, args = std::move(args)]() mutable {
        if (options_.on_second_launch) options_.on_second_launch(std::move(args));
      });
    });
    if (!instance) return instance.error();
    instance_ = std::move(*instance);
    return base::OkStatus();
  }
  // True when Acquire succeeded but gave no instance. That is not an error; NewGtkApp answers it
  // with a null application.
  bool HandedOver() const { return instance_ == nullptr; }

  std::string StartURL() const override { return std::string(kShellScheme) + "://app/"; }

  // Builds GTK widgets directly, so it belongs on the main thread. The application owns the
  // window, and the pointer stays valid after the user closes it.
  Window* NewWindow(WindowOptions options) override {
    windows_.push_back(std::make_unique<ShellWindow>(this, std::move(options)));
    return windows_.back().get();
  }

  base::Status Run() override {
    gtk_main();
    // Must come before on_shutdown: tasks blocked in InvokeAndWait then give up, and a shutdown
    // that joins them can finish.
    g_loop_ended.store(true);
    if (options_.on_shutdown) options_.on_shutdown();
    return base::OkStatus();
  }

  void Quit() override {
    InvokeOnMain([this] {
      // Once quitting is settled, further requests do not ask should_quit again. A refusal leaves
      // the flag false, so a later request asks afresh.
      if (quitting_) return;
      if (options_.should_quit && !options_.should_quit()) return;
      quitting_ = true;
      gtk_main_quit();
    });
  }

  void EmitEvent(std::string name, std::string json_data) override {
    // The script is built once on the calling thread and then run in each window. Evaluate skips
    // windows that have been closed.
    InvokeOnMain([this, script = EventScript(name, json_data)] {
      for (const auto& w : windows_) w->Evaluate(script);
    });
  }

  void ShowMessage(const MessageDialog& d) override {
    // The dialog's data is captured by value, because the wait can end before the queued function
    // has run.
    InvokeAndWait<bool>([this, d] {
      const GtkMessageType type = d.style == DialogStyle::kWarning ? GTK_MESSAGE_WARNING
                                  : d.style == DialogStyle::kError ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_INFO;
      GtkWidget* dialog =
          gtk_message_dialog_new(Parent(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", d.title.c_str());
      // The text goes through "%s" because GTK treats this argument as a printf format; a message
      // such as "100% done" would otherwise be misread.
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
      ScheduleTestAnswer(GTK_DIALOG(dialog), d.title, /*folder=*/false);
      // Runs a nested main loop, so events and queued functions go on being handled while the
      // dialog is open.
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return true;
    });
  }

  // Returns the chosen path, or an empty string when the user cancels or the main loop has ended;
  // neither case is reported as an error.
  base::Result<std::string> SelectFolder(const FolderDialog& d) override {
    return InvokeAndWait<std::string>([this, d] {
      GtkWidget* dialog =
          gtk_file_chooser_dialog_new(d.title.c_str(), Parent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_create_folders(chooser, d.can_create_folders);
      gtk_file_chooser_set_select_multiple(chooser, FALSE);
      ScheduleTestAnswer(GTK_DIALOG(dialog), d.title, /*folder=*/true);
      std::string path;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The name is newly allocated and must be freed, and it is null when the choice has no
        // local path.
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
          path = name;
          g_free(name);
        }
        // A chooser answered by a test before it loaded the folder has no file name yet.
        if (const char* test = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "rezaza-test-folder"));
            test != nullptr && path != test) {
          path = test;
        }
      }
      gtk_widget_destroy(dialog);
      return path;
    });
  }

  // An error means that xdg-open could not be started. Its exit status is dropped, so success does
  // not prove that anything opened.
  base::Status OpenURL(std::string_view url) override {
    // The address is one argument of xdg-open; no shell reads it.
    auto child = base::Spawn({.path = "xdg-open", .args = {std::string(url)}, .group = base::ProcessGroup::kNew});
    if (!child) return child.error();
    // Not waited for, but reaped once it ends.
    base::BlockingExecutor().Post([child = std::move(*child)]() mutable {
      (void)child.Wait();
      child.Release();
    });
    return base::OkStatus();
  }

  std::vector<Rect> Monitors() override {
    std::vector<Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    // Without a display there are no monitors to list, and the caller gets an empty vector.
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle r;
      // The rectangles are in application pixels on the shared desktop, so a second monitor
      // usually has a non-zero x or y.
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      out.push_back({r.x, r.y, r.width, r.height});
    }
    return out;
  }

  Tray* NewTray(TrayOptions options) override;

  void SetClipboardText(std::string text) override {
    InvokeOnMain([text = std::move(text)] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    });
  }

  // Main thread only.
  ShellWindow* FirstWindow() const { return windows_.empty() ? nullptr : windows_.front().get(); }
  ShellTray* tray() const { return tray_.get(); }

  // Main thread only.
  WebKitWebContext* context() const { return context_; }
  const AppOptions& options() const { return options_; }

 private:
  // Picks the first visible window as the dialog's parent. With none visible the dialog opens
  // without a parent.
  GtkWindow* Parent() const {
    for (const auto& w : windows_) {
      if (GtkWindow* g = w->gtk_window(); g != nullptr && gtk_widget_get_visible(GTK_WIDGET(g))) return g;
    }
    return nullptr;
  }

  static gboolean OnSignal(gpointer data) {
    static_cast<GtkApp*>(data)->Quit();
    // The source stays installed, so a second signal can ask again after should_quit refused, and
    // the destructor finds a valid id to remove.
    return G_SOURCE_CONTINUE;
  }

  static void OnScheme(WebKitURISchemeRequest* request, gpointer) {
    // Null after the last application was destroyed; the scheme stays registered, so such requests
    // are answered with an error.
    GtkApp* self = g_current_app.load();
    if (self == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // fetch_add returns the count before adding, so exactly kMaxShellRequests can be under way.
    // The next caller sees the limit, takes its own count back and gets a 503.
    if (self->in_flight_->fetch_add(1) >= kMaxShellRequests) {
      self->in_flight_->fetch_sub(1);
      http::Response busy{.status = 503};
      busy.headers.Set("Content-Type", "text/plain; charset=utf-8");
      busy.body = "too many requests";
      FinishScheme(request, busy);
      return;
    }
    // Keeps the request alive until the queued completion has finished it. The lambda's captures
    // are evaluated here, so ReadSchemeRequest still runs on the main thread and only the handler
    // runs on the worker.
    g_object_ref(request);
    // Runtime calls may wait for the main loop (a dialog): they run away from it.
    base::BlockingExecutor().Post(
        [handler = self->handler_, in_flight = self->in_flight_, request, req = ReadSchemeRequest(request)]() mutable {
          auto res = std::make_shared<http::Response>();
          (*handler)(req, *res);
          InvokeOnMain([request, res, in_flight] {
            FinishScheme(request, *res);
            g_object_unref(request);
            in_flight->fetch_sub(1);
          });
        });
  }

  const AppOptions options_;
  std::shared_ptr<const AssetHandler> handler_;
  // Shared with the requests under way, whose completion lowers the count and may run after the
  // application is gone.
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;  // main thread only
  std::unique_ptr<ShellTray> tray_;                    // main thread only
  bool quitting_ = false;                              // main thread only
  std::vector<guint> signal_sources_;                  // main thread only
  std::unique_ptr<SingleInstance> instance_;
};

// Sets up the page's message channel and script, then the view, then the window around it. Every
// step calls GTK or WebKit directly, so this needs the main thread.
ShellWindow::ShellWindow(GtkApp* app, WindowOptions options) : app_(app), options_(std::move(options)) {
  content_ = webkit_user_content_manager_new();
  if (app->options().on_raw_message) {
    g_signal_connect(content_, "script-message-received::external",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       auto* a = static_cast<GtkApp*>(data);
                       // Converts whatever the page posted to text; a plain object arrives as
                       // "[object Object]", so pages should post strings.
                       char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       if (text != nullptr) {
                         a->options().on_raw_message(text);
                         g_free(text);
                       }
                     }),
                     app);
  }
  // Registered after the signal is connected, so no message can arrive in between unheard. It
  // happens even without on_raw_message: the page's calls then still work, and the messages are
  // dropped.
  webkit_user_content_manager_register_script_message_handler(content_, "external");
  // The script runs in every frame before the page's own scripts. The two null lists mean no
  // address is singled out or left out.
  if (!options_.injected_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options_.injected_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  // The context and content manager can be given only while the view is being constructed, hence
  // g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->context(), "user-content-manager", content_, nullptr));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  if (!options_.name.empty()) gtk_window_set_role(w, options_.name.c_str());
  gtk_window_set_default_size(w, options_.width, options_.height);
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A position needs both coordinates; with just one of them given, the window is centred.
  if (options_.x && options_.y) {
    gtk_window_move(w, *options_.x, *options_.y);
  } else {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  // Asked for before the window is shown, so it opens maximised and keeps the default size for
  // when it is restored.
  if (options_.maximised) gtk_window_maximize(w);
  if (options_.background) {
    const Colour& c = *options_.background;
    // Scales each channel to the range 0 to 1 that GDK uses: 255 becomes 1.0 and 51 becomes 0.2.
    const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  // Connected before the window is shown, so its first size and state events are seen too.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&ShellWindow::OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&ShellWindow::OnDestroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&ShellWindow::OnConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&ShellWindow::OnWindowState), this);

  // Ctrl+Q quits like the menu's Quit.
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_accel_group_connect(
      accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
      g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
                       static_cast<GtkApp*>(data)->Quit();
                       return TRUE;
                     }),
                     app, nullptr));
  if (options_.menu.empty()) {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  } else {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), BuildMenuBar(app, accel), FALSE, FALSE, 0);
    // The view takes all spare height, while the menu bar above keeps its natural one.
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
  }
  gtk_window_add_accel_group(w, accel);
  // The window now holds its own reference to the group.
  g_object_unref(accel);
  gtk_widget_show_all(window_);
}

namespace {

// How a built-in role appears in the menu: its text and its shortcut.
struct RoleLook {
  const char* label;
  guint key;  // 0: none
  GdkModifierType mods;
  // The web view answers these keys itself; the menu only shows them.
  bool shown_only;
};

// An underscore marks the letter used with Alt. Custom items and separators get an empty look,
// since BuildMenuBar handles them before asking. The switch has no default, so the compiler can
// warn when a new role is not covered.
RoleLook LookOf(MenuRole role) {
  switch (role) {
    case MenuRole::kAbout:
      return {"_About", 0, GdkModifierType(0), false};
    case MenuRole::kQuit:
      return {"_Quit", GDK_KEY_q, GDK_CONTROL_MASK, true};  // the window's own Ctrl+Q
    case MenuRole::kCut:
      return {"Cu_t", GDK_KEY_x, GDK_CONTROL_MASK, true};
    case MenuRole::kCopy:
      return {"_Copy", GDK_KEY_c, GDK_CONTROL_MASK, true};
    case MenuRole::kPaste:
      return {"_Paste", GDK_KEY_v, GDK_CONTROL_MASK, true};
    case MenuRole::kSelectAll:
      return {"Select _All", GDK_KEY_a, GDK_CONTROL_MASK, true};
    case MenuRole::kReload:
      return {"_Reload", GDK_KEY_r, GDK_CONTROL_MASK, false};
    case MenuRole::kFullScreen:
      return {"Toggle _Full Screen", GDK_KEY_F11, GdkModifierType(0), false};
    case MenuRole::kMinimise:
      return {"_Minimise", GDK_KEY_m, GDK_CONTROL_MASK, false};
    case MenuRole::kZoom:
      return {"_Zoom", 0, GdkModifierType(0), false};
    case MenuRole::kCustom:
    case MenuRole::kSeparator:
      break;
  }
  return {"", 0, GdkModifierType(0), false};
}

// "CmdOrCtrl+," and the like: Control and the one key after the last "+".
bool ParseAccelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  mods = GdkModifierType(0);
  std::string_view rest = text;
  // "CmdOrCtrl+," sets Control and leaves ",", which is accepted. "Ctrl+Shift+K" leaves "Shift+K",
  // which is longer than one character and refused. A bare "K" is accepted without any modifier.
  for (std::string_view prefix : {"CmdOrCtrl+", "Ctrl+", "Control+"}) {
    if (rest.starts_with(prefix)) {
      mods = GDK_CONTROL_MASK;
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.size() != 1) return false;
  // Lower-cased so that "Ctrl+K" and "Ctrl+k" name the same key.
  key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(rest[0])));
  return key != 0;
}

}  // namespace

// Builds the bar from options_.menu and adds one entry to actions_ for each item that is not a
// separator. The caller must put the returned bar into a container, which then owns it.
GtkWidget* ShellWindow::BuildMenuBar(GtkApp* app, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& sub : options_.menu) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuItem& item : sub.items) {
      if (item.role == MenuRole::kSeparator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = nullptr;
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      bool shown_only = false;
      if (item.role == MenuRole::kCustom) {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        // An accelerator that cannot be read costs the item only its shortcut; clicking it still
        // works. The key is reset because the parser may already have written to it.
        if (!item.accelerator.empty() && !ParseAccelerator(item.accelerator, key, mods)) key = 0;
      } else {
        const RoleLook look = LookOf(item.role);
        widget = gtk_menu_item_new_with_mnemonic(look.label);
        key = look.key;
        mods = look.mods;
        shown_only = look.shown_only;
      }
      if (key != 0) {
        if (shown_only) {
          // Only draws the shortcut beside the text, so the key press itself is left to the web
          // view, or to the window's own Ctrl+Q.
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, mods);
        } else {
          // Here the key really is bound: pressing it emits "activate", just as a click does.
          gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
      }
      actions_.push_back(std::make_unique<MenuAction>(MenuAction{this, app, item.role, item.on_click}));
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* a = static_cast<MenuAction*>(data);
                         if (a->role == MenuRole::kCustom) {
                           if (a->on_click) a->on_click();
                         } else {
                           a->window->RunRole(a->app, a->role);
                         }
                       }),
                       actions_.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void ShellWindow::RunRole(GtkApp* app, MenuRole role) {
  // The window may have been destroyed; view_ is cleared at the same moment, so this check covers
  // both.
  if (window_ == nullptr) return;
  GtkWindow* w = GTK_WINDOW(window_);
  switch (role) {
    case MenuRole::kAbout:
      // The arguments are property names and values in pairs, and the null ends the list.
      gtk_show_about_dialog(w, "program-name", app->options().name.c_str(), "comments",
                            app->options().description.c_str(), nullptr);
      break;
    case MenuRole::kQuit:
      app->Quit();
      break;
    case MenuRole::kCut:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuRole::kCopy:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuRole::kPaste:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuRole::kSelectAll:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case MenuRole::kReload:
      webkit_web_view_reload(view_);
      break;
    case MenuRole::kFullScreen:
      // Decided by the last state the window manager reported, so it also works when full screen
      // was left in some other way.
      if (fullscreen_) {
        gtk_window_unfullscreen(w);
      } else {
        gtk_window_fullscreen(w);
      }
      break;
    case MenuRole::kMinimise:
      gtk_window_iconify(w);
      break;
    case MenuRole::kZoom:
      if (maximised_) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      break;
    case MenuRole::kCustom:
    case MenuRole::kSeparator:
      break;
  }
}

// An application has one tray at a time. The new one is built first, then the earlier one is
// destroyed, and pointers to it or its items become invalid.
Tray* GtkApp::NewTray(TrayOptions options) {
  tray_ = std::make_unique<ShellTray>(options);
  return tray_.get();
}

}  // namespace

// Returns an error, a null application when the launch was handed over, or a ready one. The
// calling thread becomes the main thread and must also be the one that calls Run.
base::Result<std::unique_ptr<App>> NewGtkApp(AppOptions options) {
  auto app = std::make_unique<GtkApp>(std::move(options));
  // Taken before the display is opened, so a second launch can end without starting GTK.
  RZ_TRY(app->TakeInstanceLock());
  if (app->HandedOver()) return std::unique_ptr<App>();
  if (!gtk_init_check(nullptr, nullptr)) return base::Error("cannot open the display");
  // Must precede Init and any window: from here on, calls on this thread run at once instead of
  // being queued.
  g_main_thread.store(std::this_thread::get_id());
  // Cleared for a process that runs one application after another; left true, it would make
  // InvokeAndWait give up at once.
  g_loop_ended.store(false);
  RZ_TRY(app->Init());
  return std::unique_ptr<App>(std::move(app));
}

// Independent of GtkApp: the notification library is set up at first use, so no application has to
// exist.
std::unique_ptr<Notifications> NewGtkNotifications(std::string app_name) {
  return std::make_unique<GtkNotifications>(std::move(app_name));
}

// An empty function brings back ordinary dialogs. The choice is made when a dialog opens, so one
// already waiting for the user is not affected.
void AnswerDialogsForTesting(std::function<DialogAnswer(std::string_view title)> answer) {
  std::lock_guard lock(g_answer_mu);
  g_answer = std::move(answer);
}

namespace {

// The GTK application behind `app`, or null for another shell's.
GtkApp* AsGtk(App& app) { return dynamic_cast<GtkApp*>(&app); }

// Matches by prefix and returns the first hit: "Open" finds "Open folder". The item still belongs
// to the menu, and the caller must be on the main thread.
GtkMenuItem* FindTrayItem(GtkApp* app, std::string_view label) {
  if (app == nullptr || app->tray() == nullptr) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(app->tray()->IndicatorMenu()));
  GtkMenuItem* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    // A separator is also a menu item by type, so it has to be excluded explicitly.
    if (GTK_IS_SEPARATOR_MENU_ITEM(l->data) || !GTK_IS_MENU_ITEM(l->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    if (text != nullptr && std::string_view(text).starts_with(label)) found = GTK_MENU_ITEM(l->data);
  }
  // Frees the list's own nodes; the widgets in it are borrowed from the menu.
  g_list_free(children);
  return found;
}

}  // namespace

// Lists the menu held by the indicator, not the tray's own records, so a test sees what a host
// would show. The result is empty when there is no tray.
std::vector<TrayEntryForTesting> TrayMenuForTesting(App& app) {
  return InvokeAndWait<std::vector<TrayEntryForTesting>>([&app] {
    std::vector<TrayEntryForTesting> out;
    GtkApp* gtk = AsGtk(app);
    if (gtk == nullptr || gtk->tray() == nullptr) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk->tray()->IndicatorMenu()));
    for (GList* l = children; l != nullptr; l = l->next) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
        out.push_back({.label = "-"});
        continue;
      }
      if (!GTK_IS_MENU_ITEM(l->data)) continue;
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      TrayEntryForTesting e{.label = text != nullptr ? text : "",
                            .enabled = gtk_widget_get_sensitive(GTK_WIDGET(l->data)) != FALSE};
      // Ordinary items have no tick, so `checked` is left at its default for them.
      if (GTK_IS_CHECK_MENU_ITEM(l->data)) e.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(l->data));
      out.push_back(std::move(e));
    }
    g_list_free(children);
    return out;
  });
}

bool ActivateTrayItemForTesting(App& app, std::string_view label) {
  // Copied, because the queued function may outlive the caller's view of the text.
  const std::string want(label);
  return InvokeAndWait<bool>([&app, want] {
    GtkMenuItem* item = FindTrayItem(AsGtk(app), want);
    // A disabled item is refused, as a user could not click it either.
    if (item == nullptr || !gtk_widget_get_sensitive(GTK_WIDGET(item))) return false;
    // The signal is delivered synchronously, so the click's action has already run when true is
    // returned.
    gtk_menu_item_activate(item);
    return true;
  });
}

std::string ClipboardTextForTesting() {
  return InvokeAndWait<std::string>([] {
    // Runs a nested main loop until the clipboard's owner answers. The result is null when there
    // is no text, which becomes an empty string.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
  });
}

// False for a hidden window, for a closed one, and when there is no window at all.
bool WindowVisibleForTesting(App& app) {
  return InvokeAndWait<bool>([&app] {
    GtkApp* gtk = AsGtk(app);
    return gtk != nullptr && gtk->FirstWindow() != nullptr && gtk->FirstWindow()->Visible();
  });
}

// Differs from visibility in that a hidden window is still alive; only destruction makes this
// false.
bool WindowAliveForTesting(App& app) {
  return InvokeAndWait<bool>([&app] {
    GtkApp* gtk = AsGtk(app);
    return gtk != nullptr && gtk->FirstWindow() != nullptr && gtk->FirstWindow()->Alive();
  });
}

void CloseWindowForTesting(App& app) {
  InvokeAndWait<bool>([&app] {
    if (GtkApp* gtk = AsGtk(app); gtk != nullptr && gtk->FirstWindow() != nullptr) gtk->FirstWindow()->Close();
    // InvokeAndWait needs a value to hand back, so a constant stands for "done". The closing
    // itself may still be pending or be refused by on_close.
    return true;
  });
}

// True once the loop has run the function; false, the empty bool, after the loop has ended. Called
// from another thread before the loop starts, it waits.
bool MainLoopAnswersForTesting() {
  return InvokeAndWait<bool>([] { return true; });
}

}  // namespace rezaza::desktop::shell
