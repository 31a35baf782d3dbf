#pragma once
// The outline view of the interface's lists: a QTreeView over the caller's
// model that shows its rows in the font and line height the user picks for
// it (a font target whose keys are its identifier followed by "Font" and
// "LineHeightDelta"), with the header's column menu and column state of
// header_column_menu.h.
//
// Main thread only.
#include <toolkit/header_column_menu.h>

#include <QtWidgets/QTreeView>

#include <functional>
#include <memory>
#include <string>

class VezHeaderContextMenuOutlineView : public QTreeView, public VezFontManagerTarget {
  Q_OBJECT
public:
  explicit VezHeaderContextMenuOutlineView(QWidget* parent = nullptr);
  ~VezHeaderContextMenuOutlineView() override;

  // The font keys' stem ("KsMessagesOutline"); starts following them.
  void setUserDefaultsIdentifier(QString const& identifier);
  std::string font_defaults_identifier() const override;
  std::string font_line_height_defaults_identifier() const override;
  // Reads the font and the line-height delta; true when either changed.
  bool readDefaults();
  double lineHeightDelta() const { return _lineHeightDelta; }
  double lineSpaceFactor() const { return _lineSpaceFactor; }
  void setLineSpaceFactor(double factor) { _lineSpaceFactor = factor; }
  int rowHeight() const { return _rowHeight; }
  // (factor or 1) × the font's line height + the delta, rounded; subclasses
  // ask more of their cells.
  virtual void updateRowHeight();

  void setHeaderMenuDelegate(VezHeaderMenuDelegate delegate);

  // Built on first use; then the header's context menu.
  QMenu* headerMenu();
  QAction* headerMenuItemWithIdentifier(QString const& identifier);
  // Shows or hides a column as the menu does: the last shown column and the
  // column carrying the tree stay.
  void columnStateChanged(QString const& identifier);
  // The columns of the "Outline Column" submenu: shown, not fixed, in
  // display order.
  QStringList outlineColumnCandidates() const;

  QString outlineColumnIdentifier() const;
  virtual void setOutlineColumn(QString const& identifier);

  plist::dictionary_t state();
  void setState(plist::dictionary_t const& state);

  int logicalIndexOfIdentifier(QString const& identifier) const;
  QString identifierOfColumn(int logical) const;
  QStringList shownColumns() const;

  // Select All and Deselect All (Ctrl+A and the menu) go to the handlers
  // when they are set: the list's owner decides what "all" is.
  void setSelectAllHandlers(std::function<void()> selectAll, std::function<void()> deselectAll);
  void selectAll() override;
  void deselectAll();
  // Scrolling by lines (outline_view_extensions.h).
  void scrollLine(double distance);
  void scrollLineDown();
  void scrollLineUp();

Q_SIGNALS:
  void rowHeightChanged();
  void columnsChanged();

protected:
  void setRowHeightValue(int height);

private:
  QString _identifier;
  std::unique_ptr<VezHeaderColumnMenu> _columns;
  QPointer<VezFontTargetWatcher> _watcher;
  double _lineHeightDelta = 0;
  double _lineSpaceFactor = 0;
  int _rowHeight = 0;
  std::function<void()> _selectAll;
  std::function<void()> _deselectAll;
};
