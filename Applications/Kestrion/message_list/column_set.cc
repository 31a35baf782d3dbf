/*
 * Builds the message list's columns from plist dictionaries and keeps their measurements in step
 * with the font and the width. load names the two files, loadFiles merges them and falls back step
 * by step, and fromDictionary builds each titled column through make, which hands each value it
 * shows to addValue. addValue fills _values and _formatters together, so one index serves both.
 * Once built, a column gets its font through setFont, which measures samples and spacing and then
 * runs setWidth, the path by which the date formatters learn how much room they have.
 */
#include "column_set.h"

#include <toolkit/resources.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/application.h>
#include <foundation/path.h>
#include <foundation/user_defaults.h>

#include <QtGui/QFontMetricsF>

#include <cmath>
#include <cstdio>

namespace dict = vez::toolkit::dict;

namespace {

// Empty means that no test has set a value, and then the user default decides; a held false
// therefore differs from an empty optional.
std::optional<bool>& symbols_override()
{
  static std::optional<bool> value;
  return value;
}

// Null stands for a missing key, which addValue tests before it looks for "alignment". The
// dictionary is moved into shared, constant storage, so holders of the key can share it without
// copying.
KsFormatterCache::Key shared_dictionary(plist::dictionary_t const& settings, std::string const& key)
{
  if(std::optional<plist::dictionary_t> found = dict::dictionary_for_key(settings, key))
    return std::make_shared<plist::dictionary_t const>(std::move(*found));
  return nullptr;
}

// A missing key gives 0, which the settings read as "no limit" for widths and as "the column's
// size" for font sizes.
double number_or_zero(plist::dictionary_t const& settings, std::string const& key)
{
  return settings.count(key) ? dict::float_for_key(settings, key) : 0.0;
}

} // namespace

bool KsSymbolsEnabled()
{
  // The override is asked first and on each call, so a test can switch it after the default below
  // has already been read.
  if(symbols_override())
    return *symbols_override();
  // The static is filled on the first call that gets here; a later change of the default is not
  // seen by this process. Columns also take the answer in while they are built, so it must be
  // settled before a set is loaded.
  static bool const enabled = vez::defaults::get_bool("KsSFSymbolsEnabled", true);
  return enabled;
}

void KsSetSymbolsEnabledForTesting(std::optional<bool> enabled)
{
  symbols_override() = enabled;
}

bool IsDateRelatedType(QString const& type)
{
  return type == QLatin1String("date") || type == QLatin1String("time") || type == QLatin1String("dateAndTime")
    || type == QLatin1String("relativeDate");
}

// --- KsMessageTableColumn -----------------------------------------------------

QString KsMessageTableColumn::derivedTypeOfValueSettings(plist::dictionary_t const& settings)
{
  QString type = dict::string_for_key(settings, "type");
  if(type.isEmpty())
    type = QStringLiteral("string");
  // With symbols on, a titleSymbol wins over whatever type the dictionary declares, and an image
  // is treated the same way. With symbols off both keep their declared type.
  if(KsSymbolsEnabled() && (!dict::string_for_key(settings, "titleSymbol").isEmpty() || type == QLatin1String("image")))
    type = QStringLiteral("imageString");
  // Only text turns into an integer: no type with sortAsInteger gives "string" and then "integer",
  // while a "date" with sortAsInteger stays a date and merely sorts differently.
  if(type == QLatin1String("string") && dict::bool_for_key(settings, "sortAsInteger"))
    type = QStringLiteral("integer");
  return type;
}

