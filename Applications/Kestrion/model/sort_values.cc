/*
 * Reads sort keys directly from the database's header columns. The constructor resolves each key
 * path to a column once, and text and number then ask those columns per message id through
 * first_value. A key without a column stays in the list as null and reads as empty, so key
 * positions never shift.
 */
#include "sort_values.h"

#include "core_facade.h"

#include <store/database.h>
#include <store/header_oracle.h>

#include <VezMIME/field_path.h>
#include <foundation/no_header_value.h>

namespace {

QString first_value(header_oracle_t* column, int32_t id)
{
  // Returning true stops after the first value, and the no-value marker leaves the text empty.
  QString text;
  column->apply(id, [&](header_string_t const& value) {
    std::string_view const bytes = value.view();
    if(!is_no_header_value(bytes))
      text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    return true;
  }, header::apply_stop_when_true);
  return text;
}

} // namespace

KsSortValues::KsSortValues(QStringList const& keys)
{
  std::shared_ptr<database_t> const database = KsController::database();
  for(QString const& key : keys) {
    field_path_t const path = string_to_field_path(key.trimmed().toStdString());
    _columns.push_back(database && !path.empty() ? database->oracle_manager.oracle_for_field_path(path) : nullptr);
  }
}

KsSortValues::~KsSortValues() = default;

void KsSortValues::readAhead(QStringList const& keys)
{
  // Binding the member keeps the whole temporary alive for the loop.
  for(header_oracle_t* column : KsSortValues(keys)._columns)
    if(column)
      column->read_slots_in_background();
}

QString KsSortValues::text(int32_t id) const
{
  QString value;
  for(size_t k = 0; k < _columns.size(); ++k) {
    // The separator goes in even when a value is missing: "a", nothing, "b" gives "a", two
    // separators, "b".
    if(k > 0)
      value += QChar(0x1F);
    if(_columns[k] && id > 0)
      value += first_value(_columns[k], id);
  }
  return value;
}

double KsSortValues::number(int32_t id) const
{
  return _columns.empty() || !_columns.front() || id <= 0 ? 0.0 : leadingNumber(first_value(_columns.front(), id));
}

double KsSortValues::leadingNumber(QString const& text)
{
  int end = 0;
  // "12.5 MB" stops at the space and gives 12.5; "abc" gives 0.
  while(end < text.size() && (text[end].isDigit() || text[end] == QLatin1Char('.') || (end == 0 && text[end] == QLatin1Char('-'))))
    ++end;
  return text.left(end).toDouble();
}
