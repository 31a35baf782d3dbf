#pragma once
// A scroll area that is as tall as the widget it holds until its layout
// gives it less, then scrolls vertically: for an editor placed below a
// list that should take only the room its rows need. The widget keeps the
// area's width; there is no frame, no horizontal scroll bar and no
// background of its own. The area follows the widget's size hint as it
// changes. Main thread only.
#include <QtWidgets/QScrollArea>

class VezIntrinsicScrollView final : public QScrollArea {
public:
  explicit VezIntrinsicScrollView(QWidget* content);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// A new intrinsic scroll view holding `content`.
VezIntrinsicScrollView* VezCreateIntrinsicScrollView(QWidget* content);
