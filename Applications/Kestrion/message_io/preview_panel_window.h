#pragma once
// KsPreviewPanelWindow: the program's shared preview panel (toolkit
// preview_panel.h) shown in an attachment preview window. It asks its
// controller for the items, shows the current one (or a note while its
// file is being written), steps with Left and Right or the window's
// buttons, goes away on Escape and on Space (unless Space presses a focused
// button), and hands every other key to the controller first (Up and Down
// move the list behind it).
//
// Ownership: made by the shell's factory and kept for the program's life;
// the window is made when first shown and again after it was destroyed.
// Main thread only.
#include <toolkit/preview_panel.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "attachment_preview.h"


class KsPreviewPanelWindow final : public QObject, public VezPreviewPanel {
public:
  KsPreviewPanelWindow();
  ~KsPreviewPanelWindow() override;

  bool is_visible() const override;
  bool is_key_window() const override;
  void make_key_window() override;
  void make_key_and_order_front() override;
  void order_out() override;
  void reload_data(int index = -1) override;
  int current_preview_item_index() const override { return _index; }
  void set_current_preview_item_index(int index) override;

  // The window; null until first shown.
  KsAttachmentPreviewWindow* window() const { return _window; }
  int item_count() const { return _count; }
  // The item shown now (empty when there is none).
  VezPreviewItem const& current_item() const { return _item; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  KsAttachmentPreviewWindow* ensure_window();
  void show_current();

  QPointer<KsAttachmentPreviewWindow> _window;
  int _index = 0;
  int _count = 0;
  VezPreviewItem _item;
  bool _shown_once = false;
  bool _filtering = false;
};
