#include "preview_panel.h"

#include <utility>

namespace {

VezPreviewPanel::factory_t& factory()
{
  static VezPreviewPanel::factory_t made;
  return made;
}

std::unique_ptr<VezPreviewPanel>& panel()
{
  static std::unique_ptr<VezPreviewPanel> shared;
  return shared;
}

} // namespace

void VezPreviewPanel::set_factory(factory_t made)
{
  factory() = std::move(made);
}

VezPreviewPanel* VezPreviewPanel::shared_if_exists()
{
  return panel().get();
}

VezPreviewPanel* VezPreviewPanel::shared()
{
  if(!panel() && factory())
    panel() = factory()();
  return panel().get();
}

void VezPreviewPanel::destroy_shared()
{
  if(std::unique_ptr<VezPreviewPanel> gone = std::move(panel()))
    gone->update_controller(nullptr);
}

void VezPreviewPanel::update_controller(VezPreviewPanelDataSource* source)
{
  if(source == _controller)
    return;
  if(source && !source->accepts_preview_panel_control(*this))
    source = nullptr;
  if(VezPreviewPanelDataSource* const old = std::exchange(_controller, nullptr))
    old->end_preview_panel_control(*this);
  _controller = source;
  if(_controller)
    _controller->begin_preview_panel_control(*this);
}

void VezPreviewPanel::relinquish(VezPreviewPanelDataSource* source)
{
  if(source && source == _controller)
    update_controller(nullptr);
}
