#include "outside_text.h"

#include "text_cut.h"

#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>

namespace vez::toolkit {
namespace {

// The most characters of a word a message box's line holds at its
// narrowest (Qt gives its texts 500 pixels on a small screen).
constexpr qsizetype longest_word_in_a_box = 60;

bool has_longer_word(QString const& text, qsizetype longest)
{
  qsizetype run = 0;
  for(QChar const c : text) {
    run = c.isSpace() ? 0 : run + 1;
    if(run > longest)
      return true;
  }
  return false;
}

} // namespace

QString tool_tip_text(QString const& text)
{
  // A tip of a few lines; and Qt wraps a plain tip wider than the screen
  // only where a line may break: a sender's address of 3,000 letters made a
  // tip 21,000 pixels wide.
  QString const breakable = breakable_text(visible_text(cut_text(text, maximum_label_length)));
  if(!Qt::mightBeRichText(text))
    return breakable;
  return Qt::convertFromPlainText(breakable, Qt::WhiteSpaceNormal);
}

void keep_text_plain(QMessageBox& box)
{
  box.setTextFormat(Qt::PlainText);
  // Qt keeps a box inside the screen and wraps its texts only where a line
  // may break: a mailbox or file name of 200 letters ran off its right edge.
  // Only a word too long for the box's line is made breakable, so the
  // names and paths that fit read (and copy) exactly as they are.
  if(has_longer_word(box.text(), longest_word_in_a_box))
    box.setText(breakable_text(box.text()));
  if(has_longer_word(box.informativeText(), longest_word_in_a_box))
    box.setInformativeText(breakable_text(box.informativeText()));
  // Qt makes the informative text's label when it is first set, and follows
  // the text's looks there.
  for(char const* name : { "qt_msgbox_label", "qt_msgbox_informativelabel" })
    if(auto* label = box.findChild<QLabel*>(QLatin1String(name)))
      label->setTextFormat(Qt::PlainText);
}

QString menu_item_text(QString text)
{
  return text.replace(QLatin1Char('&'), QLatin1String("&&")).replace(QLatin1Char('\t'), QLatin1Char(' '));
}

} // namespace vez::toolkit
