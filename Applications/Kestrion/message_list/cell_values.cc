/*
 * Turns a message and a column's settings into what a list cell shows, and works out the style of
 * the whole row. KsObjectValueForSettings lets value_for_settings choose the kind and content,
 * then bounds the text. Without a formatting dictionary the value comes straight from the sort
 * key; with one, the message expands it into text runs that are read according to the column's
 * type. The last two functions walk the same nested dictionaries to gather the variables and
 * queries they use. The cached number format and the set of warned names are unguarded statics, so
 * calls must stay on one thread.
 */
#include "cell_values.h"

#include <model/message_style.h>
#include <toolkit/colors.h>
#include <toolkit/resources.h>
#include <toolkit/symbols.h>
#include <toolkit/text_cut.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/format_string.h>

#include <unicode/locid.h>
#include <unicode/numfmt.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace dict = vez::toolkit::dict;

namespace {

// Only the first run decides the colour, and only when it starts at offset 0: if the first run
// begins at 3, the result is no colour. An attribute that is not a string also gives none.
std::optional<QColor> run_color(text::run_list_t const& runs, char const* key, bool dark)
{
  if(runs.runs.empty() || runs.runs.front().location != 0 || runs.text.empty())
    return std::nullopt;
  plist::dictionary_t const& attributes = runs.runs.front().attributes;
  auto found = attributes.find(key);
  if(found == attributes.end())
    return std::nullopt;
  std::string const* text = std::get_if<std::string>(&found->second);
  return text ? vez::toolkit::color_with_string(*text, dark) : std::nullopt;
}

// Says once per name that a symbol cannot be shown.
void warn_unshowable_symbol(QString const& name)
{
  static std::set<QString> warned;
  if(warned.insert(name).second)
    std::fprintf(stderr, "Warning: The symbol '%s' cannot be shown while symbols are off; the value stays empty.\n",
      name.toUtf8().constData());
}

} // namespace

