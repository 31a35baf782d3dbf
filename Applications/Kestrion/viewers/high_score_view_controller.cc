/*
 * Ranks the values one header takes over the messages of the current collection, and shows them in
 * a table with bars and percentages. A new header, a changed collection or restored state leads to
 * update_values, which takes the counts, sorts the rows and hands over to set_count_empty; that
 * settles the divisor of the shares, refills the table and stores the choices. Sorting and the
 * empty-row switch work on the rows already held, without counting again. The search and the mail
 * text read those same rows by index, so the table and the row vector must stay in step.
 */
#include "high_score_view_controller.h"

#include "application_delegate.h"
#include "search_window.h"
#include "viewer_registry.h"

#include <model/core_facade.h>
#include <model/query_text.h>
#include <toolkit/control_factories.h>

#include <foundation/user_defaults.h>

#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

char const* const header_key = "KsHighScoreHeader";
char const* const count_empty_key = "KsHighScoreCountEmpty";
char const* const default_header = "#mailer.name";

// The order must match the column labels set in load_view, and the table is created with four
// columns.
enum column_t { value_column = 0, histogram_column, count_column, percentage_column };

struct header_title_t {
  char const* header;
  char const* title;
};
// Fills the chooser and supplies the titles for searches; a header absent here can still be typed
// and is then shown under its own name.
header_title_t const header_titles[] = {
  { "#mailer.name", "Mailer" },
  { "from", "From" },
  { "from.address", "Sender Address" },
  { "to", "To" },
  { "cc", "Cc" },
  { "#recipient", "Recipient" },
  { "subject", "Subject" },
  { "list-id", "List" },
  { "x-spam-flag", "Spam Flag" },
};

// A header chosen here enters a filter as a field path: names, dots and
// the leading "#" of computed fields only.
bool is_field_path(QString const& header)
{
  // One or two "#" may lead the first part and one may follow a dot, and a dot needs a name on
  // both sides: "#mailer.name" and "list-id" match, "from..address" does not. search_for_row puts
  // the header into its filter unquoted, so loosening this pattern changes what can reach a
  // filter.
  static QRegularExpression const pattern(QStringLiteral("^#{0,2}[A-Za-z0-9_-]+(\\.#?[A-Za-z0-9_-]+)*$"));
  return pattern.match(header).hasMatch();
}

// The bar of a row: its count against the largest count.
class histogram_delegate_t final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The largest count in the table. reload sets it before it fills the rows, and zero means that
  // no bar is drawn.
  uint64_t maximum = 0;

  void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override
  {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    plain.text.clear();
    // The base class paints the cell first, so the bar lies on top of the row's own background.
    QStyledItemDelegate::paint(painter, plain, index);
    if(maximum == 0)
      return;
    // The count comes from the item's user role, where reload puts it. With a largest count of 20,
    // a row counting 5 has a share of 0.25; in a cell 140 wide the track is 132 and the bar 33.
    double const share = double(index.data(Qt::UserRole).toULongLong()) / double(maximum);
    QRect const area = option.rect.adjusted(4, option.rect.height() / 4, -4, -option.rect.height() / 4);
    QRect bar = area;
    // A tiny share would truncate to a width of zero; one pixel keeps the row's bar present.
    bar.setWidth(std::max(1, int(area.width() * share)));
    // The view uses the same painter for other cells, so the pen, brush and render hint must be
    // put back.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    QColor track = option.palette.color(QPalette::Mid);
    track.setAlpha(60);
    painter->setBrush(track);
    painter->drawRoundedRect(area, 3, 3);
    painter->setBrush(option.palette.color(QPalette::Highlight));
    painter->drawRoundedRect(bar, 3, 3);
    painter->restore();
  }
};

} // namespace

KsHighScoreViewController::KsHighScoreViewController(plist::dictionary_t settings)
  : KsMessageViewController(std::move(settings))
{
  _countEmpty = vez::defaults::get_bool(count_empty_key);
  QString const stored = QString::fromStdString(vez::defaults::get_string(header_key).value_or(default_header));
  // A stored header that is no field path is replaced here, because select_header would refuse it
  // at the end of load_view and the table would never get its first ranking.
  _header = is_field_path(stored) ? stored : QString::fromLatin1(default_header);
}

QString KsHighScoreViewController::title_for_header(QString const& header)
{
  for(header_title_t const& entry : header_titles)
    if(header == QLatin1String(entry.header))
      return QObject::tr(entry.title);
  return header;
}

