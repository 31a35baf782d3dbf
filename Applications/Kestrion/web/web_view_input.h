#pragma once
// Pointer, focus and scrolling of a message web view inside a stack of views
// that scroll together (the multi-view in its scroll view). An event filter
// on the view's focus proxy (the engine's render widget, which gets the
// input) and on the view itself:
//   - keeps the scroll state of the content under the pointer (whether it can
//     still scroll up, right, down, left) from our script in the isolated
//     world, and hands wheel events and the page keys to the enclosing scroll
//     area when the page cannot scroll that way any more, so the stack
//     scrolls as one document; a magnified page scrolls itself;
//   - lets Tab and Shift+Tab enter the page's links from another view of the
//     same container (from elsewhere only with Alt held), focusing the first
//     or last link and revealing it through the view's delegate;
//   - scrolls the enclosing area while a selection is dragged near or beyond
//     its edge ("dragScroll", every 0.04 s, while the button is held);
//   - makes links to a fragment of the page scroll to their target: such a
//     click never reaches navigation, so a hook in our isolated world takes
//     it and tells us through the page title (our secret prefix, restored at
//     once), and the target is revealed inside the page and the stack.
// Mouse and key events are numbered by our own counter (the desktop has no
// event numbers): the press that focused the view, the last release.
//
// Ownership: a child of the view; completions hold it weakly. Main thread.
#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QPointer>

#include <memory>

class QScrollArea;
namespace vez::toolkit {
class named_timer_t;
}

namespace vez::web {

class VezWebView;

class VezWebViewInput : public QObject {
  Q_OBJECT
public:
  struct scroll_state_t {
    bool at_top = true, at_right = true, at_bottom = true, at_left = true;
    bool operator==(scroll_state_t const&) const = default;
  };
  enum class route_t { page, outer };

  explicit VezWebViewInput(VezWebView* view);
  ~VezWebViewInput() override;

  bool track_scroll_state = true;
  // Whether the page itself scrolls (a view shorter than its page); when
  // not, only scrolling elements inside the page keep the wheel.
  bool page_scrolls = true;
  bool allow_link_tabbing = true;
  scroll_state_t const& scroll_state() const { return _state; }
  bool was_focused() const { return _was_focused; }
  bool drag_scrolling() const { return _drag_timer != nullptr; }
  // Our event numbers (one counter for the whole program).
  static qint64 current_event_number();
  qint64 become_first_responder_event_number() const { return _become_first_responder_event; }
  qint64 mouse_up_event_number() const { return _mouse_up_event; }
  bool changed_first_responder() const { return _changed_first_responder; }

  // Where a wheel gesture goes, from the last scroll state.
  static route_t route_wheel(scroll_state_t const& state, double dx, double dy, double zoom);
  // Whether Tab (or Shift+Tab) may enter the page.
  static bool accepts_tab_focus(quint64 references, bool allow, bool from_same_container, bool alt_held);

  // Asks the page for the scroll state at a point of the view.
  void update_scroll_state(QPointF point);
  void focus_url_at_index(int index); // -1: the last link
  void focus_first_item() { focus_url_at_index(0); }
  void focus_last_item() { focus_url_at_index(-1); }
  void scroll_to_focused_element();
  void scroll_to_fragment(QString const& fragment);

  QScrollArea* enclosing_scroll_area() const;
  // Puts the fragment hook into the page now (when the engine left it out).
  void install_hook_in_page();

Q_SIGNALS:
  // An element to reveal: its top in the view's coordinates and its height.
  void update_scrolling_position(double position, double height);
  void scroll_state_changed();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void attach_focus_proxy();
  bool wheel(class QWheelEvent* event);
  bool key_press(class QKeyEvent* event);
  void key_release(class QKeyEvent* event);
  bool focus_in(class QFocusEvent* event);
  void mouse_move(class QMouseEvent* event);
  bool drag_scroll_step(); // true when the stack moved
  void stop_drag_scroll();
  void move_focus_past_view(bool forward);
  void report_position(QVariant const& result);
  void take_fragment();
  QWidget* chain_predecessor() const;
  void measure_after_input();

  VezWebView* _view;
  QPointer<QWidget> _proxy;
  QPointer<QWidget> _focus_before;
  QPointer<QWidget> _chain_before; // where the view stood before its input widget changed
  scroll_state_t _state;
  bool _was_focused = false;
  bool _left_down = false;
  QPointF _drag_point; // in the enclosing area's viewport
  qint64 _become_first_responder_event = 0;
  qint64 _mouse_up_event = 0;
  bool _changed_first_responder = false;
  quint64 _references = 0;
  std::unique_ptr<vez::toolkit::named_timer_t> _drag_timer;
};

} // namespace vez::web
