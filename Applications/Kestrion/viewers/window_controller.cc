/*
 * Runs a window whose content is built from a layout file, from its first loading to its deletion
 * after closing. The first call of window() makes the Qt window, chooses its frame, builds the
 * viewers and gives them their saved state. The build result holds the viewer tree with a sorted
 * list and an identifier table into it, and commands, keys, menus and state all go through these.
 * Changing the layout destroys the tree, so state is taken before and given back after. Two lists
 * shared by all windows, one by loading and one by activation, must lose a controller when it
 * closes or dies.
 */
#include "window_controller.h"

#include <toolkit/alert_dialog.h>
#include <toolkit/application_window.h>
#include <toolkit/font_manager.h>
#include <toolkit/key_view_loop.h>
#include <toolkit/menu_item.h>
#include <toolkit/toolbar_controller.h>
#include <toolkit/typed_dictionary.h>
#include <toolkit/window_frame.h>

#include <foundation/user_defaults.h>
#include <foundation/uuid.h>

#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QNativeGestureEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

using vez::toolkit::dict::string_for_key;

// Controllers in the order in which their loading finished. load_window() appends; closing a shown
// window and the destructor remove.
std::vector<KsWindowController*>& controllers()
{
  static std::vector<KsWindowController*> open;
  return open;
}

// The open windows by activation, the last activated first.
std::vector<KsWindowController*>& activations()
{
  static std::vector<KsWindowController*> order;
  return order;
}

// Does nothing when the controller is not in the list, so closing and then destroying a controller
// can both call it.
void forget_activation(KsWindowController* controller)
{
  auto& order = activations();
  order.erase(std::remove(order.begin(), order.end(), controller), order.end());
}

KsWindowController::alert_presenter_t default_presenter()
{
  return [](KsWindowController* controller, KsLayoutFailure const& failure) {
    vez::alert::request_t request;
    request.level = vez::alert::level_t::caution;
    request.header = "Unable to create window layout";
    if(failure.reason == "type")
      request.message = "Unable to create window using the “" + failure.missing_type +
                        "” view type. If you are using a custom layout then it needs to be updated to work with this release of Kestrion.\n"
                        "Use “Help ▸ Send Feedback” if you need help.";
    else
      request.message = "The window layout “" + failure.filename +
                        "” is missing or cannot be read. The window uses the default layout instead.";
    request.buttons = { "Switch to Default Layout" };
    // The window uses the default already: nothing waits for the answer,
    // and mail goes on coming and going while the alert is up.
    request.waits_for_answer = false;
    vez::toolkit::show_note_dialog(request, controller->window());
  };
}

KsWindowController::alert_presenter_t& presenter()
{
  static KsWindowController::alert_presenter_t shared = default_presenter();
  return shared;
}

int& shared_tabbing_mode()
{
  static int mode = 0;
  return mode;
}

std::string new_identity()
{
  return vez::to_s(vez::uuid_t::random());
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "composer" and any longer type beginning with it pass.
bool explicit_key_view_loop(std::string const& type)
{
  return type == "mailboxes" || type.rfind("composer", 0) == 0;
}

} // namespace

void KsWindowController::set_alert_presenter(alert_presenter_t replacement)
{
  // An empty function puts the default alert back.
  presenter() = replacement ? std::move(replacement) : default_presenter();
}

void KsWindowController::set_explicit_tabbing_mode(int mode)
{
  shared_tabbing_mode() = mode;
}

int KsWindowController::explicit_tabbing_mode()
{
  return shared_tabbing_mode();
}

bool KsWindowController::is_view_related_to_view(QWidget* one, QWidget* other) const
{
  // Widgets outside every viewer have no owner and are not related, not even to each other, hence
  // the test for null before the comparison.
  KsViewController* const owner = KsViewControllerForWidget(one, root_controller());
  return owner && owner == KsViewControllerForWidget(other, root_controller());
}

