#pragma once
// The program's own command URLs, as the desktop and other programs hand
// them over: "kstn:quicksearch?string=<text>" searches the frontmost
// mailbox window (a new one when none is shown) for the text. The text
// comes from outside, so it takes the road of the toolbar field: the
// shipped search command turns it into a search and only ever as a quoted
// literal (`KsQuickSearch`).
//
// The query is read as a mailto link's (percent escapes, keys in lower case,
// the first value of a key counts), with "+" for a space: a plus itself is
// written "%2B". A command without its parameter, and any URL of another
// form, does nothing.
//
// Main thread only.
#include <QtCore/QString>

// Carries out the command; false when it did nothing.
bool KsOpenCommandURL(QString const& url);
