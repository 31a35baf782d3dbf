#pragma once
// A row of a list made of widgets (the chooser's results) that can show its
// selection as active although the list does not have keyboard focus: the
// chooser's result list is driven from its search field, so its selected
// row must look selected while the user types.
//
// A selected row draws the highlight colour when the list is emphasized
// (focused); with draw_as_highlighted set it does so whenever its window is
// active, and its cells then show their emphasized style (light text on the
// highlight). Cells take the style by implementing VezBackgroundStyleTarget.
// Main thread.
#include <QtWidgets/QWidget>

enum class background_style_t { normal, emphasized };

class VezBackgroundStyleTarget {
public:
  virtual ~VezBackgroundStyleTarget() = default;
  virtual void set_background_style(background_style_t style) = 0;
};

class VezInactiveTableRowView : public QWidget {
public:
  explicit VezInactiveTableRowView(QWidget* parent = nullptr);

  // The owner's wish to draw the selection as active without focus.
  void set_draw_as_highlighted(bool draw);
  bool draw_as_highlighted() const { return _draw_as_highlighted; }
  void set_selected(bool selected);
  bool is_selected() const { return _selected; }
  // Whether the list has keyboard focus.
  void set_emphasized(bool emphasized);
  bool is_emphasized() const { return _emphasized; }

  // Selected, asked to draw as highlighted, and in the active window.
  bool effective_draw_as_highlighted() const { return _effective; }
  // The style the row's cells show.
  background_style_t interior_background_style() const;
  // Recomputes the effective value; on a change the cells get the interior
  // style and the row is repainted.
  void update_draw_as_highlighted();

protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

private:
  void pass_style_to_cells();

  bool _draw_as_highlighted = false;
  bool _selected = false;
  bool _emphasized = false;
  bool _effective = false;
};
