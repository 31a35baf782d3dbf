#pragma once
// The application's main window while the mailbox viewers do not exist yet:
// the menu bar built from the main-menu table and an empty content area.
// Main thread only.
#include <toolkit/application_window.h>

class VezCommandRouter;

class KsMainWindow final : public VezDeleteKeyWindow {
public:
  explicit KsMainWindow(VezCommandRouter* router, QWidget* parent = nullptr);
};
