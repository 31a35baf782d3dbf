#include "outside_text.h"

#include "text_cut.h"

#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>

namespace vez::toolkit {

QString tool_tip_text(QString const& text)
{
  // A tip of a few lines; and Qt wraps a plain tip wider than the screen
  // only where a line may break: a sender's address of 3,000 letters made a
  // tip 21,000 pixels wide.
  QString const breakable = breakable_text(cut_text(text, maximum_label_length));
  if(!Qt::mightBeRichText(text))
    return breakable;
  return Qt::convertFromPlainText(breakable, Qt::WhiteSpaceNormal);
}

void keep_text_plain(QMessageBox& box)
{
  box.setTextFormat(Qt::PlainText);
  // Qt makes the informative text's label when it is first set, and follows
  // the text's looks there.
  for(char const* name : { "qt_msgbox_label", "qt_msgbox_informativelabel" })
    if(auto* label = box.findChild<QLabel*>(QLatin1String(name)))
      label->setTextFormat(Qt::PlainText);
}

QString menu_item_text(QString text)
{
  return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace vez::toolkit
