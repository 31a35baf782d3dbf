#include "popup_size.h"

#include <QtWidgets/QComboBox>

#include <algorithm>

namespace vez::toolkit {

void size_to_fit_with_minimum_width(QComboBox* popup, int minimum_width)
{
  QRect const frame = popup->geometry();
  // The size hint of a combo box already is the width of its longest title
  // with the arrow and frame, with no slack to take off: less would clip.
  QComboBox::SizeAdjustPolicy const policy = popup->sizeAdjustPolicy();
  popup->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  int const fitted = popup->sizeHint().width();
  popup->setSizeAdjustPolicy(policy);
  int const width = std::max(fitted, minimum_width);
  popup->setGeometry(frame.x(), frame.y(), width, frame.height());
  // A layout would give it back its own width: there the width is a minimum.
  if(QWidget* parent = popup->parentWidget(); parent && parent->layout())
    popup->setMinimumWidth(width);
}

} // namespace vez::toolkit