// Makes no widget yet; that waits for window(). The sources serve twice, copied for reading the
// toolbar and moved into the builder, so the copy must be initialised first. The router asks
// target_for() at each lookup and therefore finds the viewers of the current layout after a
// rebuild.
KsWindowController::KsWindowController(plist::dictionary_t const& state, KsViewerRegistry const& registry, ks::layouts::sources_t sources)
  : _registry(registry), _sources(sources), _builder(registry, std::move(sources)), _initial_state(state),
    _router(VezCommandRouter::with_resolver([this](std::string const& name) { return target_for(name); }))
{
  QString const type = string_for_key(state, "layoutType");
  _layout_type = type.isEmpty() ? "mailboxes" : type.toStdString();
  QString const filename = string_for_key(state, "layoutFilename");
  _layout_filename = filename.isEmpty() ? "default.plist" : filename.toStdString();
  VezFontManager::register_commands(*this);
  register_command("dumpViews:", { [this] { dump_views(); }, {}, {}, {} });
  // A key binding names the viewer to type into next.
  register_command("makeFirstResponder:", [this](VezCommandArgument const& argument) {
    if(std::optional<QString> const identifier = argument.text(); identifier && !identifier->isEmpty())
      focus_viewer(identifier->toStdString());
  });
  // The toolbar comes only with the first layout and may never come, so both functions test for it
  // when they are called.
  register_command("makeSearchFirstResponder:", { [this] { if(_toolbar) _toolbar->focus_item("search"); },
    [this] { return _toolbar && _toolbar->is_toolbar_item_available("search"); }, {}, {} });
}

KsWindowController::~KsWindowController()
{
  // The shared lists are left first, so nothing called during the teardown can find this
  // controller through them.
  auto& open = controllers();
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
  forget_activation(this);
  // Without this, events sent while the window is torn down would still reach eventFilter() of a
  // controller being destroyed.
  if(_window)
    _window->removeEventFilter(this);
  cleanup_layout();
  _toolbar.reset();
  _window.reset();
}

std::vector<KsWindowController*> const& KsWindowController::open_controllers()
{
  return controllers();
}

std::vector<KsWindowController*> KsWindowController::front_to_back()
{
  auto const shown = [](KsWindowController* controller) {
    return controller->_loaded && controller->_window && controller->_window->isVisible();
  };
  // With activations B, A and windows loaded in the order A, B, C, D, all visible, the result is
  // B, A, D, C.
  std::vector<KsWindowController*> order;
  for(KsWindowController* controller : activations())
    if(shown(controller))
      order.push_back(controller);
  // A window shown past show_window() was never brought forward: behind
  // the others, the newest first.
  auto const& open = controllers();
  for(auto it = open.rbegin(); it != open.rend(); ++it)
    if(shown(*it) && std::find(order.begin(), order.end(), *it) == order.end())
      order.push_back(*it);
  return order;
}

void KsWindowController::come_to_front()
{
  // Taken out first, so that a window activated again moves to the front and is not listed twice.
  forget_activation(this);
  activations().insert(activations().begin(), this);
}

void KsWindowController::close_open_windows()
{
  // A copy: a window closed leaves the list.
  std::vector<QPointer<KsWindowController>> open;
  for(KsWindowController* controller : controllers())
    open.emplace_back(controller);
  // Each window gets an ordinary close, so an edited one may refuse and stay open. The guarded
  // pointers turn null if closing one window destroys another controller.
  for(QPointer<KsWindowController> const& controller : open)
    if(controller && controller->_window && controller->_window->isVisible())
      controller->_window->close();
}

// Loads the window at the first call. Viewers may ask for it while the layout is being built; they
// then get the window made so far, and no second load begins.
VezDeleteKeyWindow* KsWindowController::window()
{
  if(!_window && !_loading)
    load_window();
  return _window.get();
}

QSize KsWindowController::content_size(std::string const& layout_type)
{
  if(layout_type == "composer")
    return { 600, 400 };
  if(layout_type == "message")
    return { 700, 500 };
  if(layout_type == "Mailbox Editor")
    return { 500, 300 };
  if(layout_type == "Activity Viewer")
    return { 750, 350 };
  return { 800, 600 };
}

std::string KsWindowController::frame_name() const
{
  // The name depends on the layout type alone, so all windows of one type share one saved frame.
  return "Ks" + ks::layouts::capitalized(_layout_type);
}

std::string KsWindowController::frame_defaults_key(std::string const& frame_name)
{
  return vez::toolkit::window_frame_key(frame_name);
}

std::string KsWindowController::frame_string(QRect const& frame)
{
  return "{{" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + "}, {" + std::to_string(frame.width()) + ", " +
         std::to_string(frame.height()) + "}}";
}

