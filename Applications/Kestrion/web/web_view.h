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
//   - the page's own scripts, DNS prefetch (which no document of the page,
//     frames included, can turn back on), hyperlink auditing, plug-ins,
//     navigate-on-drop, new windows and permissions are off; only the page URL
//     may navigate the main frame, and a clicked link goes to `link_clicked`
//     marked as coming from message content, also one the user opens into a
//     new window (target "_blank", a middle or Ctrl click), which opens none.
// Our scripts run in the application's isolated world, never the page's.
//
// Ownership: a QWidget owned by its parent; every view shares one
// off-the-record profile (`shared_profile`) and so one renderer process pool.
// Main thread only.
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QPageLayout>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>
#include <QtWebEngineCore/QWebEngineUrlSchemeHandler>
#include <QtWebEngineWidgets/QWebEngineView>
#include <toolkit/command_router.h>
#include <toolkit/font_manager.h>
#include <toolkit/web_eval_queue.h>

#include <functional>
#include <optional>

class QColor;
class QWebEngineProfile;
class VezUserDefaults;

namespace vez::web {

// Registers "kstn-internal", "cid" and the private schemes with the engine;
// must run before QApplication is made (the engine reads them at start).
// "kstn-internal" has a host ("kstn-internal://web-view/..."), so every page
// of every view is of one site: a view's next document stays in its
// renderer, and with one process per site (below) new views join it.
void register_schemes();

// The renderer processes the program allows, whatever the number of views:
// past it, new pages share the existing renderers (see ARCHITECTURE).
inline constexpr int renderer_process_limit = 4;
// The engine's switches with the program's process model added: one
// renderer per site ("--process-per-site", so message views share one
// running renderer instead of each starting its own) and the renderer
// limit. A limit or process model the user already gave stays, and so does
// everything else in `flags`.
QByteArray chromium_flags_with_renderer_limit(QByteArray const& flags);
// What the program does before QApplication: the schemes, and the switches
// above in QTWEBENGINE_CHROMIUM_FLAGS.
void prepare_engine();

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
  QString const& view_id() const { return _view_id; }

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
  // Hides the engine's setter so that the page always knows whether its
  // interceptor is in place: anything but ours leaves it without one.
  void setUrlRequestInterceptor(QWebEngineUrlRequestInterceptor* interceptor);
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
  bool _coming_back = false; // discarded, and not loaded again yet
};

// Font: a font target (toolkit/font_manager.h) once the owner names its
// user-defaults key; the stored font and "KsMessagesWebViewMinimumFontSize"
// are followed as they change.
// Commands: "copySelectionToFindPboard:" and "copySelectionToReplacePboard:"
// (the Edit menu's "Use Selection for Find" and "for Replace").
class VezWebView : public QWebEngineView, public VezFontManagerTarget, public VezCommandTarget {
  Q_OBJECT
public:
  explicit VezWebView(QWidget* parent = nullptr);
  ~VezWebView() override;

  // Heights: with `coalesce_height_changes` set (the container batches its
  // layout), a new height is announced by `height_changed` and applied to the
  // size hint only at `submit_height_change`; without it at once.
  bool coalesce_height_changes = false;
  void submit_height_change();
  // Elements with an "href" in the loaded page, counted after each load.
  quint64 number_of_references() const { return _number_of_references; }

  void set_font_defaults_identifier(std::string key);
  std::string font_defaults_identifier() const override { return _font_defaults_identifier; }
  std::optional<QFont> default_font() const override;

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
  // Measures the page again (after a click or key that may have changed it).
  void update_height();

  // Memory: a view shown and then hidden by its owner (not a minimised
  // window; never a view that was not shown, such as one printing) gives its
  // page's memory back once the page has loaded and been measured: the page
  // is discarded, and the engine loads it again when the view shows. The
  // reported height stays meanwhile, so a stack holding the view keeps its
  // place; the reload goes through the same interceptor, scripts and
  // isolated world, and the font and zoom are applied again after it.
  bool discard_when_hidden = true;
  bool is_discarded() const { return _page->lifecycleState() == QWebEnginePage::LifecycleState::Discarded; }
  // Kept awake, a hidden view keeps its page (a stack keeps the views near
  // its visible area ready), and a discarded page is made anew now: that is
  // the expensive part of waking, while the load it starts runs on its own
  // and the view is loading until measured again. Let go, a hidden view
  // gives its page back as above.
  void keep_page_awake(bool awake);
  bool page_kept_awake() const { return _kept_awake; }

  void set_resource_resolver(resource_resolver_t resolver);

  // A spare view waiting in a pool: loads its empty page, which brings its
  // page into the shared renderer, once no shown web view is loading (or
  // after a few seconds at most). Every page that joins the renderer makes
  // it work again on each document shown in it, so the page being read
  // paints first. A message loaded meanwhile makes the empty page needless.
  void load_empty_page_when_quiet();

  // Runs `script` in our isolated world; per identifier at most one runs and
  // the latest waits; results of an earlier page are dropped.
  using completion_t = std::function<void(QVariant const& result)>;
  void ordered_evaluate(QString const& identifier, QString const& script, completion_t completion);
  // Runs `script` in our isolated world at once, even beside another of the
  // same identifier; every completion is called (unless the page changed).
  void evaluate(QString const& identifier, QString const& script, completion_t completion);

  // The user's font and zoom, applied by script; the family is escaped.
  void update_font(QString const& family, double point_size, bool fixed_pitch_view);
  void update_zoom(double factor);

  QSize sizeHint() const override;

