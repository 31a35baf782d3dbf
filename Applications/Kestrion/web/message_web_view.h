#pragma once
// The web view as a part view of a multi-view (toolkit/multi_view.h): it
// sizes itself to its whole document up to `maximum_full_height` pixels (a
// longer body scrolls inside the view, so no view's backing store grows with
// the message), announces height changes to its multi-view, which applies
// them in coalesced steps, searches and reveals matches for it, and takes
// pointer, focus and scrolling from `VezWebViewInput`.
// New views come from the view cache's web-view pool (`view_class`).
//
// Ownership: a QWidget like its base. Main thread.
#include <toolkit/multi_view.h>
#include <toolkit/view_cache.h>
#include <web/web_view.h>
#include <web/web_view_input.h>

namespace vez::web {

class VezMessageWebView : public VezWebView, public VezMultiViewContent {
  Q_OBJECT
public:
  // Device-independent pixels; at scale 2 the backing store of a view at
  // this height and 1000 wide is about 64 MB, so longer bodies scroll inside.
  static constexpr int maximum_full_height = 4000;

  explicit VezMessageWebView(QWidget* parent = nullptr);
  // The cap of this view (tests and the composer's preview may set less).
  int maximum_height = maximum_full_height;
  VezWebViewInput* input() const { return _input; }
  // The page is taller than the view may grow.
  bool is_capped() const { return content_height() > maximum_height; }
  QSize sizeHint() const override;

  // The class the view cache makes and pools.
  static VezViewCache::view_class_t const& view_class();

  // VezMultiViewContent
  // A page coming back after a discard is loading again.
  std::optional<bool> is_finished_loading_including_resources(bool) const override { return _finished && !is_currently_loading(); }
  void submit_content_height_change() override { submit_height_change(); }
  bool can_search() const override { return true; }
  void highlight_all_occurrences_of(QString const& text, QString const& identifier) override { highlight_all_occurrences(text, identifier); }
  void remove_all_content_highlights() override { remove_all_highlights(); }
  std::optional<int> content_search_result_count() const override { return number_of_search_results(); }
  void highlight_content_index(int index, QString const& identifier) override { highlight_index(index, identifier); }
  void dehighlight_content_index(int, QString const& identifier) override { dehighlight_index(identifier); }
  bool can_rest() const override { return true; }
  bool is_asleep() const override { return is_discarded(); }
  bool is_kept_awake() const override { return page_kept_awake(); }
  void set_kept_awake(bool awake) override { keep_page_awake(awake); }
  bool can_reset() const override { return true; }
  void reset_content_view() override { reset_view(); }
  void update_view() override {}

private:
  void reveal_match(int index, QString const& identifier);
  void ensure_scripts_and_measure();
  VezWebViewInput* _input = nullptr;
  bool _finished = false;
};

} // namespace vez::web
