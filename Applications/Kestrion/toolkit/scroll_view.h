#pragma once
// The scroll area around the main multi-view and the composer's preview: it
// scrolls by 40-pixel lines kept inside the document, maps Home and End to
// the document's ends whatever modifiers are held, and tells its owner
// whether a page down is still possible, so the space bar can page through a
// message and then move on to the next one. Web views inside it hand it the
// scrolling they cannot do themselves (page keys, wheel at their edge).
// Main thread.
#include <QtWidgets/QScrollArea>

#include <functional>

class VezScrollView : public QScrollArea {
  Q_OBJECT
public:
  static constexpr int line_scroll = 40;

  explicit VezScrollView(QWidget* parent = nullptr);

  // Scrolls by `delta` pixels, clamped to the document.
  void scroll_line(double delta);
  void scroll_line_down() { scroll_line(line_scroll); }
  void scroll_line_up() { scroll_line(-line_scroll); }
  bool can_scroll_page_down() const;
  // A page down while one is possible; otherwise `otherwise` (when set),
  // such as the viewer's "next message" command.
  void scroll_page_down_or(std::function<void()> const& otherwise);
  void scroll_page_down();
  void scroll_page_up();
  void scroll_to_beginning_of_document();
  void scroll_to_end_of_document();

  // A key a content view did not use: true when this view scrolled for it
  // (arrows, page keys, Home, End).
  bool perform_scroll_key(int key);

protected:
  void keyPressEvent(QKeyEvent* event) override;
};
