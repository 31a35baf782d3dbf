#pragma once
// String helpers the interface shares: a resource file's text with the
// user's copy first, HTML escaping for text put into markup, the user part
// of a URL, single quotes in query strings, and a SHA-256 digest as text.
// Any thread, except the resource reader (main thread, like resources.h).
#include <QtCore/QString>

#include <optional>

// The UTF-8 text of "Resources/<name>" in the support folder when it reads
// as UTF-8, else of the shipped file of that name; nothing when neither does.
// For data only: scripts come from resources::script(), never the user's copy.
std::optional<QString> VezStringWithContentsOfResourceFile(QString const& name);

// "&", "<" and ">" as entities; quotes stay as they are (text content only,
// never an attribute value).
QString VezStringWithHTMLEntities(QString const& text);

// Percent-encoded as UTF-8 for the user part of a URL: every character a URL
// does not allow, and ":", "@" and "/" as well.
QString VezStringByAddingPercentEscapesForUsername(QString const& text);

// Every "'" doubled, for a quoted value in a query string.
QString VezStringByEscapingSingleQuotes(QString const& text);

// SHA-256 of the UTF-8 bytes up to the first NUL, as 64 upper-case hex digits.
QString VezSHA256(QString const& text);
