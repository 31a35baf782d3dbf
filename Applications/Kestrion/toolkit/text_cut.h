#pragma once
// Text a sender made for the screen, cut to what a place on it can show. Qt
// lays out the whole of a text to wrap, elide or measure it, and the
// desktop gets a window's whole title: a subject a megabyte long took a
// second and more at each selection of its message. A text longer than the
// limit keeps that many first characters (one fewer rather than half a
// surrogate pair) and an ellipsis.
//
// Such a text is set beside the program's own (" — Inbox (3 messages)" in
// a window's title): a direction it opens and leaves open (a right-to-left
// override in a subject) would turn that text around too, so every
// embedding, override and isolate still open at its end is closed there.
// Any thread.
#include <QtCore/QString>

namespace vez::toolkit {

// The most characters of a title taken from a message: a window's, a
// notification's, a summary's line.
inline constexpr qsizetype maximum_title_length = 256;
// The most characters of a text of a few lines (a notification's body).
inline constexpr qsizetype maximum_label_length = 1024;

// The text cut to `maximum` characters, its open directions closed.
QString cut_text(QString text, qsizetype maximum);

// The most marks (accents, variation selectors) that follow one character
// in `bounded_marks`: no script stacks more, and the text engine's cost for
// a stack grows with the square of its height, a letter under 4,000 accents
// taking 50 ms to draw.
inline constexpr qsizetype most_marks_per_character = 30;
// The text with every run of marks after a character cut to its first
// `most_marks_per_character`; what follows the run stays.
QString bounded_marks(QString text);
// The text as a label or a tool tip draws all of it: Qt takes a string
// terminator (U+009C, a control no text shows) for the mark between the
// variants of a text and draws only the first that fits, so a subject
// "Invoice<U+009C>Account locked" showed "Invoice"; it is drawn as the
// replacement character. Meant for what is drawn, not for what is read or
// copied.
QString visible_text(QString text);
// The text as a row of a list or a menu's item draws it on its one line
// (and visible): Qt's text drawing breaks a line at a line separator
// (U+2028) even when told to keep to one, so a subject holding one drew
// its second half below the first, cut off by the next row; it becomes a
// space.
QString one_line_text(QString text);
// The text as a window's title or a notification's summary gets it, on
// one line: a tab, a line feed, a carriage return and a line or paragraph
// separator (U+2028, U+2029) become a space, every other control character
// (C0, DEL, C1) the replacement character. The desktop draws a title as it
// is given and has room for one line: a break starts a second it cuts off,
// and a control shows as its fonts choose or not at all, so that a subject
// holding an escape looks like one without.
QString title_text(QString text);
// The same for a text of a few lines (a notification's body): its line
// feeds stay, the lines the program's own format makes.
QString lines_text(QString text);

// The most characters a line may have to hold whole in `breakable_text`.
inline constexpr qsizetype longest_unbroken_run = 30;

// The text with a zero-width space after every `longest_unbroken_run`
// characters of a run that has no blank (never inside a character or
// before a mark that belongs to it). Qt wraps only where a line may break:
// a subject or an address of thousands of letters without one ran out of
// its label on both sides and made a tool tip wider than any screen.
QString breakable_text(QString const& text);
// The text without the zero-width spaces `breakable_text` put in, for
// what reads the text rather than draws it (an accessible name).
QString unbroken_text(QString text);

// The text with a closing mark appended for every directional embedding,
// override (U+202A, U+202B, U+202D, U+202E) and isolate (U+2066-U+2068)
// it leaves open, innermost first.
QString closed_directions(QString text);

} // namespace vez::toolkit