// Takes its own copy of the settings because it writes the derived types into it and finally moves
// it into the value. Anything read from settings has to be read before that move.
bool KsMessageTableColumn::addValue(plist::dictionary_t settings, QString const& searchType, int group, int row)
{
  KsValueSettings value;
  value.type = derivedTypeOfValueSettings(settings);
  value.searchType = searchType.isEmpty() ? value.type : searchType;
  // The derived types are written back so that code reading the dictionary sees the same answer as
  // code reading the fields.
  settings["type"] = value.type.toStdString();
  settings["searchType"] = value.searchType.toStdString();
  value.formatting = shared_dictionary(settings, "formatting");
  value.accessibilityFormatting = shared_dictionary(settings, "accessibilityFormatting");
  value.sortKey = dict::string_for_key(settings, "sortKey");
  value.widthString = dict::string_for_key(settings, "widthString");
  // Without symbols widthSymbol stays empty, and setFont then measures widthString instead. With
  // them, maxWidthSymbol goes before titleSymbol.
  if(KsSymbolsEnabled()) {
    value.widthSymbol = dict::string_for_key(settings, "maxWidthSymbol");
    if(value.widthSymbol.isEmpty())
      value.widthSymbol = dict::string_for_key(settings, "titleSymbol");
  }
  value.relativeFontSize = number_or_zero(settings, "relativeFontSize");
  value.fontTraits = dict::integer_for_key(settings, "fontTraits");
  value.importance = dict::integer_for_key(settings, "importance");
  value.minimumWidth = number_or_zero(settings, "minimumWidth");
  value.maximumWidth = number_or_zero(settings, "maximumWidth");
  // Uses the derived type, so text with sortAsInteger is right aligned too.
  value.rightAligned = value.type == QLatin1String("integer") || value.type == QLatin1String("number");
  // The presence of the "alignment" key decides, whatever it holds; date types leave it out of
  // account.
  if(!IsDateRelatedType(value.type) && value.formatting && value.formatting->count("alignment"))
    value.rightAligned = true;
  value.group = group;
  value.row = row;
  value.dictionary = std::move(settings);

  KsValueFormatter formatter;
  // A relative date depends on neither font nor width, so it gets no date object, and the loops in
  // setFont and updateSharedFormatters pass over it.
  if(value.type == QLatin1String("relativeDate")) {
    formatter.kind = KsValueFormatter::sinceNow;
  } else if(value.type == QLatin1String("date") || value.type == QLatin1String("time")
    || value.type == QLatin1String("dateAndTime")) {
    formatter.kind = KsValueFormatter::dynamicDate;
    formatter.date = std::make_unique<KsDynamicDateFormatter>();
    // "date" leaves the time out, "time" leaves the date out and "dateAndTime" keeps both. This
    // has to be settled before setFont, since the formatter measures its date styles only when it
    // includes a date.
    formatter.date->setIncludeDate(value.type != QLatin1String("time"));
    formatter.date->setIncludeTime(value.type != QLatin1String("date"));
  } else if(value.type == QLatin1String("number")) {
    formatter.kind = KsValueFormatter::number;
  }

  // A symbol sits flush against the value that follows it on the left and
  // the value before it on the right.
  if(value.type == QLatin1String("imageString") && group == 1 && !_values.empty()) {
    // The reference points into _values and must be done with before the push_back below, which
    // may move the elements. In a right-hand row of a date and then a symbol, the date gets
    // flushAfter; a symbol that opens a row changes nothing in the row before.
    KsValueSettings& previous = _values.back();
    if(previous.group == 1 && previous.row == row)
      previous.flushAfter = true;
  }
  if(value.type == QLatin1String("imageString") && group == 0)
    value.flushAfter = true;
  // Both vectors grow here and nowhere else, one element each, which keeps formatterAt(i) matched
  // to allValueSettings()[i].
  _values.push_back(std::move(value));
  _formatters.push_back(std::move(formatter));
  return true;
}

