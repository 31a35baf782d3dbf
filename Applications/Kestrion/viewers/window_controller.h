#pragma once
// The controller of every window built from a layout file: it makes the
// window from a window state dictionary, builds the viewer tree, finds the
// viewer that performs each command, offers the show and hide items of its
// viewers, switches layouts keeping the viewers' state, and saves and
// restores the window's frame and state.
//
// The window state dictionary: "layoutType" (default "mailboxes"),
// "layoutFilename" (default "default.plist"), "frame" (the window's frame as
// "{{x, y}, {width, height}}" in Qt's screen coordinates, top-left origin)
// and "viewerStates" (viewer identifier to that viewer's state).
//
// The last single window of a type keeps its frame for the next one under
// its frame name ("KsMailboxes", toolkit/window_frame.h); one left
// maximised comes back maximised over the normal frame it keeps.
//
// A layout that does not build falls back (layout_build.h); the window then
// shows one alert, once in its life, however often its layouts fail. Saved
// frames are moved and shrunk onto the screens present, and once shown
// with the window's title bar and borders (a compositor such as Wayland's
// may still place the window itself).
//
// Lifetime: the creator owns the controller until `show_window()`; from then
// the controller lives as long as its window and goes when it closes.
// Main thread only.
#include "layout_build.h"
#include "layout_files.h"
#include "viewer_controller.h"
#include "viewer_registry.h"

#include <toolkit/command_router.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class VezDeleteKeyWindow;
class VezToolbarController;

class KsWindowController : public QObject, public VezCommandTarget {
public:
  explicit KsWindowController(plist::dictionary_t const& state,
    KsViewerRegistry const& registry = KsViewerRegistry::standard(),
    ks::layouts::sources_t sources = ks::layouts::default_sources());
  ~KsWindowController() override;

  // How a failed layout is told to the user; tests replace it, and an empty
  // one puts the default back: a warning dialog over the window.
  using alert_presenter_t = std::function<void(KsWindowController*, KsLayoutFailure const&)>;
  static void set_alert_presenter(alert_presenter_t presenter);

  std::string const& layout_type() const { return _layout_type; }
  std::string const& layout_filename() const { return _layout_filename; }
  std::string const& unique_identity() const { return _unique_identity; }
  bool in_layout_update() const { return _in_layout_update; }
  std::int64_t build_number() const { return _build.build_number; }
  ks::layouts::sources_t const& sources() const { return _sources; }
  int alerts_shown() const { return _alerts_shown; }

  // The window, made and built on first use.
  VezDeleteKeyWindow* window();
  bool is_window_loaded() const { return _loaded; }
  void show_window();

  void setup_layout();
  void cleanup_layout();
  void reload_layout();
  // Switches to another layout file of the same type, keeping the viewers'
  // state; the file in use, or one outside the Layouts folders, changes
  // nothing (the latter falls back like any layout that does not build).
  // In a composer, "default.plist" and "previewer.plist" only move the
  // preview ("togglePreviewLocation:" of the viewer "messageView") and are
  // remembered in "KsComposerLayoutFilename". An edited window
  // (isWindowModified) asks first.
  void change_layout(std::string const& filename);
  void continue_change_layout(bool go_on);
  std::string const& pending_layout_filename() const { return _pending_layout_filename; }

  // Asks whether to save an edited document before it goes away; windows
  // that edit documents answer. Here: a broken invariant, answered no.
  virtual void ask_to_save(std::function<void(bool go_on)> completion);
  // Whether the window may close now; an edited one asks first and closes
  // itself when the answer lets it.
  bool window_should_close();
  // The window closes now (it may not be asked to stay any more).
  virtual void window_will_close() { }

  // The window tabbing mode every window takes when it loads: 0 automatic,
  // 1 preferred, 2 disallowed. The shell sets 1 around opening a mailbox in
  // a new tab and 2 around opening one in a new window, then 0 again. This
  // desktop has no window tabs: each window only keeps the mode it took
  // (`tabbing_mode()`) for the shell to read; a composer takes
  // "KsComposerWindowTabbingMode" instead when that is not 0.
  static void set_explicit_tabbing_mode(int mode);
  static int explicit_tabbing_mode();
  int tabbing_mode() const { return _tabbing_mode; }

  // Another window this one belongs with: the window a message was
  // opened from. Not owned; null once that window has gone.
  KsWindowController* related_window_controller() const { return _related.data(); }
  void set_related_window_controller(KsWindowController* related) { _related = related; }

