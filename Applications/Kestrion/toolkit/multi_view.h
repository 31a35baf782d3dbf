#pragma once
// The multi-view: a vertical stack of part views shown as one scrolling
// document (the header, body, details and attachment views of a message, or,
// in `VezMainMultiView`, the message views of everything the viewer shows).
// Multi-views nest: a message view is itself a multi-view inside the main one,
// and every multi-view is the delegate of its own content views.
//   - the views sit in a QVBoxLayout, optionally each in a row with coloured
//     indentation bars (`margin_width` > 0);
//   - web views announce height changes; while content still loads they are
//     applied together at most every 0.1 s ("coalescedHeights"), at once
//     afterwards;
//   - a text search runs in every content view at once and the total count is
//     reported once, when the last one answered; a multi-view with nothing
//     that can search finishes at once with no matches, so an enclosing one
//     never waits for it;
//   - a reported element (search match, focused link, fragment target) is
//     revealed by the outermost multi-view, centred when it fits.
//
// What a content view can do is `VezMultiViewContent`: a QWidget that does
// not derive from it takes part in layout only (it cannot search, never
// loads, has no height to submit).
//
// Ownership: content views are children of the multi-view (or of its rows);
// delegates are weak (the owner outlives them or clears them). Main thread.
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>
#include <vector>

class QTimer;
class QVBoxLayout;
class QScrollArea;
namespace vez::toolkit {
class named_timer_t;
}

// The owner's side of content views: layout, loading, hovered links, search
// reports and positions to reveal. Every method is optional (empty default).
class VezMultiViewSubviewDelegate {
public:
  virtual ~VezMultiViewSubviewDelegate() = default;
  virtual void did_update_layout(QWidget* /*view*/) {}
  virtual void did_change_height_for_view(QWidget* /*view*/) {}
  virtual void did_finish_loading_for_view(QWidget* /*view*/) {}
  virtual void view_did_update_url(QWidget* /*view*/, QString const& /*url*/, QString const& /*title*/) {}
  virtual void view_did_update_image_url(QWidget* /*view*/, QString const& /*url*/) {}
  virtual void view_did_highlight(QWidget* /*view*/, QString const& /*identifier*/) {}
  virtual void view_did_highlight_index(QWidget* /*view*/, int /*index*/, double /*position*/, double /*height*/, QString const& /*identifier*/) {}
  // `position` is the element's top in the reporting view's coordinates.
  virtual void view_update_scrolling_position(QWidget* /*view*/, double /*position*/, double /*height*/) {}
  // Width a new part view starts with; 0 when the owner has none yet.
  virtual double initial_width() const { return 0; }
};

// Told the total match count each time it is set (0 when none is known).
class VezSearchResultDelegate {
public:
  virtual ~VezSearchResultDelegate() = default;
  virtual void did_update_search_result_count(std::size_t count) = 0;
};

// What a content view may do. The defaults are "cannot": no search, loading
// finished, nothing to submit, no colour.
class VezMultiViewContent {
public:
  virtual ~VezMultiViewContent() = default;
  virtual void update_view() {}
  virtual void will_reuse_view_from_cache() {}
  virtual void submit_content_height_change() {}
  // nullopt: the view has no loading state.
  virtual std::optional<bool> is_finished_loading_including_resources(bool /*resources*/) const { return std::nullopt; }
  // Search: a view that can search answers every started search, later,
  // through its delegate's `view_did_highlight` with the same identifier.
  virtual bool can_search() const { return false; }
  virtual void highlight_all_occurrences_of(QString const& /*text*/, QString const& /*identifier*/) {}
  virtual void remove_all_content_highlights() {}
  virtual std::optional<int> content_search_result_count() const { return std::nullopt; }
  virtual void highlight_content_index(int /*index*/, QString const& /*identifier*/) {}
  virtual void dehighlight_content_index(int /*index*/, QString const& /*identifier*/) {}
  virtual std::optional<QColor> security_details_color() const { return std::nullopt; }
  virtual unsigned indentation_level() const { return 0; }
  // A view that may be hidden while far from the visible area, keeping its
  // place in the stack, to give back what it holds (a web view's page).
  virtual bool can_rest() const { return false; }
  // Such a view hidden by its owner gives its content up unless it is kept
  // awake; keeping it awake brings given-up content back at once, without
  // waiting for it (the work it starts, such as making a web page anew, is
  // the cost: its owner chooses when to pay it). `is_asleep`: the content is
  // given up now.
  virtual bool is_asleep() const { return false; }
  virtual bool is_kept_awake() const { return false; }
  virtual void set_kept_awake(bool) {}
  // Views that can be reset may go into a view cache (view_cache.h).
  virtual bool can_reset() const { return false; }
  virtual void reset_content_view() {}

