#include "separator_box.h"

#include <QtWidgets/QFrame>

QFrame* VezCreateNSBoxSeparator()
{
  auto* separator = new QFrame;
  separator->setGeometry(0, 0, 0, 0);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  // A line says nothing to a screen reader but that groups end here.
  separator->setAccessibleName(QStringLiteral("Separator"));
  separator->setFocusPolicy(Qt::NoFocus);
  return separator;
}