  KsViewController* root_controller() const { return _build.root.get(); }
  // Whether two widgets belong to the same viewer (neither to none).
  bool is_view_related_to_view(QWidget* one, QWidget* other) const;
  std::vector<KsViewController*> const& sorted_viewers() const { return _build.sorted; }
  KsViewController* view_controller_for_identifier(std::string const& identifier) const;
  VezToolbarController* toolbar_controller() const { return _toolbar.get(); }

  // Commands: the toolbar, the viewer of the focused widget, the viewers
  // from the deepest and last up, then this controller.
  VezCommandTarget* target_for(std::string const& command);
  VezCommandRouter const& router() const { return _router; }
  bool perform(std::string const& command) { return _router.perform(command); }
  bool validate(QAction* action) { return _router.validate(action); }
  // Key equivalents the viewers take before the menus (deepest first).
  virtual bool perform_key_equivalent(std::string const& event_string);
  // A swipe turned into an arrow key for the focused widget: dx −1 is "→",
  // +1 "←"; else dy −1 "↓", +1 "↑"; anything else nothing.
  bool swipe(int dx, int dy);

  // Appends the show and hide items of the viewers that have a
  // `toggleMenuTitle`: "Show" or "Hide" and the title; with a
  // `toggleSelector` the title alone, or "Toggle" and the title when the
  // command's target answers "shouldShowPreview" (a viewer with a preview
  // registers it as a query).
  void menu_needs_update(QMenu* menu);

  plist::dictionary_t current_state(bool for_history);
  void restore_state(plist::dictionary_t const& state, bool for_history);

  // Writes the window's frame and its tree of widgets, with their sizes,
  // policies and hidden flags, to standard error ("dumpViews:").
  void dump_views();

  void set_needs_window_title_update(bool needed);
  virtual void update_window_title();

  QRect window_frame_for_saving() const;
  void save_frame();
  // "KsMailboxes" for "mailboxes".
  std::string frame_name() const;
  static std::string frame_defaults_key(std::string const& frame_name);
  static QSize content_size(std::string const& layout_type);

  // The frame text and its reading; nothing for text that is no frame.
  static std::string frame_string(QRect const& frame);
  static std::optional<QRect> parse_frame(std::string const& text);
  // The frame moved, and shrunk if need be, onto the screen it overlaps
  // most, or onto the primary screen when it overlaps none.
  static QRect clamp_to_screens(QRect const& frame);

  // The open layout windows, oldest first.
  static std::vector<KsWindowController*> const& open_controllers();
  // The shown layout windows, the frontmost first. Qt tells no stacking
  // order, so the order is that of activation: the window last activated
  // (or shown) first, then the others as they were activated before.
  static std::vector<KsWindowController*> front_to_back();
  // Closes every shown layout window as the user would, so each keeps what
  // closing keeps (its frame, the state of the mailbox it shows); an edited
  // window that asks first stays. The program calls it as it ends.
  static void close_open_windows();

  // A viewer made its Tab stops again (a new row of buttons): the window's
  // keyboard loop is linked again over them, or the new ones are outside it.
  void key_views_changed();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void load_window();
  void add_toolbar();
  void setup_key_view_loop();
  void focus_viewer(std::string const& identifier);
  void present_failures();
  void come_to_front();
  std::vector<std::string> layout_identifiers_for_toolbar() const;

  KsViewerRegistry const& _registry;
  ks::layouts::sources_t _sources;
  KsLayoutBuilder _builder;
  plist::dictionary_t _initial_state;
  std::string _layout_type;
  std::string _layout_filename;
  std::string _unique_identity;
  std::string _pending_layout_filename;
  bool _in_layout_update = false;
  bool _loaded = false;
  bool _loading = false;
  bool _retained = false;
  bool _toolbar_decided = false;
  bool _frame_given = false;
  bool _title_update_pending = false;
  bool _needs_title_update = false;
  int _alerts_shown = 0;
  int _tabbing_mode = 0;
  std::vector<KsLayoutFailure> _pending_failures;
  KsLayoutBuild _build;
  std::unique_ptr<VezDeleteKeyWindow> _window;
  QWidget* _content = nullptr;
  std::unique_ptr<VezToolbarController> _toolbar;
  VezCommandRouter _router;
  QPointer<KsWindowController> _related;
};