  VezMultiViewSubviewDelegate* content_delegate() const { return _content_delegate; }
  void set_content_delegate(VezMultiViewSubviewDelegate* delegate) { _content_delegate = delegate; }

private:
  VezMultiViewSubviewDelegate* _content_delegate = nullptr;
};

// The indentation bars of one wrapped content view: one bar of
// `margin_width` per colour, left to right.
class VezFillColorView : public QWidget {
public:
  explicit VezFillColorView(QWidget* parent = nullptr);
  std::vector<QColor> const& colors() const { return _colors; }
  void set_colors(std::vector<QColor> colors);
  double margin_width() const { return _margin_width; }
  void set_margin_width(double width);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  std::vector<QColor> _colors;
  double _margin_width = 0;
};

namespace vez::toolkit {

// The content view that holds global occurrence `index`, and the index
// inside it, given each content view's count (nullopt: skipped). nullopt
// when the index is beyond the total.
struct occurrence_owner_t {
  std::size_t view;
  int local_index;
  bool operator==(occurrence_owner_t const&) const = default;
};
std::optional<occurrence_owner_t> occurrence_owner(std::vector<std::optional<int>> const& counts, std::size_t index);

// Where to scroll to reveal an element at `position` with `height` (both in
// the document's coordinates) when the visible range starts at `visible_y`
// with `visible_height`, views are `spacing` apart and the document is
// `document_height` high; nullopt when the element is fully visible or
// already covers the visible range. A short element is centred; the result
// stays inside the document.
std::optional<double> reveal_offset(double position, double height, double visible_y, double visible_height,
  double spacing, double document_height);

// The indentation bar colours of each content view, given each one's own
// colour (nullopt: none) and level; `grey` where no colour was set.
using indentation_t = std::pair<std::optional<QColor>, unsigned>;
std::vector<std::vector<QColor>> indentation_colors(std::vector<indentation_t> const& parts, QColor const& grey);

} // namespace vez::toolkit

class VezMultiView : public QWidget, public VezMultiViewContent, public VezMultiViewSubviewDelegate {
  Q_OBJECT
public:
  explicit VezMultiView(QWidget* parent = nullptr);
  ~VezMultiView() override;

  // Replaces the content; an empty list leaves one empty placeholder.
  void set_views(std::vector<QWidget*> const& views);
  void insert_view(QWidget* view, int index);
  void remove_view(QWidget* view);
  // The content views, in order (empty while only the placeholder shows).
  std::vector<QWidget*> wrapper_subviews() const;
  bool no_views() const { return _no_views; }

  // Called after the content was replaced; empty here.
  virtual void reset_view() {}

  VezMultiViewSubviewDelegate* multi_view_delegate() const { return _multi_view_delegate; }
  void set_multi_view_delegate(VezMultiViewSubviewDelegate* delegate) { _multi_view_delegate = delegate; }
  VezSearchResultDelegate* search_result_delegate() const { return _search_result_delegate; }
  void set_search_result_delegate(VezSearchResultDelegate* delegate) { _search_result_delegate = delegate; }
  std::string const& font_defaults_identifier() const { return _font_defaults_identifier; }
  void set_font_defaults_identifier(std::string id) { _font_defaults_identifier = std::move(id); }
  double margin_width() const { return _margin_width; }
  void set_margin_width(double width) { _margin_width = width; }
  int spacing() const;

  void update_colors();
  void update_subview_heights();
  // Memory and scrolling: the outermost multi-view in a scroll area keeps
  // only the views that can rest and are near the visible area alive.
  // Distances are in viewport heights from the visible area:
  //   - within `show_margin` a view is shown, once it is awake;
  //   - within `wake_margin` it is kept awake (hidden, when it was), so it
  //     has its content back before it is scrolled into view;
  //   - beyond `wake_margin` it is hidden, and beyond `rest_margin` it may
  //     give its content up (it rests); in between, a view keeps its state,
  //     so one scrolled to and fro near an edge is not woken each time.
  // A hidden view keeps its height in the stack. Waking, showing, hiding and
  // resting cost the engine real work (a woken web page is made anew), so
  // none of it runs in a scroll step: after a scroll, resize or change of
  // the stack the steps are planned, nearest view first, and run from a
  // timer one frame at a time, at most `steps_per_frame` of them per frame
  // (one hide or show of a web view alone is 4 to 7 ms on a busy machine; a
  // second in the same frame would take the time the next input needs).
  // `update_resting_views` runs every step now (a search does, so that
  // every view takes part). The view with the keyboard focus
  // is never hidden.
  double show_margin = 0.5;
  double wake_margin = 1.5;
  double rest_margin = 2.0;
  static constexpr int frame_ms = 16;
  std::size_t steps_per_frame = 1;
  void update_resting_views();
  // Whether resting steps wait for their next frame.
  bool resting_steps_pending() const;
  bool is_resting(QWidget* view) const;
  bool height_update_pending() const { return _coalesced_height_changes != nullptr; }