// A null result has two meanings: an identifier without a dictionary leaves error untouched, while
// a multivalue entry that names an absent column fills it in.
std::unique_ptr<KsMessageTableColumn> KsMessageTableColumn::make(QString const& identifier,
  plist::dictionary_t const& columns, std::string* error)
{
  std::string const key = identifier.toStdString();
  std::optional<plist::dictionary_t> const settings = dict::dictionary_for_key(columns, key);
  if(!settings)
    return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<KsMessageTableColumn> column(new KsMessageTableColumn());
  column->_identifier = identifier;
  column->_settings = *settings;
  column->_columnType = derivedTypeOfValueSettings(*settings);
  column->_title = dict::string_for_key(*settings, "title");
  column->_titleSymbol = dict::string_for_key(*settings, "titleSymbol");
  column->_titleImage = dict::string_for_key(*settings, "titleImage");
  QString const menu = dict::string_for_key(*settings, "menuTitle");
  column->_headerMenuTitle = menu.isEmpty() ? column->_title : menu;
  column->_accessibilityTitle = dict::string_for_key(*settings, "accessibilityTitle");
  column->_userResizableOnly = dict::bool_for_key(*settings, "userResizableOnly");
  column->_minimumWidth = number_or_zero(*settings, "minimumWidth");
  column->_maximumWidth = number_or_zero(*settings, "maximumWidth");
  column->_sortKey = dict::string_for_key(*settings, "sortKey");
  // One comparison is kept, so the order matters: sortMaximumValue goes before sortAsInteger, and
  // that before sortAsFloat.
  if(dict::bool_for_key(*settings, "sortMaximumValue"))
    column->_sortComparison = KsSortComparison::maximumValue;
  else if(dict::bool_for_key(*settings, "sortAsInteger"))
    column->_sortComparison = KsSortComparison::integers;
  else if(dict::bool_for_key(*settings, "sortAsFloat"))
    column->_sortComparison = KsSortComparison::floats;

  // A single value is described by the column's own dictionary and sits at row 0 of the left
  // group.
  if(!column->isMultiValue()) {
    column->addValue(*settings, column->_columnType, 0, 0);
    return column;
  }

  plist::dictionary_t const layout = dict::dictionary_for_key(*settings, "layout").value_or(plist::dictionary_t());
  // The layout's font size applies to entries that bring none of their own; 0 or a missing key
  // counts as full size.
  double factor = number_or_zero(layout, "relativeFontSize");
  if(factor == 0)
    factor = 1.0;
  int group = 0;
  // The left side comes first, so group is 0 for left and 1 for right, and _values holds the left
  // values before the right ones, row by row.
  for(char const* const side : { "leftAligned", "rightAligned" }) {
    int rows = 0;
    for(plist::any_t const& row_value : dict::array_for_key(layout, side).value_or(plist::array_t())) {
      plist::array_t const* row = std::get_if<plist::array_t>(&row_value);
      if(!row)
        continue;
      // A row counts only once it has received a value. With rows [ ], [a] the value a lands in
      // row 0 and the side has one row, so skipped rows leave no gap.
      bool added = false;
      for(plist::any_t const& entry_value : *row) {
        plist::dictionary_t const* entry = std::get_if<plist::dictionary_t>(&entry_value);
        if(!entry)
          continue;
        plist::dictionary_t value;
        QString searchType;
        QString const columnKey = dict::string_for_key(*entry, "columnKey");
        if(!columnKey.isEmpty()) {
          // The named column's dictionary is the base and the entry's keys are laid over it. A
          // base of type "date" with an entry { columnKey, type = "time" } becomes a time value
          // with the base's other settings. The lookup uses the whole columns dictionary, so
          // columns without a title can be named as well.
          std::optional<plist::dictionary_t> base = dict::dictionary_for_key(columns, columnKey.toStdString());
          if(!base) {
            if(error)
              *error = "the multivalue column " + key + " names the column " + columnKey.toStdString() + ", which does not exist";
            return nullptr;
          }
          value = std::move(*base);
          searchType = columnKey;
          for(auto const& [k, v] : *entry)
            value[k] = v;
        } else {
          value = *entry;
          searchType = dict::string_for_key(*entry, "searchType");
          if(searchType.isEmpty())
            searchType = QStringLiteral("multivalueNoSearchType");
        }
        // An entry's own size, or one inherited from the named column, stays. Otherwise the factor
        // is stored as text, 0.9 as "0.900000", and addValue reads it back as a number.
        if(!value.count("relativeFontSize"))
          value["relativeFontSize"] = std::to_string(factor);
        column->addValue(std::move(value), searchType, group, rows);
        added = true;
      }
      if(added)
        ++rows;
    }
    (group == 0 ? column->_leftRows : column->_rightRows) = rows;
    ++group;
  }
  return column;
}