std::optional<QRect> KsWindowController::parse_frame(std::string const& text)
{
  // "{{x, y}, {width, height}}", spaces anywhere between. The text comes from
  // a settings file, which may hold anything: read by hand (a regular
  // expression's matcher recurses once per character and overflows the stack
  // on a long enough text), and a number that does not read, or lies beyond
  // any screen, makes it no frame.
  char const* at = text.data();
  char const* const end = at + text.size();
  auto skip_spaces = [&] {
    while(at != end && std::isspace(static_cast<unsigned char>(*at)))
      ++at;
  };
  auto take = [&](char c) {
    skip_spaces();
    if(at == end || *at != c)
      return false;
    ++at;
    return true;
  };
  // Takes the longest run of digits and dots and demands that all of it reads as one number:
  // "1.2.3" fails because reading stops at "1.2". Fractions are cut towards zero, so "12.7" gives
  // 12. The limit of one million also keeps the conversion to int in range. A minus where none is
  // allowed leaves an empty run, which fails too.
  auto number = [&](bool may_be_negative, int& out) {
    skip_spaces();
    char const* const first = at;
    if(may_be_negative && at != end && *at == '-')
      ++at;
    while(at != end && ((*at >= '0' && *at <= '9') || *at == '.'))
      ++at;
    double value = 0;
    auto const [stop, error] = std::from_chars(first, at, value);
    if(error != std::errc() || stop != at || !(std::fabs(value) <= 1e6))
      return false;
    out = static_cast<int>(value);
    return true;
  };
  int x = 0, y = 0, width = 0, height = 0;
  // The chain stops at the first piece that does not fit. "{{10, 20}, {300, 200}}" gives x 10, y
  // 20, width 300 and height 200.
  bool const read = take('{') && take('{') && number(true, x) && take(',') && number(true, y) && take('}') && take(',')
    && take('{') && number(false, width) && take(',') && number(false, height) && take('}') && take('}');
  skip_spaces();
  // Text left over after the last brace also makes it no frame.
  if(!read || at != end)
    return std::nullopt;
  QRect const frame(x, y, width, height);
  if(frame.width() <= 0 || frame.height() <= 0)
    return std::nullopt;
  return frame;
}

QRect KsWindowController::clamp_to_screens(QRect const& frame)
{
  return vez::toolkit::frame_on_screens(frame);
}

void KsWindowController::load_window()
{
  // Set before anything is made, so that window() called from within does not start over. _loaded
  // stays false until the end, which keeps key_views_changed() and the activation order from
  // acting on a half-built window.
  _loading = true;
  _window = std::make_unique<VezDeleteKeyWindow>();
  _window->setWindowTitle(QStringLiteral("Kestrion"));
  _window->setAccessibleName(QStringLiteral("Kestrion"));
  // The unique pointer owns the window; if Qt deleted it on closing, that pointer would be left
  // dangling.
  _window->setAttribute(Qt::WA_DeleteOnClose, false);
  _window->setUnifiedTitleAndToolBarOnMac(true);
  _content = new QWidget;
  auto* layout = new QVBoxLayout(_content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _window->setCentralWidget(_content);
  // A size to start from; a frame found below replaces it.
  _window->resize(content_size(_layout_type));
  _tabbing_mode = shared_tabbing_mode();
  if(_layout_type == "composer") {
    // A composer may have a tabbing mode of its own, where 0 keeps the shared one. The setting is
    // wrapped in a dictionary because the typed reader takes a dictionary and a key.
    if(std::optional<plist::any_t> const mode = vez::defaults::get("KsComposerWindowTabbingMode")) {
      std::int64_t const composer = vez::toolkit::dict::integer_for_key(plist::dictionary_t{ { "mode", *mode } }, "mode");
      if(composer != 0)
        _tabbing_mode = static_cast<int>(composer);
    }
  }
  _window->installEventFilter(this);
  _window->set_key_equivalent_handler([this](std::string const& event_string) { return perform_key_equivalent(event_string); });

  // The frame: the saved state's, else the frontmost window's of this type
  // (cascaded from it), else the one saved for the type.
  std::optional<QRect> frame = parse_frame(string_for_key(_initial_state, "frame").toStdString());
  if(!frame) {
    // Searches from the window loaded last back to the first. This window joins the list only at
    // the end of loading. The shift keeps the new window from covering the other: one at 100, 100
    // puts this one at 122, 122.
    auto const& open = controllers();
    for(auto it = open.rbegin(); it != open.rend(); ++it) {
      if(*it != this && (*it)->_layout_type == _layout_type && (*it)->_window && (*it)->_window->isVisible()) {
        frame = (*it)->window_frame_for_saving().translated(22, 22);
        break;
      }
    }
  }
  // The type's saved frame comes onto the screens as it is set, and maybe
  // maximised: set again, the frame could take it out of that state.
  if(frame)
    _window->setGeometry(clamp_to_screens(*frame));
  // The frame saved for the type is tried only when neither the state nor another window gave one.
  // The result tells show_window() to check the frame again once the borders are known.
  _frame_given = frame || vez::toolkit::restore_window_frame(*_window, frame_name());

  setup_layout();
  setup_key_view_loop();
  // Comes after the layout, as the state is handed to the viewers just built. It is needed this
  // once and then dropped; later rebuilds take the state from the living viewers.
  restore_state(_initial_state, false);
  _initial_state.clear();
  _loaded = true;
  _loading = false;
  // Joined last, so the list never holds a window without its layout.
  controllers().push_back(this);
  // Focus decides which viewer answers a command, so toolbar items may change with it. Focus going
  // to another window or to nothing is passed over. The controller as context ends the connection
  // when it is destroyed.
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if(_toolbar && now && _window && now->window() == _window.get())
      _toolbar->validate_visible_items();
  });
}

