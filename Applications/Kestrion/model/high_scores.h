#pragma once
// The ranking of the high-score viewer: the values of one header over a set
// of messages, each distinct value with the number of times it occurs. A
// message with several values (several recipients) adds each of them; one
// without a value adds to the count of empty headers.
//
// Values are grouped in byte order: a value joins the group before it when
// it has the same length and equals it without regard to ASCII case, so
// "Apple" and "apple" with nothing between them in byte order are one row
// (shown as the first), while "Apple", "Banana", "apple" stay three.
//
// Reads the store's header column synchronously: one pass over the ids.
// Main thread only.
#include <model/ids.h>

#include <QtCore/QString>

#include <cstdint>
#include <string>
#include <vector>

struct KsHighScoreRow {
  uint64_t count = 0;
  std::string value; // UTF-8; empty for the row of messages without a value
  bool operator==(KsHighScoreRow const&) const = default;
};

struct KsHighScores {
  std::vector<KsHighScoreRow> rows; // grouped, in byte order of the values
  uint64_t basicCount = 0;          // values found
  uint64_t emptyHeaders = 0;        // messages without a value
};

// The ranking of the values given (one entry per value found) and the
// number of messages without one.
KsHighScores KsRankValues(std::vector<std::string> values, uint64_t emptyHeaders);

// The ranking of the header (a field path such as "#mailer.name" or "from")
// over the messages.
KsHighScores KsRankHeader(QString const& header, id_set_t const& ids);

// The orders of the viewer's columns. By "count", ascending: the highest
// count first, equal counts in descending byte order of their values;
// descending the reverse. By "value": without regard to ASCII case, equal
// values by count, both in the given direction. The sort is not stable.
void KsSortByCount(std::vector<KsHighScoreRow>& rows, bool ascending);
void KsSortByValue(std::vector<KsHighScoreRow>& rows, bool ascending);
