/*
 * Implements what viewers share: whether they are out of sight, how they make children and how
 * commands and widgets find them. A container that collapses its children decides their
 * visibility; otherwise the widget's own hidden flag does. The two free functions walk the tree
 * through children(), one to list it and the other to find a widget's viewer.
 */
#include "viewer_controller.h"

#include "layout_build.h"

#include <toolkit/typed_dictionary.h>

KsViewController::KsViewController(plist::dictionary_t settings) : _settings(std::move(settings))
{
}

KsViewController::~KsViewController() = default;

std::string KsViewController::viewer_type() const
{
  return vez::toolkit::dict::string_for_key(_settings, "viewerType").toStdString();
}

std::string KsViewController::default_identifier() const
{
  return viewer_type();
}

std::vector<KsViewController*> KsViewController::children() const
{
  std::vector<KsViewController*> result;
  result.reserve(_children.size());
  for(auto const& child : _children)
    result.push_back(child.get());
  return result;
}

VezCommandTarget* KsViewController::target_for(std::string const& command)
{
  // The parameter hides the member function of the same name, so the call needs "this->".
  return this->command(command) ? this : nullptr;
}

bool KsViewController::show_hide_resizes_window() const
{
  return vez::toolkit::dict::bool_for_key(_settings, "showHideResizesWindow");
}

bool KsViewController::collapsed() const
{
  if(_parent) {
    if(auto state = _parent->child_collapsed(this))
      return *state;
  }
  // isHidden() reports the view's own flag, so a view in a window not yet shown does not count as
  // collapsed for that reason. A viewer without a widget is never collapsed by this test.
  return _view && _view->isHidden();
}

void KsViewController::enable_view()
{
  if(!collapsed())
    return;
  if(_parent && _parent->child_collapsed(this))
    _parent->set_child_collapsed(this, false);
  else if(_view)
    _view->show();
}

void KsViewController::disable_view()
{
  if(collapsed())
    return;
  if(_parent && _parent->child_collapsed(this))
    _parent->set_child_collapsed(this, true);
  else if(_view)
    _view->hide();
}

void KsViewController::toggle_view()
{
  if(collapsed())
    enable_view();
  else
    disable_view();
}

KsViewController* KsViewController::create_child(plist::dictionary_t const& node)
{
  if(!_registry)
    return nullptr;
  std::unique_ptr<KsViewController> child = KsCreateViewController(node, this, *_registry);
  if(!child)
    return nullptr;
  // Growing the vector moves only the owning pointers, so the raw pointer returned here stays
  // valid for the child's life.
  _children.push_back(std::move(child));
  return _children.back().get();
}

KsViewController* KsViewControllerForWidget(QWidget* widget, KsViewController* root)
{
  if(!widget || !root)
    return nullptr;
  // The list has parents before children and is read backwards, so when a container and its child
  // share one widget, the child is found.
  std::vector<KsViewController*> all;
  GetAllViewControllers(root, all);
  for(QWidget* walk = widget; walk; walk = walk->parentWidget()) {
    // The deepest viewer whose view is reached first owns the widget.
    for(auto it = all.rbegin(); it != all.rend(); ++it) {
      if((*it)->view() == walk)
        return *it;
    }
  }
  return nullptr;
}

void GetAllViewControllers(KsViewController* root, std::vector<KsViewController*>& out)
{
  if(!root)
    return;
  out.push_back(root);
  for(KsViewController* child : root->children())
    GetAllViewControllers(child, out);
}
