#pragma once
// Text a sender made for the screen, cut to what a place on it can show. Qt
// lays out the whole of a text to wrap, elide or measure it, and the
// desktop gets a window's whole title: a subject a megabyte long took a
// second and more at each selection of its message. A text longer than the
// limit keeps that many first characters (one fewer rather than half a
// surrogate pair) and an ellipsis. Any thread.
#include <QtCore/QString>

namespace vez::toolkit {

// The most characters of a title taken from a message: a window's, a
// notification's, a summary's line.
inline constexpr qsizetype maximum_title_length = 256;
// The most characters of a text of a few lines (a notification's body).
inline constexpr qsizetype maximum_label_length = 1024;

QString cut_text(QString text, qsizetype maximum);

} // namespace vez::toolkit
