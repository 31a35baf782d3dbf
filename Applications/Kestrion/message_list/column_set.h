#pragma once
// The message list's columns, defined by column-set files rather than code.
//
// A column-set file ("KsMessageListView/<name>.plist") is a dictionary with
// `columns` (identifier → column dictionary), `defaultColumns`,
// `defaultSortKey` and `outlineColumn`. The user's copy in the support
// folder's "Resources" is merged over the shipped one: its `columns` entries
// are added to the shipped ones (an identifier in both takes the user's
// dictionary whole), its other top-level keys replace the shipped keys.
//
// A column shows one value (text, integer, number, date, time, date and
// time, relative date, image, symbol or level indicator) or, as a
// "multivalue" column, several values in rows of a left and a right group;
// each value has its settings (KsValueSettings) and, for dates and numbers,
// a formatter of its own that the column keeps told of its width and font.
//
// Damage never stops the list: a user copy that does not read, or whose
// multivalue entries name columns that do not exist, is reported and the
// shipped file is used alone; when that fails too the list gets one plain
// column ("__default__"). Main thread only (fonts, formatters).
#include <message_list/date_formatters.h>

#include <model/message.h>

#include <foundation/plist.h>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QFont>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Font trait bits as column-set files store them.
enum : int64_t { KsItalicFontMask = 1, KsBoldFontMask = 2 };

// Whether the list shows symbols (the user default KsSFSymbolsEnabled,
// read once per process; tests may set it).
bool KsSymbolsEnabled();
void KsSetSymbolsEnabledForTesting(std::optional<bool> enabled);

// "date", "time", "dateAndTime" and "relativeDate".
bool IsDateRelatedType(QString const& type);

// The settings of one value: a column dictionary, or an entry of a
// multivalue layout with what the column adds.
struct KsValueSettings {
  plist::dictionary_t dictionary; // as read, with "type" and "searchType" added
  QString type;
  QString searchType;
  KsFormatterCache::Key formatting;              // null without one
  KsFormatterCache::Key accessibilityFormatting; // null without one
  QString sortKey;
  QString widthString;   // sample text that fixes the width
  QString widthSymbol;   // symbol that fixes the width
  double relativeFontSize = 0; // 0 and 1: the column's size
  int64_t fontTraits = 0;
  int64_t importance = 0;
  double minimumWidth = 0; // 0: none
  double maximumWidth = 0; // 0: none
  double width = -1;       // measured, for multivalue entries with a sample
  bool rightAligned = false;
  // Multivalue placement.
  int group = 0; // 0 left, 1 right
  int row = 0;
  bool flushAfter = false; // no spacing after this value
};

// What one value's text is made with: a date formatter, a relative date, a
// number with three fraction digits, or the text itself.
struct KsValueFormatter {
  enum kind_t { none, dynamicDate, sinceNow, number } kind = none;
  std::unique_ptr<KsDynamicDateFormatter> date;
};

enum class KsSortComparison { compare, maximumValue, integers, floats };

class KsMessageTableColumn {
public:
  // Builds the column `identifier` of a `columns` dictionary; nothing (with
  // the reason in `error`) when a multivalue entry names no column.
  static std::unique_ptr<KsMessageTableColumn> make(QString const& identifier, plist::dictionary_t const& columns,
    std::string* error = nullptr);

  static QString derivedTypeOfValueSettings(plist::dictionary_t const& settings);

  QString const& identifier() const { return _identifier; }
  QString const& columnType() const { return _columnType; }
  QString const& title() const { return _title; }
  QString const& titleSymbol() const { return _titleSymbol; }
  QString const& titleImage() const { return _titleImage; }
  QString const& headerMenuTitle() const { return _headerMenuTitle; }
  QString accessibilityTitle() const { return _accessibilityTitle.isEmpty() ? _headerMenuTitle : _accessibilityTitle; }
  plist::dictionary_t const& settings() const { return _settings; }
  std::vector<KsValueSettings> const& allValueSettings() const { return _values; }
  KsValueFormatter& formatterAt(size_t index) { return _formatters[index]; }
  KsValueFormatter const& formatterAt(size_t index) const { return _formatters[index]; }