QFont KsMessageTableColumn::fontForValue(KsValueSettings const& value) const
{
  QFont font = _font;
  if(value.relativeFontSize != 0 && value.relativeFontSize != 1) {
    // Qt reports -1 for the unit a font was not sized in, so the positive one is used here and the
    // result is set in that same unit.
    double const size = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize();
    // Rounded to a whole size: 0.9 of 13 is 11.7 and gives 12. The floor of 1 below keeps the size
    // positive, as Qt requires.
    double const scaled = std::round(value.relativeFontSize * size);
    if(font.pointSizeF() > 0)
      font.setPointSizeF(std::max(1.0, scaled));
    else
      font.setPixelSize(std::max(1, int(scaled)));
  }
  // Traits are only added; a column font that is already bold stays bold for a value without the
  // bit.
  if(value.fontTraits & KsBoldFontMask)
    font.setBold(true);
  if(value.fontTraits & KsItalicFontMask)
    font.setItalic(true);
  return font;
}

// Left and right values with the same row number share a line, which is as tall as the taller of
// them. Two lines of 18 and 14 with a line spacing of 2 give 34.
double KsMessageTableColumn::contentHeight() const
{
  // rowCount is at least 1, so rows is never empty and rows.size() - 1 below cannot wrap around.
  std::vector<double> rows(size_t(rowCount()), 0.0);
  for(KsValueSettings const& value : _values) {
    double const h = QFontMetricsF(fontForValue(value)).height();
    double& row = rows[size_t(std::min(value.row, rowCount() - 1))];
    row = std::max(row, value.type == QLatin1String("image") ? 16.0 : h);
  }
  double total = 0;
  for(double const row : rows)
    total += row;
  return std::ceil(total + _lineSpacing * double(rows.size() - 1));
}

bool KsMessageTableColumn::setFont(QFont const& font, double lineSpaceFactor, double lineHeightDelta, double headerWidth)
{
  _font = font;
  for(KsValueSettings& value : _values) {
    QFontMetricsF const metrics(fontForValue(value));
    // -1 marks a value without a sample, which leaves the width to others. A symbol is taken to be
    // as wide as the font is high.
    double w = -1;
    if(!value.widthSymbol.isEmpty())
      w = std::ceil(metrics.height());
    else if(!value.widthString.isEmpty())
      w = std::ceil(metrics.horizontalAdvance(value.widthString)) + 4;
    if(w < 0)
      continue;
    // The 6 added to a single value is the same 6 that updateSharedFormatters takes off again. A
    // text sample of 41.3 gives 42 + 4 = 46 and so a column of 52, or of 60 if the header needs
    // 60.
    if(isMultiValue())
      value.width = w;
    else
      _fixedWidth = std::max(w + 6, headerWidth);
  }
  QFontMetricsF const metrics(font);
  _spaceWidth = metrics.horizontalAdvance(QLatin1Char(' '));
  double const sh = metrics.height();
  // A factor of 0 means no extra spacing, as 1 does. With factor 1.5, a font height of 15 and a
  // delta of 2, the line spacing is 8 and the margin 10 in single line mode; with several lines
  // the margin is 17, since it then holds a whole line height.
  double const x = lineSpaceFactor == 0 ? 0 : lineSpaceFactor - 1;
  _lineSpacing = std::ceil(sh * x);
  _heightMargin = std::round(singleLineMode() ? x * sh + lineHeightDelta : sh + lineHeightDelta);
  _leftRightSpacing = singleLineMode() ? _spaceWidth : 2 * _spaceWidth;
  bool changed = false;
  // The fonts go before the width: setKsFont measures the widest time, which
  // updateSharedFormatters subtracts when it shares out the column.
  for(KsValueFormatter& formatter : _formatters) {
    if(formatter.date && formatter.date->setKsFont(font))
      changed = true;
  }
  if(fixedWidth())
    _width = _fixedWidth;
  double const width = _width;
  _width = -1; // so that the formatters hear the width again
  // setWidth stands on the left so that it runs even when changed is already true.
  return setWidth(width) || changed;
}