// Builds the controls and the table, then ranks the initial header as the last step, since
// select_header and reload write into these widgets. The connections use the holder as context, so
// they end when it is destroyed.
void KsHighScoreViewController::load_view()
{
  auto* holder = new QWidget;
  holder->setAccessibleName(QObject::tr("High scores"));
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(6);

  auto* controls = new QHBoxLayout;
  auto* label = VezCreateLabel(QObject::tr("Header:"));
  _headers = new QComboBox;
  _headers->setEditable(true);
  _headers->setAccessibleName(QObject::tr("Header"));
  // Typed headers must not become items: they would carry no item data, and choosing one later
  // would pass an empty header to select_header.
  _headers->setInsertPolicy(QComboBox::NoInsert);
  for(header_title_t const& entry : header_titles)
    _headers->addItem(QStringLiteral("%1 (%2)").arg(QObject::tr(entry.title), QLatin1String(entry.header)),
      QString::fromLatin1(entry.header));
  // Looser than is_field_path so that unfinished input such as "from." can be typed; select_header
  // applies the strict check.
  _headers->lineEdit()->setValidator(new QRegularExpressionValidator(
    QRegularExpression(QStringLiteral("#{0,2}[A-Za-z0-9_.#-]*")), _headers));
  _headers->setMinimumContentsLength(18);
  label->setBuddy(_headers);
  // This signal comes from user choices, not from setCurrentIndex, so select_header can set the
  // index without being called again.
  QObject::connect(_headers, &QComboBox::activated, holder, [this](int index) {
    select_header(_headers->itemData(index).toString());
  });
  QObject::connect(_headers->lineEdit(), &QLineEdit::returnPressed, holder, [this] {
    int const index = _headers->findText(_headers->currentText());
    select_header(index >= 0 ? _headers->itemData(index).toString() : _headers->currentText());
  });
  _countEmptyButton = VezCreateCheckBox(QObject::tr("Count Empty"));
  _countEmptyButton->setChecked(_countEmpty);
  QObject::connect(_countEmptyButton, &QCheckBox::toggled, holder, [this](bool on) { set_count_empty(on); });
  _createMail = VezCreateButton(QObject::tr("Create Mail"));
  _createMail->setAutoDefault(false);
  QObject::connect(_createMail, &QPushButton::clicked, holder, [this] { create_mail(); });
  controls->addWidget(label);
  controls->addWidget(_headers, 1);
  controls->addWidget(_countEmptyButton);
  controls->addWidget(_createMail);
  layout->addLayout(controls);

  _table = new QTableWidget(0, 4);
  _table->setAccessibleName(QObject::tr("Values"));
  _table->setHorizontalHeaderLabels({ QObject::tr("Value"), QObject::tr("Histogram"), QObject::tr("Count"), QObject::tr("%") });
  _table->verticalHeader()->hide();
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setShowGrid(false);
  _table->setAlternatingRowColors(true);
  _table->setWordWrap(false);
  _table->verticalHeader()->setDefaultSectionSize(_table->fontMetrics().height() + 8);
  QHeaderView* const header = _table->horizontalHeader();
  header->setSectionResizeMode(value_column, QHeaderView::Stretch);
  header->setSectionResizeMode(histogram_column, QHeaderView::Fixed);
  header->resizeSection(histogram_column, 140);
  header->setSectionResizeMode(count_column, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(percentage_column, QHeaderView::ResizeToContents);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Matches the initial state of the members: sorted by count with the ascending flag true.
  header->setSortIndicator(count_column, Qt::DescendingOrder);
  // reload casts this column's delegate back to this type without a check, so another delegate
  // here needs a change there too.
  _table->setItemDelegateForColumn(histogram_column, new histogram_delegate_t(_table));
  QObject::connect(header, &QHeaderView::sectionClicked, holder, [this](int column) {
    QString const key = column == value_column ? QStringLiteral("value") : column == count_column ? QStringLiteral("count") : QString();
    if(key.isEmpty())
      return;
    // A second click on the sorted column flips the direction, a click on the other one starts
    // with true. The histogram and percentage columns give no key and leave the order alone.
    sort_by(key, key == _sortKey ? !_ascending : true);
  });
  QObject::connect(_table, &QTableWidget::cellDoubleClicked, holder, [this](int row, int) { double_click(row); });
  layout->addWidget(_table, 1);
  set_view(holder);
  select_header(_header);
}

void KsHighScoreViewController::add_key_views(std::vector<QWidget*>& views)
{
  // The widgets are added in their order on screen; before load_view the pointers are null and
  // nothing is added.
  for(QWidget* widget : { static_cast<QWidget*>(_headers.data()), static_cast<QWidget*>(_countEmptyButton.data()),
        static_cast<QWidget*>(_createMail.data()), static_cast<QWidget*>(_table.data()) })
    if(widget)
      views.push_back(widget);
}

// Can run before the view exists, as when state is restored early: the header is kept and ranked,
// and load_view shows it later. A refused header leaves the current one and its ranking in place.
void KsHighScoreViewController::select_header(QString const& header)
{
  if(!is_field_path(header))
  {
    std::fprintf(stderr, "Warning: Not a header to rank: %s\n", header.toUtf8().constData());
    return;
  }
  _header = header;
  if(_headers)
  {
    int const index = _headers->findData(header);
    if(index >= 0)
      _headers->setCurrentIndex(index);
    else
      _headers->setEditText(header);
  }
  update_values();
  save_defaults();
}

// Replaces rows and counts together; without a collection or query the ranking is an empty one.
// The sort is needed here because set_count_empty sorts only when it counts the empty messages.
void KsHighScoreViewController::update_values()
{
  KsQuery* const collection = collection_query();
  KsHighScores scores = collection && collection->query() ? KsRankHeader(_header, collection->bodyPartIDs()) : KsRankValues({}, 0);
  _values = std::move(scores.rows);
  _basicCount = scores.basicCount;
  _emptyHeaders = scores.emptyHeaders;
  sort();
  set_count_empty(_countEmpty);
}

// Starts again from the basic count, so repeated calls do not add the empty messages twice. With
// 90 messages that have a value and 10 without, the divisor is 100 when on and 90 when off, and
// the other shares shift accordingly.
void KsHighScoreViewController::set_count_empty(bool count)
{
  _totalCount = _basicCount;
  _countEmpty = count;
  if(_emptyHeaders != 0)
  {
    KsHighScoreRow const empty{ _emptyHeaders, std::string() };
    // The row may already be there when the switch is set to the value it has; searching first
    // keeps it from appearing twice.
    auto const found = std::find(_values.begin(), _values.end(), empty);
    if(count)
    {
      _totalCount += _emptyHeaders;
      if(found == _values.end())
        _values.push_back(empty);
      sort();
    }
    else if(found != _values.end())
      _values.erase(found);
  }
  // Changing the box fires its toggled signal and enters this method once more with the same
  // value; the comparison ends the recursion there.
  if(_countEmptyButton && _countEmptyButton->isChecked() != count)
    _countEmptyButton->setChecked(count);
  reload();
  save_defaults();
}

void KsHighScoreViewController::sort_by(QString const& key, bool ascending)
{
  _sortKey = key;
  _ascending = ascending;
  sort();
  // The arrow for counts runs opposite to the flag: true shows descending for "count" but
  // ascending for "value".
  if(_table)
    _table->horizontalHeader()->setSortIndicator(key == QLatin1String("value") ? value_column : count_column,
      (key == QLatin1String("count")) == ascending ? Qt::DescendingOrder : Qt::AscendingOrder);
  reload();
}

void KsHighScoreViewController::sort()
{
  if(_sortKey == QLatin1String("count"))
    KsSortByCount(_values, _ascending);
  else if(_sortKey == QLatin1String("value"))
    KsSortByValue(_values, _ascending);
}

// Rewrites the whole table from the rows, so table row i is always entry i, which double clicks
// and ranking_text rely on. Without a table it does nothing.
void KsHighScoreViewController::reload()
{
  if(!_table)
    return;
  uint64_t largest = 0;
  for(KsHighScoreRow const& row : _values)
    largest = std::max(largest, row.count);
  static_cast<histogram_delegate_t*>(_table->itemDelegateForColumn(histogram_column))->maximum = largest;
  _table->setRowCount(static_cast<int>(_values.size()));
  for(size_t i = 0; i < _values.size(); ++i)
  {
    int const row = static_cast<int>(i);
    KsHighScoreRow const& entry = _values[i];
    auto* value = new QTableWidgetItem(entry.value.empty() ? QObject::tr("– no value –") : QString::fromStdString(entry.value));
    if(entry.value.empty())
      value->setForeground(_table->palette().color(QPalette::PlaceholderText));
    _table->setItem(row, value_column, value);
    auto* bar = new QTableWidgetItem;
    bar->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(entry.count));
    _table->setItem(row, histogram_column, bar);
    auto* count = new QTableWidgetItem(QString::number(entry.count));
    count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _table->setItem(row, count_column, count);
    // For example, 5 of 40 gives 12.5; the test avoids a division by zero when nothing was
    // counted.
    float const share = _totalCount ? float(entry.count) * 100.0f / float(_totalCount) : 0.0f;
    auto* percentage = new QTableWidgetItem(QString::number(share, 'f', 1));
    percentage->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _table->setItem(row, percentage_column, percentage);
  }
  if(_createMail)
    _createMail->setEnabled(!_values.empty());
}

