#pragma once
// Adds views to a superview in the order given, skipping the null entries
// that callers leave for views a configuration lacks; a view the caller hid
// on purpose stays hidden, the others show with the superview. With a layout
// on the superview the views are added to it in the same order, so the
// layout places them; without one the caller places them. Main thread.
#include <vector>

class QWidget;

void VezAddAutoLayoutViewsToSuperview(std::vector<QWidget*> const& views, QWidget* superview);