bool KsMessageTableColumn::setWidth(double width)
{
  if(width == _width)
    return false;
  _width = width;
  return updateSharedFormatters();
}

// Tells each date formatter how much of the column its text may take. In a multivalue column of
// 200, a date with time gets 80; a date alone, with a time width of 50 and a spacing of 8, gets
// 200 - 50 - 8 - 12 = 130, which leaves room for a time beside it.
bool KsMessageTableColumn::updateSharedFormatters()
{
  bool changed = false;
  for(KsValueFormatter& formatter : _formatters) {
    if(!formatter.date)
      continue;
    double w = _width;
    if(isMultiValue()) {
      if(formatter.date->includeDate() && formatter.date->includeTime())
        w = 0.4 * _width;
      else if(formatter.date->includeDate() && formatter.date->maxTimeWidth() != 0)
        w = _width - formatter.date->maxTimeWidth() - _leftRightSpacing - 12;
    } else {
      w = _width - 6;
    }
    if(formatter.date->setMaxWidth(w))
      changed = true;
  }
  return changed;
}

// --- KsColumnSet ----------------------------------------------------------------

KsMessageTableColumnRef KsColumnSet::column(QString const& identifier) const
{
  // Compares identifiers one by one; null tells the caller that the set has no such column.
  for(KsMessageTableColumnRef const& column : columns) {
    if(column->identifier() == identifier)
      return column;
  }
  return nullptr;
}

// "outlineColumns" gives "KsMessageListView/outlineColumns.plist", used below both the user's and
// the shipped folder.
std::string KsColumnSet::relativePath(QString const& name)
{
  return path::join("KsMessageListView", name.toStdString() + ".plist");
}

bool KsColumnSet::fromDictionary(plist::dictionary_t const& file, KsColumnSet& out, std::string& error)
{
  std::optional<plist::dictionary_t> const columns = dict::dictionary_for_key(file, "columns");
  if(!columns) {
    error = "it has no columns";
    return false;
  }
  // Everything is gathered in a local set and moved to out at the very end, so a failure leaves
  // out as it was and loadFiles can try again with the same object.
  KsColumnSet set;
  for(auto const& [identifier, value] : *columns) {
    plist::dictionary_t const* settings = std::get_if<plist::dictionary_t>(&value);
    if(!settings)
      continue;
    // Queries are collected before the title test, so an entry that shows no column can still
    // supply them. When two entries use one query name, the one met last stays.
    if(std::optional<plist::dictionary_t> queries = dict::dictionary_for_key(*settings, "matchQueries")) {
      for(auto const& [name, filter] : *queries) {
        if(std::string const* text = std::get_if<std::string>(&filter))
          set.matchQueries[QString::fromStdString(name)] = QString::fromStdString(*text);
      }
    }
    // An entry without a title or symbol is no column of the list, but it remains in columns for
    // multivalue layouts to name.
    if(dict::string_for_key(*settings, "title").isEmpty() && dict::string_for_key(*settings, "titleSymbol").isEmpty())
      continue;
    // One damaged column fails the whole set, with make's reason in error; the caller then turns
    // to the next source.
    std::unique_ptr<KsMessageTableColumn> column = KsMessageTableColumn::make(QString::fromStdString(identifier), *columns, &error);
    if(!column)
      return false;
    set.columns.push_back(std::move(column));
  }
  if(set.columns.empty()) {
    error = "it defines no column";
    return false;
  }
  for(plist::any_t const& value : dict::array_for_key(file, "defaultColumns").value_or(plist::array_t())) {
    if(std::string const* identifier = std::get_if<std::string>(&value))
      set.defaultColumns.append(QString::fromStdString(*identifier));
  }
  set.defaultSortKey = dict::string_for_key(file, "defaultSortKey");
  set.outlineColumn = dict::string_for_key(file, "outlineColumn");
  out = std::move(set);
  return true;
}