  // The selection, from the page's reports (the engine says when it changed).
  // HTML and Markdown are empty for an empty selection and absent after a
  // reset or while the page is asked; all of it is the message's text.
  std::optional<QString> const& selected_html() const { return _selected_html; }
  std::optional<QString> const& selected_markdown() const { return _selected_markdown; }
  std::optional<QString> selected_plain_text() const;
  // A report as the selection script gives it: {"html", "white-space", "text"};
  // anything else is ignored.
  void handle_selection_report(QVariant const& body);
  void did_update_selected_html(QString const& html);
  // Asks the page for its selection now (after a key or mouse-up of our own).
  void update_selected_html();
  // Puts the selection's text into the find or replace pasteboard; false (and
  // a beep) with nothing selected, leaving the pasteboard as it was.
  bool copy_selection_to_find_pasteboard();
  bool copy_selection_to_replace_pasteboard();

  // Search: marks every occurrence of `text`, then `did_highlight(identifier)`
  // with `number_of_search_results` set (absent when the search failed).
  void highlight_all_occurrences(QString const& text, QString const& identifier);
  void remove_all_highlights();
  // Makes occurrence `index` current (-1: none) and reports its position.
  void highlight_index(int index, QString const& identifier);
  void dehighlight_index(QString const& identifier) { highlight_index(-1, identifier); }
  std::optional<int> const& number_of_search_results() const { return _number_of_search_results; }
  bool dark_mode_used_for_html = false;

  // The engine's context-menu entries this view keeps: nothing that opens a
  // window, reloads, navigates history, saves, downloads or inspects; copying
  // an image only when it is not a blocked-image placeholder.
  static bool keeps_menu_action(QWebEnginePage::WebAction action, QUrl const& image_url);

  // Links and images (web_view_focus.cc): the link and image under the
  // pointer, or of the element with the keyboard focus (read after each key
  // release without Ctrl, Alt or Meta); the page's text, untrusted. Empty
  // when there is none.
  QUrl const& hovered_url() const { return _hovered_url; }
  QUrl const& src_url() const { return _src_url; }
  // A report [link or null, image or null, link text or null], as the link
  // scripts give it; anything else clears link and image.
  void handle_hovered_values(QVariant const& values);
  // Reads the link and image at a point of the view (after the pointer
  // moved) or of the focused element.
  void update_hovered_url(QPointF point);
  void update_focused_url();
  // The document as the engine lays it out for paper, as PDF bytes; empty
  // when printing failed. `done` runs later on the main thread.
  void print_to_pdf(QPageLayout const& layout, std::function<void(QByteArray const& pdf)> done);

protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void childEvent(QChildEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
  void link_clicked(QUrl const& url, bool from_message_content);
  void hovered_link_changed(QString const& untrusted_url);
  void height_changed(double height);
  void finished_loading();
  void did_update_layout();
  void did_highlight(QString const& identifier);
  void did_highlight_index(int index, double position, double height, QString const& identifier);
  void selection_changed();
  void did_update_url(QUrl const& url, QString const& title);
  void did_update_image_url(QUrl const& url);

private:
  void did_finish_load(bool ok);
  void measure_after_load();
  void start_load(QByteArray bytes);
  void enter_message_site();
  void reload_after_crash();
  void report_height(QVariant const& value);
  void index_references();
  void apply_height();
  void apply_minimum_font_size();
  void apply_user_font();
  bool copy_selection_to(int kind);
  void did_update_url_and_title(QUrl const& url, QString const& title);
  void did_update_src_url(QUrl const& url);
  void check_focus_after_key();
  void discard_if_hidden();
  void did_change_lifecycle_state(QWebEnginePage::LifecycleState state);

  VezWebPage* _page = nullptr;
  bool _displays_content = false; // a non-empty document was loaded last
  bool _has_displayed = false;
  bool _loading = false;
  bool _ready_for_display = false;
  double _height = 0;
  double _applied_height = 0; // what the size hint says
  double _caret = -1;
  quint64 _generation = 0;
  vez::toolkit::web_eval_queue_t _queue;
  std::optional<QString> _selected_html, _selected_markdown, _recently_selected_plain_text;
  bool _js_code_loaded = false;
  bool _has_new_height = false;
  quint64 _number_of_references = 0;
  std::string _font_defaults_identifier;
  VezFontTargetWatcher* _font_watcher = nullptr;
  VezUserDefaults* _defaults = nullptr;
  std::optional<int> _number_of_search_results;
  QUrl _hovered_url, _src_url;
  bool _was_focused = false;
  bool _restoring = false; // reloading after a discard
  bool _hidden_by_owner = false; // shown once, then hidden (not minimised)
  bool _searching = false; // highlights asked for and not removed
  bool _kept_awake = false; // by the owner, while hidden
  QString _font_script, _zoom_script; // applied again after a discard
  bool _entered_site = false; // a page of ours was loaded or asked for
  bool _entering_site = false; // the empty page shown first is loading
  bool _page_waits = false; // a message waits for that empty page
  QByteArray _waiting_page;
};

// HTML to Markdown for copying a selection; `completion` runs later on the
// main thread with the text (empty when nothing could be parsed).
void turn_down(QString const& html, std::function<void(QString const& markdown)> completion);

// The process's search prefix ("UUID_" + a fresh UUID with "_" for "-") and
// the search scripts with it in place of their "UUID" token; made once.
QString const& search_prefix();
QString const& search_code();

// "rgba(r, g, b, a)" of a colour in sRGB.
QString css_color(QColor const& color);

} // namespace vez::web