// The keys are shared by the viewers of this type, so the last choice made in one is where the
// next one created starts.
void KsHighScoreViewController::save_defaults()
{
  vez::defaults::set(header_key, _header.toStdString());
  vez::defaults::set(count_empty_key, _countEmpty);
}

// Builds the search from the raw value, not from the cell's text, which shows a placeholder for
// the empty row. That row under "list-id" gives "list-id !exists or list-id = ''". A row out of
// range gives an empty dictionary, which double_click takes as nothing to do.
plist::dictionary_t KsHighScoreViewController::search_for_row(int row) const
{
  if(row < 0 || static_cast<size_t>(row) >= _values.size())
    return {};
  std::string const& value = _values[static_cast<size_t>(row)].value;
  QString const text = QString::fromStdString(value);
  std::string const header = _header.toStdString();
  // The empty row counts the messages without the header as well as those
  // whose header is empty; "= ''" alone finds only the second.
  std::string const filter = value.empty() ? header + " !exists or " + header + " = ''"
                                           : header + " = " + KsQueryText::quoted(value);
  return { { "type", header },
    { "filter", filter },
    { "title", (title_for_header(_header) + QStringLiteral(" is “%1”").arg(text)).toStdString() },
    { "titleSymbol", "magnifyingglass" } };
}