KsColumnSet KsColumnSet::builtIn()
{
  // Goes through make like a column from a file, so it gets the same derived settings, but depends
  // on no file at all.
  plist::dictionary_t const columns = { { "__default__",
    plist::dictionary_t{ { "title", "Subject" }, { "sortKey", "subject" }, { "formatting", plist::dictionary_t{ { "formatString", "${subject}" } } } } } };
  KsColumnSet set;
  set.columns.push_back(KsMessageTableColumn::make(QStringLiteral("__default__"), columns));
  set.defaultColumns = QStringList{ QStringLiteral("__default__") };
  set.outlineColumn = QStringLiteral("__default__");
  set.source = source_t::builtIn;
  return set;
}

KsColumnSet KsColumnSet::loadFiles(std::string const& userFile, std::string const& shippedFile)
{
  namespace resources = vez::toolkit::resources;
  std::optional<plist::dictionary_t> const shipped = resources::read_dictionary(shippedFile);
  std::optional<plist::dictionary_t> user;
  // A missing user file is normal and stays silent; one that exists but does not read is reported.
  if(!userFile.empty() && path::exists(userFile)) {
    user = resources::read_dictionary(userFile);
    if(!user)
      std::fprintf(stderr, "Warning: The column set '%s' cannot be read; the shipped one is used.\n", userFile.c_str());
  }

  KsColumnSet set;
  std::string error;
  if(user) {
    // Merges into a copy, so shipped is still unchanged if the merged set turns out to be damaged.
    // Without a shipped file the user's copy is tried on its own.
    plist::dictionary_t merged = shipped.value_or(plist::dictionary_t());
    for(auto const& [key, value] : *user) {
      plist::dictionary_t* into = plist::get_dictionary(merged, "columns");
      plist::dictionary_t const* from = std::get_if<plist::dictionary_t>(&value);
      // Columns are merged one by one only if both sides hold a dictionary. Otherwise the user's
      // value replaces the key, and if that is not a dictionary fromDictionary refuses the result
      // and the shipped file is used.
      if(key == "columns" && into && from) {
        for(auto const& [identifier, column] : *from)
          (*into)[identifier] = column;
      } else {
        merged[key] = value;
      }
    }
    if(fromDictionary(merged, set, error)) {
      set.source = source_t::merged;
      return set;
    }
    std::fprintf(stderr, "Warning: The column set '%s' is damaged (%s); the shipped one is used.\n", userFile.c_str(), error.c_str());
  }
  if(shipped && fromDictionary(*shipped, set, error)) {
    set.source = source_t::shipped;
    return set;
  }
  // error may still hold the reason the user's copy failed, so it is replaced before the shipped
  // file is reported.
  if(!shipped)
    error = "it cannot be read";
  std::fprintf(stderr, "Error: Unabled to load or parse '%s' (%s); the list shows one column.\n", shippedFile.c_str(), error.c_str());
  return builtIn();
}

KsColumnSet KsColumnSet::load(QString const& name)
{
  // An empty name selects the standard set.
  std::string const relative = relativePath(name.isEmpty() ? QStringLiteral("outlineColumns") : name);
  return loadFiles(vez::toolkit::resources::user_path(relative), vez::application_t::resources(relative));
}