void KsWindowController::show_window()
{
  VezDeleteKeyWindow* shown = window();
  QWidget* first = nullptr;
  // A mailbox window asks the whole tree for its first widget before the message list; other types
  // ask the list first and the tree after it.
  if(_layout_type == "mailboxes")
    first = KsGetInitialFirstResponder(root_controller());
  if(!first)
    first = KsGetInitialFirstResponder(view_controller_for_identifier("mainOutline"));
  if(!first)
    first = KsGetInitialFirstResponder(root_controller());
  // A window without a list reads its message first.
  if(!first && !view_controller_for_identifier("mainOutline"))
    if(KsViewController* message = view_controller_for_identifier("messageView"))
      first = message->main_responder();
  if(!first) {
    if(KsViewController* outline = view_controller_for_identifier("mainOutline"))
      first = outline->view();
  }
  shown->show();
  // Only the shown window knows its title bar and borders: a saved frame
  // brought onto a screen keeps them there too.
  if(std::exchange(_frame_given, false))
    vez::toolkit::keep_on_screens(*shown);
  shown->raise();
  shown->activateWindow();
  // Recorded here as well as on activation, so that front_to_back() is right at once and does not
  // depend on when the desktop reports the window active.
  come_to_front();
  if(first)
    first->setFocus(Qt::OtherFocusReason);
  // From now on closing the window also deletes this controller; see the close case in
  // eventFilter().
  _retained = true;
  if(_toolbar)
    _toolbar->validate_visible_items();
  present_failures();
}

void KsWindowController::present_failures()
{
  if(_pending_failures.empty())
    return;
  // Only the first failure is shown and the others are dropped with it. It is copied because the
  // list is emptied before the alert runs.
  KsLayoutFailure const failure = _pending_failures.front();
  _pending_failures.clear();
  // One alert in the window's life: a layout that keeps failing is reported
  // once, never again at every switch or reload.
  if(_alerts_shown > 0)
    return;
  ++_alerts_shown;
  QPointer<KsWindowController> guard(this);
  // Put off to the next turn of the event loop, so the alert does not run inside the showing or
  // the layout change that led here. The controller may be gone by then, hence the guard.
  QTimer::singleShot(0, this, [guard, failure] {
    if(guard && presenter())
      presenter()(guard.data(), failure);
  });
}

void KsWindowController::setup_layout()
{
  // A layout built anew counts as a new arrangement of the window, so it gets a new identity, as a
  // viewer shown or hidden from the menu does.
  _unique_identity = new_identity();
  _build = _builder.build(_layout_type, _layout_filename, this);
  if(!_build.failures.empty()) {
    _pending_failures.insert(_pending_failures.end(), _build.failures.begin(), _build.failures.end());
    // The file actually built (a damaged user copy gives way to the shipped
    // one of the same name); the built-in layout counts as the default.
    _layout_filename = _build.filename.empty() ? "default.plist" : _build.filename;
  }
  if(QWidget* view = root_controller() ? root_controller()->view() : nullptr) {
    // The cast holds because load_window() gives the content widget a QVBoxLayout. All four
    // margins are set at each build, so none is left from the layout before.
    auto* layout = static_cast<QVBoxLayout*>(_content->layout());
    int const margin = static_cast<int>(vez::toolkit::dict::float_for_key(root_controller()->settings(), "margin"));
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(view);
    // In a window already shown the new tree appears at once, so its
    // splits place their dividers before anyone asks about them.
    if(_window && _window->isVisible()) {
      view->show();
      _content->layout()->activate();
    }
  }
  // Only the window's first build decides on its toolbar; later layouts
  // keep what it made, or that it made none.
  if(!_toolbar_decided) {
    _toolbar_decided = true;
    add_toolbar();
  }
  set_needs_window_title_update(true);
}

