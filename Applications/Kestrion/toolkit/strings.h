#pragma once
// Core strings and Qt strings. The core's missing-value marker (the UTF-8
// text of U+FFFF) and a null QString are the same thing on the two sides:
// to_qt() of the marker is a null QString, to_s() of a null QString is the
// marker, so "no value" survives every trip; an empty string stays empty.
// Bytes that are not UTF-8 give a null QString too, after one repair: the
// over-long forms some mailers write (C0 80 for U+0000) are decoded to the
// code point they spell; surrogates and code points beyond U+10FFFF are not.
// Any thread.
#include <QtCore/QString>

#include <string>

namespace vez::toolkit {

QString to_qt(std::string const& text);
std::string to_s(QString const& text);

} // namespace vez::toolkit

// The interface's string tests: nil and the empty string count as empty; a
// string of spaces does not.
bool VezIsEmptyString(QString const& text);
bool VezNotEmptyString(QString const& text);
