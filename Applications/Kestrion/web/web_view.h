#pragma once
// VezWebView: the web view every message document is shown in. It loads one
// HTML string that the display generator produced and nothing else:
//   - the fixed schemes are registered before QApplication exists
//     (`register_schemes`) and served by our handler; the page itself comes
//     from the handler under the view's exact page URL, so its size is not
//     bounded by the engine's data-URL limit;
//   - a request interceptor, set on the page before its first load, refuses
//     every request outside "cid", "kstn-internal" and this view's private
//     URLs (request_policy.h); a load without it is a broken invariant;
//   - the page's own scripts, DNS prefetch, hyperlink auditing, plug-ins,
//     navigate-on-drop, new windows and permissions are off; only the page URL
//     may navigate the main frame, and a clicked link goes to `link_clicked`
//     marked as coming from message content.
// Our scripts run in the application's isolated world, never the page's.
//
// Ownership: a QWidget owned by its parent; every view shares one
// off-the-record profile (`shared_profile`) and so one renderer process pool.
// Main thread only.
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>
#include <QtWebEngineCore/QWebEngineUrlSchemeHandler>
#include <QtWebEngineWidgets/QWebEngineView>
#include <toolkit/web_eval_queue.h>

#include <functional>

class QWebEngineProfile;

namespace vez::web {

// Registers "kstn-internal", "cid" and the private schemes with the engine;
// must run before QApplication is made (the engine reads them at start).
void register_schemes();

// The profile of every message web view: off the record, no persistent
// cookies, no HTTP cache on disk, our scheme handler installed.
QWebEngineProfile* shared_profile();

// Answers a private or "cid" URL for a view: the bytes and their MIME type,
// or false for "not found". Set by the owner (the viewer, or a test).
using resource_resolver_t = std::function<bool(QUrl const& url, QByteArray& data, QByteArray& mime_type)>;

class request_interceptor_t : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
public:
  explicit request_interceptor_t(QString view_id, QObject* parent = nullptr);
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
  int refused_count() const { return _refused; }

private:
  QString _view_id;
  int _refused = 0;
};

class VezWebPage : public QWebEnginePage {
  Q_OBJECT
public:
  VezWebPage(QString view_id, QObject* parent);
  QString const& view_id() const { return _view_id; }
  request_interceptor_t* interceptor() const { return _interceptor; }
  void set_page_url(QUrl url) { _page_url = std::move(url); }

Q_SIGNALS:
  void link_clicked(QUrl const& url, bool from_message_content);

protected:
  bool acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, QString const&, int, QString const&) override {}

private:
  QString _view_id;
  QUrl _page_url;
  request_interceptor_t* _interceptor = nullptr;
};

class VezWebView : public QWebEngineView {
  Q_OBJECT
public:
  explicit VezWebView(QWidget* parent = nullptr);
  ~VezWebView() override;

  // Loads `html` under the view's page URL. Skips HTML equal to what is shown
  // when `skip_load_if_unchanged` is set (the default).
  void load_html(QString const& html);
  void reset_view();
  QString const& view_id() const { return _page->view_id(); }
  VezWebPage* web_page() const { return _page; }
  bool is_currently_loading() const { return _loading; }
  double content_height() const { return _height; }
  double caret_location() const { return _caret; }
  bool skip_load_if_unchanged = true;
  bool always_full_size = false;
  virtual double minimum_height() const { return 40; }

  void set_resource_resolver(resource_resolver_t resolver);

  // Runs `script` in our isolated world; per identifier at most one runs and
  // the latest waits; results of an earlier page are dropped.
  using completion_t = std::function<void(QVariant const& result)>;
  void ordered_evaluate(QString const& identifier, QString const& script, completion_t completion);

  // The user's font and zoom, applied by script; the family is escaped.
  void update_font(QString const& family, double point_size, bool fixed_pitch_view);
  void update_zoom(double factor);

  QSize sizeHint() const override;

  // The engine's context-menu entries this view keeps: nothing that opens a
  // window, reloads, navigates history, saves, downloads or inspects; copying
  // an image only when it is not a blocked-image placeholder.
  static bool keeps_menu_action(QWebEnginePage::WebAction action, QUrl const& image_url);

protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

Q_SIGNALS:
  void link_clicked(QUrl const& url, bool from_message_content);
  void hovered_link_changed(QString const& untrusted_url);
  void height_changed(double height);
  void finished_loading();

private:
  void did_finish_load(bool ok);
  void report_height(QVariant const& value);

  VezWebPage* _page = nullptr;
  QString _displayed_html;
  bool _has_displayed = false;
  bool _loading = false;
  bool _ready_for_display = false;
  double _height = 0;
  double _caret = -1;
  quint64 _generation = 0;
  vez::toolkit::web_eval_queue_t _queue;
};

} // namespace vez::web
