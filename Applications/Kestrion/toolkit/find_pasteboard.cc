/*
 * Stores one text per kind; for the find kind, copy_selection signals after storing, even when the
 * text is unchanged, so receivers that call text() read the new one.
 */
#include "find_pasteboard.h"

namespace vez::toolkit {

pasteboard_t& pasteboard_t::shared(kind_t kind)
{
  static pasteboard_t* find = new pasteboard_t(kind_t::find);
  static pasteboard_t* replace = new pasteboard_t(kind_t::replace);
  return kind == kind_t::find ? *find : *replace;
}

void pasteboard_t::copy_selection(QString const& text, QWidget* window)
{
  _text = text;
  if(_kind == kind_t::find)
    Q_EMIT did_change_find(window);
}

void pasteboard_t::set_find_text_quietly(QString const& text)
{
  if(_text != text)
    _text = text;
}

} // namespace vez::toolkit