  // Search state.
  std::optional<int> const& number_of_search_results() const { return _number_of_search_results; }
  void set_number_of_search_results(std::optional<int> count);
  QString const& search_identifier() const { return _search_identifier; }
  long long current_occurrence_index() const { return _current_occurrence_index; }
  bool finished_highlighting() const { return _highlighting_views == 0; }
  void update_current_occurrence_at_index(std::size_t index, bool highlight);
  // Writes the text to the find pasteboard when it differs, telling nobody.
  static void copy_search_string_to_pasteboard(QString const& text);

  // As a content view of an enclosing multi-view.
  void update_view() override;
  void will_reuse_view_from_cache() override;
  std::optional<bool> is_finished_loading_including_resources(bool resources) const override;
  bool can_search() const override { return true; }
  bool can_rest() const override { return true; }
  bool is_asleep() const override;
  bool is_kept_awake() const override;
  void set_kept_awake(bool awake) override;
  void highlight_all_occurrences_of(QString const& text, QString const& identifier) override;
  void remove_all_content_highlights() override;
  std::optional<int> content_search_result_count() const override { return _number_of_search_results; }
  void highlight_content_index(int index, QString const&) override;
  void dehighlight_content_index(int index, QString const&) override;
  void submit_content_height_change() override { update_subview_heights(); }

  // As the delegate of its content views.
  void did_update_layout(QWidget* view) override;
  void did_change_height_for_view(QWidget* view) override;
  void did_finish_loading_for_view(QWidget* view) override;
  void view_did_update_url(QWidget* view, QString const& url, QString const& title) override;
  void view_did_update_image_url(QWidget* view, QString const& url) override;
  void view_did_highlight(QWidget* view, QString const& identifier) override;
  void view_did_highlight_index(QWidget* view, int index, double position, double height, QString const& identifier) override;
  void view_update_scrolling_position(QWidget* view, double position, double height) override;
  double initial_width() const override;

  // The multi-view a widget is a content view (or row) of; null when none.
  static VezMultiView* enclosing_multi_view(QWidget* widget);
  // The scroll area whose widget this is, or null.
  QScrollArea* enclosing_scroll_area() const;

protected:
  virtual void highlighting_completed(QString const& identifier);
  void set_current_occurrence(long long index);
  QVBoxLayout* stack() const { return _stack; }
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void schedule_resting_views();
  void start_resting_timer(int ms);
  // Plans the resting steps and runs the nearest `step_limit` of them (at
  // least one; none: all); true when steps remain.
  bool run_resting_steps(std::optional<std::size_t> step_limit);
  QWidget* item_of(std::size_t index) const;
  QWidget* make_row(QWidget* view);
  void adopt(QWidget* view);
  void clear_stack();
  void stack_changed();

  QVBoxLayout* _stack = nullptr;
  std::size_t _highlighting_views = 0;
  bool _no_views = false;
  VezMultiViewSubviewDelegate* _multi_view_delegate = nullptr;
  VezSearchResultDelegate* _search_result_delegate = nullptr;
  std::string _font_defaults_identifier;
  double _margin_width = 0;
  std::optional<int> _number_of_search_results;
  QString _search_identifier;
  long long _current_occurrence_index = 0;
  std::unique_ptr<vez::toolkit::named_timer_t> _coalesced_height_changes;
  std::vector<QWidget*> _views;    // content views, in order
  std::vector<QWidget*> _embedded; // rows when wrapped (same order), else empty
  QWidget* _placeholder = nullptr;
  QPointer<QScrollArea> _watched_area; // whose scrolling moves the resting views
  QTimer* _resting_timer = nullptr; // the next frame's resting steps
  QElapsedTimer _resting_waiting_since;
  QElapsedTimer _resting_started; // when the timer was last started
  QElapsedTimer _last_move;       // the last scroll, resize or change of the stack

protected:
  bool _is_main = false;
};

// The multi-view of every message the viewer shows: finds next and previous,
// starts searches from the find bar, outlines its content views.
class VezMainMultiView : public VezMultiView {
  Q_OBJECT
public:
  explicit VezMainMultiView(QWidget* parent = nullptr);
  // Non-empty: a new search under a fresh identifier; empty: ends it.
  void start_search(QString const& text);
  // A non-empty text first goes to the find pasteboard.
  void find_new(QString const& text);
  // `from_control`: a person asked (a beep when there is nothing to move to).
  void find_next(bool from_control);
  void find_previous(bool from_control);
  void update_search();
  void did_update_layout(QWidget* view) override;
  // The width a new message view starts with: 0 while the view is not in a
  // window or has no width yet.
  double initial_width() const override;

Q_SIGNALS:
  // A navigation request that could not move (for tests and the bar).
  void beeped();

protected:
  void highlighting_completed(QString const& identifier) override;
  void paintEvent(QPaintEvent* event) override;

private:
  void beep();
};
