#pragma once
// VezBorderView: a container with an optional one-pixel border, and
// VezCreateBorderedView, which puts a view inside one at given insets. An
// inset may be negative: the view then reaches past the container's edge
// (the rule editor reaches one pixel below its container that way).
//
// Ownership: the container owns the view. Main thread only.
#include <QtCore/QMargins>
#include <QtWidgets/QWidget>

class VezBorderView final : public QWidget {
public:
  explicit VezBorderView(QWidget* parent = nullptr);

  bool draw_border() const { return _draw_border; }
  void set_draw_border(bool draw) { _draw_border = draw; update(); }

  // The inset view, laid out at `insets` from the edges.
  void set_content(QWidget* view, QMargins insets);
  QWidget* content() const { return _content; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void place_content();

  bool _draw_border = false;
  QWidget* _content = nullptr;
  QMargins _insets;
};

// `view` inside a new VezBorderView at the insets (top, left, bottom,
// right), with a border when `draw_border`; keyboard focus and the accessible
// name go to the view.
VezBorderView* VezCreateBorderedView(QWidget* view, double top, double left, double bottom, double right, bool draw_border);