  bool isMultiValue() const { return _columnType == QLatin1String("multivalue"); }
  int leftRows() const { return _leftRows; }
  int rightRows() const { return _rightRows; }
  int rowCount() const { return std::max(1, std::max(_leftRows, _rightRows)); }
  bool singleLineMode() const { return !isMultiValue() || std::max(_leftRows, _rightRows) <= 1; }

  bool userResizableOnly() const { return _userResizableOnly; }
  double minimumWidth() const { return _minimumWidth; }
  double maximumWidth() const { return _maximumWidth; }
  // A column whose width a sample text fixes.
  bool fixedWidth() const { return _fixedWidth > 0; }
  QString const& sortKey() const { return _sortKey; }
  KsSortComparison sortComparison() const { return _sortComparison; }

  // The column font; measures samples, spacing and the formatters again.
  // `lineSpaceFactor` and `lineHeightDelta` are the outline view's. True
  // when a formatter's output changed.
  bool setFont(QFont const& font, double lineSpaceFactor = 0, double lineHeightDelta = 0, double headerWidth = 0);
  QFont const& font() const { return _font; }
  // The width the column has; true when a formatter's output changed.
  bool setWidth(double width);
  double width() const { return _width; }
  double fixedWidthValue() const { return _fixedWidth; }
  double heightMargin() const { return _heightMargin; }
  double lineSpacing() const { return _lineSpacing; }
  double leftRightSpacing() const { return _leftRightSpacing; }
  double spaceWidth() const { return _spaceWidth; }

  // The font of a value: the column font scaled and with its traits.
  QFont fontForValue(KsValueSettings const& value) const;
  // The natural height of a row of this column in its font.
  double contentHeight() const;

private:
  KsMessageTableColumn() = default;
  bool addValue(plist::dictionary_t settings, QString const& searchType, int group, int row);
  bool updateSharedFormatters();

  QString _identifier, _columnType, _title, _titleSymbol, _titleImage, _headerMenuTitle, _accessibilityTitle;
  plist::dictionary_t _settings;
  std::vector<KsValueSettings> _values;
  std::vector<KsValueFormatter> _formatters;
  int _leftRows = 0, _rightRows = 0;
  bool _userResizableOnly = false;
  double _minimumWidth = 0, _maximumWidth = 0, _fixedWidth = 0;
  QString _sortKey;
  KsSortComparison _sortComparison = KsSortComparison::compare;
  QFont _font;
  double _width = 0;
  double _heightMargin = 0, _lineSpacing = 0, _leftRightSpacing = 0, _spaceWidth = 4;
};

using KsMessageTableColumnRef = std::shared_ptr<KsMessageTableColumn>;

struct KsColumnSet {
  enum class source_t { merged, shipped, builtIn };

  // In identifier order; never empty (a built-in "__default__" at worst).
  std::vector<KsMessageTableColumnRef> columns;
  QStringList defaultColumns;
  QString defaultSortKey;
  QString outlineColumn;
  // Every column's `matchQueries`: query name → filter text.
  std::map<QString, QString> matchQueries;
  source_t source = source_t::builtIn;

  KsMessageTableColumnRef column(QString const& identifier) const;

  // The set named `name` ("outlineColumns"), from the user's and the
  // shipped copy; see the header comment for the fallbacks.
  static KsColumnSet load(QString const& name);
  // The same from two given files (either may be missing).
  static KsColumnSet loadFiles(std::string const& userFile, std::string const& shippedFile);
  // From a dictionary already read; false with the reason when it gives no
  // column or a column is damaged.
  static bool fromDictionary(plist::dictionary_t const& file, KsColumnSet& out, std::string& error);
  static KsColumnSet builtIn();
  // The relative path of a set's file.
  static std::string relativePath(QString const& name);
};