void KsHighScoreViewController::double_click(int row)
{
  plist::dictionary_t const search = search_for_row(row);
  if(search.empty())
    return;
  if(KsSearchWindow* const window = KsSearchWindowFor(window_controller()))
    window->perform_search(search);
}

QString KsHighScoreViewController::ranking_text() const
{
  std::vector<int> rows;
  if(_table)
    for(QModelIndex const& index : _table->selectionModel()->selectedRows())
      rows.push_back(index.row());
  // The selection model does not promise table order, so the rows are sorted to keep the text in
  // the order of the ranking.
  std::sort(rows.begin(), rows.end());
  if(rows.empty())
    for(size_t i = 0; i < _values.size(); ++i)
      rows.push_back(static_cast<int>(i));
  QString text;
  for(int const row : rows)
  {
    if(static_cast<size_t>(row) >= _values.size())
      continue;
    KsHighScoreRow const& entry = _values[static_cast<size_t>(row)];
    float const share = _totalCount ? float(entry.count) * 100.0f / float(_totalCount) : 0.0f;
    // A value counted 5 times out of 40 becomes "12.5: value (5)". The value is joined on rather
    // than passed through arg, so a "%1" inside it stays as it is.
    text += QString::asprintf("%4.1f: ", double(share)) + QString::fromStdString(entry.value)
            + QStringLiteral(" (%1)\n").arg(entry.count);
  }
  return text;
}

void KsHighScoreViewController::create_mail()
{
  if(_values.empty())
    return;
  KsMessageParameters parameters;
  parameters.values.push_back({ QStringLiteral("body"), QStringList{ ranking_text() } });
  // The callback captures nothing and so does not depend on this viewer still existing; a null
  // message is not opened.
  KsController::newMessageWithParameters(parameters, nullptr, QString(), [](KsMessageRef const& message) {
    if(message)
      KsApplicationDelegate::shared().open_message(message);
  });
}

plist::dictionary_t KsHighScoreViewController::current_state_for_history(bool for_history)
{
  plist::dictionary_t state = KsMessageViewController::current_state_for_history(for_history);
  state["selectedHeader"] = _header.toStdString();
  return state;
}

void KsHighScoreViewController::restore_state(plist::dictionary_t const& state, bool for_history)
{
  KsMessageViewController::restore_state(state, for_history);
  std::string header;
  // State without the key keeps the present header. Otherwise select_header checks the restored
  // one, ranks it and also stores it as the default.
  if(plist::get_key_path(state, "selectedHeader", header))
    select_header(QString::fromStdString(header));
}

void KsRegisterHighScoreViewer(KsViewerRegistry& registry)
{
  registry.add("KsHighScoreView",
    [](plist::dictionary_t const& node) { return std::make_unique<KsHighScoreViewController>(node); });
}