void KsWindowController::add_toolbar()
{
  // Only a layout that names the key and turns it off goes without a toolbar; a layout that does
  // not mention it gets one, if there are settings with default items.
  if(_build.layout.count("displayToolbar") && !vez::toolkit::dict::bool_for_key(_build.layout, "displayToolbar"))
    return;
  std::optional<plist::dictionary_t> settings = ks::layouts::read_toolbar(_sources, _layout_type);
  if(!settings)
    return;
  auto defaults = vez::toolkit::dict::array_for_key(*settings, "defaultIdentifiers");
  if(!defaults || defaults->empty())
    return;
  _toolbar = std::make_unique<VezToolbarController>(std::move(*settings), &_router);
  _window->addToolBar(Qt::TopToolBarArea, _toolbar->toolbar());
}

void KsWindowController::cleanup_layout()
{
  // Walks a copy, so a viewer that changes the build's list in its cleanup does not upset the
  // loop. Every viewer is cleaned up while all the others still exist.
  std::vector<KsViewController*> const sorted = _build.sorted;
  for(auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    (*it)->cleanup();
  // A root without a widget has a null view, and deleting null does nothing.
  if(_build.root) {
    // The widgets go first: they may call back into their viewers.
    delete _build.root->view();
    _build.root.reset();
  }
  // Both hold plain pointers to viewers that no longer exist, so they must not outlive the tree.
  _build.sorted.clear();
  _build.table.clear();
}

void KsWindowController::key_views_changed()
{
  // A layout being built links its loop once it stands.
  if(_loaded && !_in_layout_update)
    setup_key_view_loop();
}

void KsWindowController::setup_key_view_loop()
{
  if(!explicit_key_view_loop(_layout_type))
    return;
  std::vector<QWidget*> views;
  // The order of the sorted list becomes the order in which Tab visits the viewers.
  for(KsViewController* viewer : _build.sorted)
    viewer->add_key_views(views);
  // The desktop has no key of its own that reaches into a toolbar, so its
  // controls (the search field among them) close the loop; without them a
  // loop of the viewers would shut the toolbar out of Tab.
  if(!views.empty() && _toolbar && _toolbar->toolbar())
    views.push_back(_toolbar->toolbar());
  if(!views.empty())
    VezSetupKeyViewLoop(views);
}

void KsWindowController::reload_layout()
{
  _in_layout_update = true;
  // Viewer states are kept by identifier, so a viewer gets its own back only if the new layout has
  // one of the same identifier.
  plist::dictionary_t const state = current_state(false);
  cleanup_layout();
  setup_layout();
  restore_state(state, false);
  _in_layout_update = false;
  // In a window not yet shown the failures stay pending, and show_window() presents them.
  if(_window && _window->isVisible())
    present_failures();
}

void KsWindowController::change_layout(std::string const& filename)
{
  // A composer moves its preview between its two layouts without a rebuild.
  if(_layout_type == "composer" && ((_layout_filename == "default.plist" && filename == "previewer.plist") ||
                                    (_layout_filename == "previewer.plist" && filename == "default.plist"))) {
    // The command runs only if the message viewer itself has it, but the file name is recorded
    // either way, so the next state and the stored default name the new layout.
    if(KsViewController* viewer = view_controller_for_identifier("messageView")) {
      if(viewer->command("togglePreviewLocation:"))
        _router.perform("togglePreviewLocation:");
    }
    _layout_filename = filename;
    vez::defaults::set("KsComposerLayoutFilename", filename);
    _unique_identity = new_identity();
    return;
  }
  if(filename == _layout_filename)
    return;
  _in_layout_update = true;
  // The name is kept in a member because the answer to the question about saving may come later.
  // The old layout stays up until then.
  _pending_layout_filename = filename;
  if(_window && _window->isWindowModified()) {
    QPointer<KsWindowController> guard(this);
    ask_to_save([guard](bool go_on) {
      if(guard)
        guard->continue_change_layout(go_on);
    });
    return;
  }
  continue_change_layout(true);
}

void KsWindowController::continue_change_layout(bool go_on)
{
  // A refusal leaves the old tree and its file name as they were.
  if(!go_on) {
    _pending_layout_filename.clear();
    _in_layout_update = false;
    return;
  }
  // Focus is remembered by identifier, because the rebuild destroys both the focused widget and
  // its viewer.
  std::string focused;
  if(QWidget* focus = QApplication::focusWidget(); focus && _window && focus->window() == _window.get()) {
    if(KsViewController* viewer = KsViewControllerForWidget(focus, root_controller()))
      focused = viewer->identifier();
  }
  // Taken while the old viewers still exist. It also carries the old file name, which does no harm
  // since restore_state() reads only the viewer states.
  plist::dictionary_t const state = current_state(false);
  cleanup_layout();
  _layout_filename = _pending_layout_filename;
  _pending_layout_filename.clear();
  setup_layout();
  restore_state(state, false);
  setup_key_view_loop();
  // Falls back from the viewer that had focus to the message list and then to the message;
  // focus_viewer() does nothing if even that is absent.
  if(!focused.empty() && view_controller_for_identifier(focused))
    focus_viewer(focused);
  else if(view_controller_for_identifier("mainOutline"))
    focus_viewer("mainOutline");
  else
    focus_viewer("messageView");
  if(_layout_type == "composer")
    vez::defaults::set("KsComposerLayoutFilename", _layout_filename);
  _in_layout_update = false;
  if(_toolbar)
    _toolbar->validate_visible_items();
  if(_window && _window->isVisible())
    present_failures();
}

void KsWindowController::ask_to_save(std::function<void(bool)> completion)
{
  // Only a window that saves documents may be marked edited; answering no
  // keeps the document and the window as they are.
  std::fprintf(stderr, "Fatal: Appears isDocumentEdited is used for a window with no saving capabilites.\n");
  completion(false);
}

// True lets the close go on, false stops it. A yes given inside ask_to_save() returns true
// directly. A yes given later finds this close already refused, so it clears the edited mark and
// closes again, and that second close passes the first test here.
bool KsWindowController::window_should_close()
{
  if(!_window || !_window->isWindowModified())
    return true;
  // The answer may come at once or later (a sheet); a later yes closes the
  // window again, now unedited.
  struct answer_t {
    bool waiting = true;
    std::optional<bool> at_once;
  };
  // Shared with the completion, which may run after this function has returned.
  auto answer = std::make_shared<answer_t>();
  QPointer<KsWindowController> guard(this);
  ask_to_save([guard, answer](bool go_on) {
    if(answer->waiting) {
      answer->at_once = go_on;
      return;
    }
    if(guard && go_on && guard->_window) {
      guard->_window->setWindowModified(false);
      // Closing waits for the next turn of the event loop, so the window does not go away while
      // the completion is still running.
      QTimer::singleShot(0, guard.data(), [guard] { if(guard && guard->_window) guard->_window->close(); });
    }
  });
  // From here on an answer counts as late and has to close the window itself.
  answer->waiting = false;
  if(answer->at_once && *answer->at_once) {
    _window->setWindowModified(false);
    return true;
  }
  return false;
}

void KsWindowController::focus_viewer(std::string const& identifier)
{
  if(KsViewController* viewer = view_controller_for_identifier(identifier)) {
    if(QWidget* responder = viewer->main_responder())
      responder->setFocus(Qt::OtherFocusReason);
  }
}

KsViewController* KsWindowController::view_controller_for_identifier(std::string const& identifier) const
{
  auto const it = _build.table.find(identifier);
  return it == _build.table.end() ? nullptr : it->second;
}

// The order decides who wins when several know a command: the toolbar, the viewer with the focus,
// the other viewers from the end of the sorted list, and last this controller. The focused viewer
// goes before the rest so that, of two lists, the one in use acts.
VezCommandTarget* KsWindowController::target_for(std::string const& command)
{
  if(_toolbar && _toolbar->command(command))
    return _toolbar.get();
  if(QWidget* focus = QApplication::focusWidget(); focus && _window && focus->window() == _window.get()) {
    if(KsViewController* viewer = KsViewControllerForWidget(focus, root_controller())) {
      if(VezCommandTarget* target = viewer->target_for(command))
        return target;
    }
  }
  for(auto it = _build.sorted.rbegin(); it != _build.sorted.rend(); ++it) {
    if(VezCommandTarget* target = (*it)->target_for(command))
      return target;
  }
  return this->command(command) ? this : nullptr;
}

bool KsWindowController::perform_key_equivalent(std::string const& event_string)
{
  // Asks from the end of the sorted list, as target_for() does, and stops at the first viewer that
  // takes the key. False means that none wanted it.
  for(auto it = _build.sorted.rbegin(); it != _build.sorted.rend(); ++it) {
    if((*it)->perform_key_equivalent(event_string))
      return true;
  }
  return false;
}

// Turns a swipe into an arrow key pressed and released, so viewers need no gesture code. Left and
// right are tested first, so a horizontal part outweighs a vertical one. A swipe to the right
// comes in as dx -1 and sends the Right key.
bool KsWindowController::swipe(int dx, int dy)
{
  Qt::Key key;
  QString text;
  if(dx == -1)
    key = Qt::Key_Right, text = QStringLiteral("→");
  else if(dx == 1)
    key = Qt::Key_Left, text = QStringLiteral("←");
  else if(dy == -1)
    key = Qt::Key_Down, text = QStringLiteral("↓");
  else if(dy == 1)
    key = Qt::Key_Up, text = QStringLiteral("↑");
  else
    return false;
  // With the focus in another window or nowhere, the key goes to this window itself.
  QWidget* target = QApplication::focusWidget();
  if(!target || !_window || target->window() != _window.get())
    target = _window.get();
  if(!target)
    return false;
  // sendEvent() delivers at once and does not take ownership, so events on the stack will do.
  QKeyEvent press(QEvent::KeyPress, key, QGuiApplication::keyboardModifiers(), text);
  QKeyEvent release(QEvent::KeyRelease, key, QGuiApplication::keyboardModifiers(), text);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
  return true;
}

// Appends to the menu and removes nothing. A viewer with a toggle title gets one item: with a
// selector it performs that command through the usual routing, without one it shows or hides the
// viewer. "Show" or "Hide" is settled now, so the wording is as current as the last call.
void KsWindowController::menu_needs_update(QMenu* menu)
{
  for(KsViewController* viewer : _build.sorted) {
    QString const title = string_for_key(viewer->settings(), "toggleMenuTitle");
    if(title.isNull())
      continue;
    QString const selector = string_for_key(viewer->settings(), "toggleSelector");
    std::string const identifier = viewer->identifier();
    QAction* item = nullptr;
    if(!selector.isEmpty()) {
      // A target that keeps a preview of its own (it answers
      // "shouldShowPreview") toggles it: the item says so.
      VezCommandTarget* target = target_for(selector.toStdString());
      bool const previews = target && target->command("shouldShowPreview");
      item = menu->addAction(previews ? QStringLiteral("Toggle %1").arg(title) : title);
      item->setData(selector);
      QObject::connect(item, &QAction::triggered, this, [this, selector] { perform(selector.toStdString()); });
      validate(item);
    } else {
      item = menu->addAction((viewer->collapsed() ? QStringLiteral("Show %1") : QStringLiteral("Hide %1")).arg(title));
      QPointer<KsWindowController> guard(this);
      // Captures the identifier and not the viewer, because the layout may be rebuilt between
      // filling the menu and choosing the item. The viewer is looked up again at that moment.
      QObject::connect(item, &QAction::triggered, this, [guard, identifier] {
        if(!guard)
          return;
        if(KsViewController* target = guard->view_controller_for_identifier(identifier)) {
          target->toggle_view();
          guard->_unique_identity = new_identity();
        }
      });
    }
    QString const key = string_for_key(viewer->settings(), "toggleKeyEquivalent");
    if(!key.isEmpty())
      vez::toolkit::set_key_equivalent(item, key.toStdString());
  }
}

// A state for the history holds only what the viewers show; layout and frame belong to the saved
// window. A full-screen window leaves its frame out, since that is not its normal place. Viewers
// with nothing to save get no entry.
plist::dictionary_t KsWindowController::current_state(bool for_history)
{
  plist::dictionary_t state;
  if(!for_history) {
    state["layoutType"] = _layout_type;
    state["layoutFilename"] = _layout_filename;
    if(_window && !_window->isFullScreen())
      state["frame"] = frame_string(window_frame_for_saving());
  }
  plist::dictionary_t viewer_states;
  for(auto const& [identifier, viewer] : _build.table) {
    plist::dictionary_t viewer_state = viewer->current_state_for_history(for_history);
    if(!viewer_state.empty())
      viewer_states[identifier] = std::move(viewer_state);
  }
  state["viewerStates"] = std::move(viewer_states);
  return state;
}

void KsWindowController::restore_state(plist::dictionary_t const& state, bool for_history)
{
  plist::dictionary_t const viewer_states = vez::toolkit::dict::dictionary_for_key(state, "viewerStates").value_or(plist::dictionary_t{});
  // Every viewer is called, also one without a saved state, which gets an empty dictionary.
  for(KsViewController* viewer : _build.sorted) {
    plist::dictionary_t const own = vez::toolkit::dict::dictionary_for_key(viewer_states, viewer->identifier()).value_or(plist::dictionary_t{});
    viewer->restore_state(own, for_history);
  }
}

namespace {

void dump_widget(QWidget const* widget, int depth)
{
  QRect const frame = widget->geometry();
  QSizePolicy const policy = widget->sizePolicy();
  std::fprintf(stderr, "%s%s ({{%d, %d}, {%d, %d}}): min %dx%d, max %dx%d, policy %d/%d, stretch %d/%d, hidden: %d\n",
    std::string(static_cast<std::size_t>(depth) * 2, ' ').c_str(), widget->metaObject()->className(), frame.x(), frame.y(),
    frame.width(), frame.height(), widget->minimumWidth(), widget->minimumHeight(), widget->maximumWidth(), widget->maximumHeight(),
    static_cast<int>(policy.horizontalPolicy()), static_cast<int>(policy.verticalPolicy()), policy.horizontalStretch(),
    policy.verticalStretch(), widget->isHidden() ? 1 : 0);
  // A widget's children include layouts and other plain objects; the type test skips them and
  // makes the cast valid.
  for(QObject const* child : widget->children()) {
    if(child->isWidgetType())
      dump_widget(static_cast<QWidget const*>(child), depth + 1);
  }
}

} // namespace

void KsWindowController::dump_views()
{
  if(!_window)
    return;
  std::fprintf(stderr, "window frame: %s\n", frame_string(_window->geometry()).c_str());
  std::fprintf(stderr, "contentLayoutRect: %s\n", frame_string(_content ? _content->geometry() : QRect()).c_str());
  dump_widget(_window.get(), 0);
}

void KsWindowController::set_needs_window_title_update(bool needed)
{
  _needs_title_update = needed;
  if(!needed || _title_update_pending)
    return;
  // Several requests in one turn of the event loop lead to a single update. A request withdrawn
  // before the timer fires leaves the timer running, but it then finds nothing to do.
  _title_update_pending = true;
  QPointer<KsWindowController> guard(this);
  QTimer::singleShot(0, this, [guard] {
    if(!guard)
      return;
    // Cleared before the update, so a request made during it can schedule another.
    guard->_title_update_pending = false;
    if(guard->_needs_title_update)
      guard->update_window_title();
  });
}

void KsWindowController::update_window_title()
{
  _needs_title_update = false;
}

QRect KsWindowController::window_frame_for_saving() const
{
  return _window ? _window->geometry() : QRect();
}

void KsWindowController::save_frame()
{
  if(!_window || _window->isFullScreen())
    return;
  // The count includes this window while it is visible. With two composers open neither saves its
  // frame, so cascaded positions do not overwrite the stored one; the last one left saves again.
  int same_type = 0;
  for(KsWindowController* other : controllers()) {
    if(other->_layout_type == _layout_type && other->_window && other->_window->isVisible())
      ++same_type;
  }
  if(same_type > 1)
    return;
  vez::toolkit::save_window_frame(*_window, frame_name());
}

bool KsWindowController::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _window.get()) {
    switch(event->type()) {
      case QEvent::Move:
        // Moves before the window is shown, such as the placing during loading, are not the user's
        // and are not saved.
        if(_window->isVisible())
          save_frame();
        break;
      case QEvent::WindowActivate:
        if(_loaded)
          come_to_front();
        break;
      case QEvent::Close:
        // Ignoring the event keeps the window open, and returning true keeps the event from the
        // window's own handler.
        if(!window_should_close()) {
          event->ignore();
          return true;
        }
        // Called while the layout still stands, so an open edit can still be committed. The frame
        // is saved before the controller leaves the list that save_frame() counts.
        window_will_close();
        save_frame();
        if(_retained) {
          // Cleared first, so a second close event does not repeat the removal. The lists are left
          // now because deletion comes later, and a closed window must not be found in between.
          _retained = false;
          auto& open = controllers();
          open.erase(std::remove(open.begin(), open.end(), this), open.end());
          forget_activation(this);
          // The controller owns the window whose event is being handled here, so deleting it at
          // once would destroy that window under Qt's feet.
          deleteLater();
        }
        break;
      case QEvent::NativeGesture: {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if(gesture->gestureType() == Qt::SwipeNativeGesture) {
          // The desktop reports a swipe's direction as an angle: 0 right,
          // 90 up, 180 left, 270 down.
          int const angle = static_cast<int>(gesture->value()) % 360;
          // Only the four exact directions count. An angle of 360 folds to 0, while 45 leaves both
          // values at 0, swipe() returns false and the event goes on to the window.
          int dx = 0, dy = 0;
          if(angle == 0)
            dx = -1;
          else if(angle == 180)
            dx = 1;
          else if(angle == 90)
            dy = 1;
          else if(angle == 270)
            dy = -1;
          if(swipe(dx, dy))
            return true;
        }
        break;
      }
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}
