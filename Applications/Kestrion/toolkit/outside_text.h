#pragma once
// Text from outside (a sender's subject and names, a server's mailbox names
// and answers, file names) shown as it is. Qt takes a text that looks like
// markup for rich text in labels, message boxes and tool tips: a subject
// "<h1><font color=red>URGENT</font></h1>" drew a red headline over the
// list and in the summary, and "<img src=…>" had a local file read. Labels
// that show such text are made plain where they are created; these are for
// the places Qt decides at each showing. Main thread only.
#include <QtCore/QString>

class QMessageBox;

namespace vez::toolkit {

// A tool tip that shows `text` as it is: its first 1,024 characters, made
// visible and breakable (text_cut.h), and escaped into a paragraph where Qt
// would take it for markup.
QString tool_tip_text(QString const& text);

// The box's text and informative text shown as they are; one with a word
// too long for the box's line is made breakable (text_cut.h) so that it
// wraps inside the box. Call it after setting them.
void keep_text_plain(QMessageBox& box);

// The text of a menu item or a button that shows `text` as it is: Qt takes
// an "&" for the mark of a shortcut key, so "R&D" showed "RD" and answered
// Alt+D; and a menu takes what follows a tab for the item's shortcut, drawn
// apart at its right edge, so a tab is shown as a space.
QString menu_item_text(QString text);

} // namespace vez::toolkit
