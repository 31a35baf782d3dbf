#pragma once
// The date texts of the message list's date columns and of other lists.
//
// KsSinceNowDateFormatter gives relative texts ("now", "5 minutes ago",
// "in 3 days"); KsDynamicDateFormatter gives an absolute date, optionally
// with the time, in the long, medium or short style that fits the width its
// column offers. Both read the store's date text, "YYYY-MM-DD HH:MM:SS" in
// UTC with an optional " +0000"; anything else is no date (nothing).
//
// Dates are written through ICU in the user's locale (the default locale,
// or the one named by the user default KsLocaleDateIdentifier) and zone (the
// process's TZ, and the zone file under it as the zone watch reports it);
// both are looked at again on every text, so a change of either takes effect
// at once. Widths are measured with the bold form of the
// font the column gives (setKsFont), the widest a row draws its date in, and
// the widest month. Main thread only.
#include <QtCore/QString>
#include <QtGui/QFont>

#include <memory>
#include <optional>
#include <vector>

namespace ks::list {

// Seconds since 1970 of a stored date text ("2002-12-22 22:22:22", UTC, or
// with a zone: " +0000", " -0400"); nothing when the text is not one or lies
// before 1970-01-01 00:00:01.
std::optional<double> stored_date_seconds(QString const& text);

} // namespace ks::list

class KsSinceNowDateFormatter {
public:
  // The relative text of a stored date text: empty for an empty text,
  // nothing for a text that is no date.
  static std::optional<QString> stringForValue(QString const& value);
  // The relative text of a date against a given now (both in seconds).
  static QString stringForDate(double date, double now);
};

class KsDynamicDateFormatter {
public:
  // The date styles, numbered as the column-set files store them.
  enum style_t : int { none = 0, shortStyle = 1, mediumStyle = 2, longStyle = 3 };
  struct entry_t {
    double minWidth = 0;
    style_t dateFormat = none;
  };

  KsDynamicDateFormatter();
  ~KsDynamicDateFormatter();

  bool includeDate() const { return _includeDate; }
  void setIncludeDate(bool flag) { _includeDate = flag; }
  bool includeTime() const { return _includeTime; }
  void setIncludeTime(bool flag) { _includeTime = flag; }
  QString separatorString() const { return _separator; }
  void setSeparatorString(QString const& separator) { _separator = separator; }

  // The font texts are measured in; true when it changed and the table of
  // widths was measured again.
  bool setKsFont(QFont const& font);
  // The width the column offers; true when the date style changed.
  bool setMaxWidth(double width);
  double maxTimeWidth() const { return _maxTimeWidth; }
  style_t dateStyle() const { return _style; }
  std::vector<entry_t> const& table() const { return _table; }

  // The text of a stored date text; nothing when it is no date (or when
  // neither date nor time is included).
  std::optional<QString> stringForValue(QString const& value) const;
  // The same for seconds since 1970.
  std::optional<QString> stringForDate(double seconds) const;

private:
  bool _includeDate = true;
  bool _includeTime = true;
  bool _relative = true;
  QString _separator = QStringLiteral(", ");
  double _width = -1;
  std::optional<QFont> _font;
  std::vector<entry_t> _table;
  double _maxTimeWidth = 0;
  style_t _style = none;
  QString _localeName; // empty: the default locale
};
