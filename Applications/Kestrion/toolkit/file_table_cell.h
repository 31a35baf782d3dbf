#pragma once
// A row of the file and mailbox choosers: an icon, the name, the folder in
// a smaller grey line under it, and a close button on the right. Names and
// folders carry the chooser's match highlighting (a background and an
// underline colour on the matched letters); when the row is selected and
// emphasized they turn to the selected-match colours, so they stay readable
// on the highlight. A long name loses its end, a long folder its beginning
// (the end of a path says more). The name is in the desktop's default font,
// the folder in a font ten thirteenths of it.
//
// To assistive technologies the cell is its name, its folder, its close
// button and its icon, in that order. Main thread.
#include "inactive_row_view.h"

#include <QtGui/QIcon>
#include <QtGui/QTextLayout>
#include <QtWidgets/QWidget>

class QAbstractButton;
class QLabel;

// Text with formatted runs: the matched letters of a filtered name.
struct attributed_text_t {
  QString text;
  QList<QTextLayout::FormatRange> formats;
};

// A line of attributed text that elides at one end to fit its width.
class VezMatchTextLabel : public QWidget {
public:
  VezMatchTextLabel(Qt::TextElideMode elide, QWidget* parent = nullptr);

  void set_text(attributed_text_t text);
  attributed_text_t const& text() const { return _text; }
  // The text colour; an invalid colour uses the palette's text colour.
  void set_color(QColor const& color);
  QColor color() const { return _color; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  attributed_text_t _text;
  Qt::TextElideMode _elide;
  QColor _color;
};

class VezFileTableCellView : public QWidget, public VezBackgroundStyleTarget {
public:
  // What the row shows.
  struct object_value_t {
    QIcon icon;
    attributed_text_t name;
    attributed_text_t folder;
  };

  // The close button is the caller's: it decides what closing does.
  explicit VezFileTableCellView(QAbstractButton* close_button, QWidget* parent = nullptr);

  void set_object_value(object_value_t value);
  object_value_t const& object_value() const { return _value; }

  void set_background_style(background_style_t style) override;
  background_style_t background_style() const { return _style; }

  // A copy whose matched runs have the selected-match colours.
  static attributed_text_t selected_string_for_string(attributed_text_t const& text);

  QLabel* image_view() const { return _icon; }
  VezMatchTextLabel* text_field() const { return _name; }
  VezMatchTextLabel* folder_text_field() const { return _folder; }
  QAbstractButton* close_button() const { return _close; }

private:
  void show_value();

  VezMatchTextLabel* _name;
  VezMatchTextLabel* _folder;
  QAbstractButton* _close;
  QLabel* _icon;
  object_value_t _value;
  background_style_t _style = background_style_t::normal;
};
