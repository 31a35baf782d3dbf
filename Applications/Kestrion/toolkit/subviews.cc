#include "subviews.h"

#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

void VezAddAutoLayoutViewsToSuperview(std::vector<QWidget*> const& views, QWidget* superview)
{
  for(QWidget* view : views) {
    if(!view)
      continue;
    // setParent() hides a widget; only a hide the caller asked for is kept.
    bool const hidden_on_purpose = view->testAttribute(Qt::WA_WState_ExplicitShowHide) && view->testAttribute(Qt::WA_WState_Hidden);
    view->setParent(superview);
    if(QLayout* layout = superview->layout())
      layout->addWidget(view);
    if(!hidden_on_purpose)
      view->show();
  }
}
