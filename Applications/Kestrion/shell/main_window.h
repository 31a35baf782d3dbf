#pragma once
// The application's main window while the mailbox viewers do not exist yet:
// the menu bar built from the main-menu table and an empty content area.
// Main thread only.
#include <QtWidgets/QMainWindow>

class VezCommandRouter;

class KsMainWindow final : public QMainWindow {
public:
  explicit KsMainWindow(VezCommandRouter* router, QWidget* parent = nullptr);
};