// The ICU format is costly to create, so it is kept until the default locale's name changes. If
// creation fails the pointer stays null, the next call tries again, and this call falls back to
// three plain decimals.
QString KsFormatNumber(double value)
{
  static std::string locale_name;
  static std::unique_ptr<icu::NumberFormat> format;
  std::string const current = icu::Locale::getDefault().getName();
  if(!format || current != locale_name) {
    locale_name = current;
    UErrorCode status = U_ZERO_ERROR;
    format.reset(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    if(U_FAILURE(status))
      format.reset();
    // Pads short fractions so that numbers in a column line up: 2.5 becomes 2.500 in an English
    // locale.
    if(format)
      format->setMinimumFractionDigits(3);
  }
  if(!format)
    return QString::number(value, 'f', 3);
  icu::UnicodeString out;
  format->format(value, out);
  // Both types hold UTF-16 units, so the buffer is copied as it is. The length is passed because
  // getBuffer does not promise a terminating zero.
  return QString(reinterpret_cast<QChar const*>(out.getBuffer()), out.length());
}

QString KsStringWithFormatting(KsFormatterCache::Key const& formatting, KsMessage const& message,
  KsCellContext const& context)
{
  if(!formatting)
    return QString();
  // This marker is not a format string to expand; it asks for the thread's size, which counts as 1
  // when the context has no threadSize callback.
  if(dict::string_for_key(*formatting, "formatString") == QLatin1String("###thread-count"))
    return QString::number(context.threadSize ? context.threadSize(message) : 1);
  text::run_list_t const runs = message.runsWithFormatting(formatting, context.delegate, context.cache);
  return QString::fromStdString(runs.text);
}

namespace {

KsCellValue value_for_settings(KsValueSettings const& settings, KsValueFormatter const& formatter,
  KsMessage const& message, KsCellContext const& context);

} // namespace

KsCellValue KsObjectValueForSettings(KsValueSettings const& settings, KsValueFormatter const& formatter,
  KsMessage const& message, KsCellContext const& context)
{
  KsCellValue value = value_for_settings(settings, formatter, message, context);
  // A tooltip shows a cell's whole text, and no cell shows more than a few
  // hundred characters of it. A sender's stack of thousands of accents on
  // one letter would cost each paint of the row tens of milliseconds.
  value.text = vez::toolkit::cut_text(vez::toolkit::bounded_marks(std::move(value.text)), KsMaximumCellTextLength);
  return value;
}

namespace {

// An early return hands back the value as built so far, without colours; those are set only at the
// end, for the types that get there.
KsCellValue value_for_settings(KsValueSettings const& settings, KsValueFormatter const& formatter,
  KsMessage const& message, KsCellContext const& context)
{
  KsCellValue result;
  QString const& type = settings.type;
  if(!settings.formatting) {
    if(settings.sortKey.isEmpty())
      return result;
    QString const value = message.value(settings.sortKey);
    if(value.isEmpty())
      return result;
    result.kind = KsCellValue::plainText;
    result.text = value;
    result.rightAligned = settings.rightAligned;
    // A date that cannot be converted becomes an empty string, and the check below then marks the
    // cell empty. A dynamicDate without a date formatter keeps the raw value.
    if(formatter.kind == KsValueFormatter::dynamicDate && formatter.date)
      result.text = formatter.date->stringForValue(value).value_or(QString());
    else if(formatter.kind == KsValueFormatter::sinceNow)
      result.text = KsSinceNowDateFormatter::stringForValue(value).value_or(QString());
    if(result.text.isEmpty())
      result.kind = KsCellValue::empty;
    return result;
  }

  // Stays empty for a thread count, so run_color finds nothing and such a cell gets no colour of
  // its own.
  text::run_list_t runs;
  QString t;
  if(dict::string_for_key(*settings.formatting, "formatString") == QLatin1String("###thread-count")) {
    t = QString::number(context.threadSize ? context.threadSize(message) : 1);
  } else {
    runs = message.runsWithFormatting(settings.formatting, context.delegate, context.cache);
    t = QString::fromStdString(runs.text);
  }
  if(t.isEmpty())
    return result;

  if(type == QLatin1String("image")) {
    // The selected variant is used only if that picture exists: "flag" turns into "flagSelected"
    // when there is one and otherwise stays "flag".
    if(context.selectedAndFocused && !vez::toolkit::resources::image((t + QStringLiteral("Selected")).toStdString()).isNull())
      t += QStringLiteral("Selected");
    if(vez::toolkit::resources::image(t.toStdString()).isNull())
      return result;
    result.kind = KsCellValue::image;
    result.name = t;
    return result;
  }
  if(type == QLatin1String("imageString")) {
    if(!KsSymbolsEnabled()) {
      warn_unshowable_symbol(t);
      return result;
    }
    result.kind = KsCellValue::symbol;
    // An unknown symbol is drawn as a dashed question mark, while the text still comes from the
    // accessibility formatting or the name asked for.
    result.name = vez::toolkit::symbol_icon(t.toStdString()) ? t : QStringLiteral("questionmark.square.dashed");
    result.text = settings.accessibilityFormatting ? KsStringWithFormatting(settings.accessibilityFormatting, message, context) : t;
  } else if(type == QLatin1String("number")) {
    bool ok = false;
    float const value = t.trimmed().toFloat(&ok);
    result.kind = KsCellValue::number;
    // Text that is not a number counts as 0 and is shown as such, with three decimals; the cell
    // does not become empty.
    result.value = ok ? double(value) : 0.0;
    result.text = KsFormatNumber(result.value);
    result.rightAligned = true;
  } else if(type == QLatin1String("levelIndicator")) {
    QStringList const parts = t.split(QLatin1Char('/'));
    if(parts.size() == 2) {
      double const d = parts[1].trimmed().toDouble();
      result.kind = KsCellValue::level;
      // Gives a percentage: "3/4" yields 3 * 100 / 4 = 75. A total of zero, below zero or
      // unreadable yields 0, which avoids the division. Text without exactly one slash is shown as
      // plain text.
      result.value = d > 0 ? float(parts[0].trimmed().toDouble() * 100.0 / d) : 0.0;
    } else {
      result.kind = KsCellValue::plainText;
      result.text = t;
    }
  } else if(IsDateRelatedType(type)) {
    // Unlike the sort key case above, a missing date formatter leaves the cell without a value
    // here; the raw text is not shown.
    std::optional<QString> text;
    if(formatter.kind == KsValueFormatter::sinceNow)
      text = KsSinceNowDateFormatter::stringForValue(t);
    else if(formatter.date)
      text = formatter.date->stringForValue(t);
    if(!text || text->isEmpty())
      return result;
    result.kind = KsCellValue::plainText;
    result.text = *text;
  } else {
    result.kind = KsCellValue::plainText;
    result.text = t;
    result.rightAligned = settings.rightAligned;
  }
  result.color = run_color(runs, "color", context.dark);
  result.selectedColor = run_color(runs, "selectedColor", context.dark);
  return result;
}

} // namespace

KsRowStyle KsRowStyleForMessage(KsMessage const& message, bool unreadInBold, bool dark)
{
  KsRowStyle style;
  // Tested first so that red wins over a colour from the message styles. It also sets
  // selectedColor, which the other branch leaves alone.
  if(message.value(QStringLiteral("#imap-expunge")) == QLatin1String("yes")) {
    style.expunged = true;
    style.color = style.selectedColor = vez::toolkit::color_with_string("systemRedColor", dark);
  } else if(KsSymbolsEnabled()) {
    if(std::optional<QString> const color = KsMessageStyle::sharedInstance().colorForMessage(message))
      style.color = vez::toolkit::color_with_string(color->toStdString(), dark);
  }
  KsMessageStyle::sharedInstance().fontStylesForMessage(message, style.bold, style.italic);
  // Comes after the font styles because it only turns bold on: a read message keeps whatever bold
  // the styles gave it.
  if(unreadInBold && message.unreadState())
    style.bold = true;
  return style;
}

// Appends to the caller's list, a parent's names before its children's, and keeps duplicates. The
// thread count marker is left out since it holds no variables to look up.
void KsGetSpecifiersInFormatting(plist::dictionary_t const& formatting, std::vector<QString>& specifiers)
{
  QString const format = dict::string_for_key(formatting, "formatString");
  if(!format.isEmpty() && format != QLatin1String("###thread-count")) {
    for(std::string const& name : format_string::get_variables(format_string::format_string_t(format.toStdString())))
      specifiers.push_back(QString::fromStdString(name));
  }
  // A missing "children" array counts as empty, which ends the recursion; entries that are not
  // dictionaries are skipped.
  for(plist::any_t const& child : dict::array_for_key(formatting, "children").value_or(plist::array_t())) {
    if(plist::dictionary_t const* dictionary = std::get_if<plist::dictionary_t>(&child))
      KsGetSpecifiersInFormatting(*dictionary, specifiers);
  }
}

// The same walk for "matchQuery" names, which may sit at any depth; here too the caller gets
// duplicates.
void KsGetQueryNamesInFormatting(plist::dictionary_t const& formatting, std::vector<QString>& names)
{
  QString const name = dict::string_for_key(formatting, "matchQuery");
  if(!name.isEmpty())
    names.push_back(name);
  for(plist::any_t const& child : dict::array_for_key(formatting, "children").value_or(plist::array_t())) {
    if(plist::dictionary_t const* dictionary = std::get_if<plist::dictionary_t>(&child))
      KsGetQueryNamesInFormatting(*dictionary, names);
  }
}
