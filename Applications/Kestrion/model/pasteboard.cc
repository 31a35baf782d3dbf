/*
 * Builds clipboard and drag data for messages and reads message ids back from it.
 * mimeDataForMessages gathers ids, links and titles in one pass and hands each written file to a
 * KsMessageMimeData, whose destructor gives the references back. The URI lines live outside
 * QMimeData's own storage, so formats and retrieveData are overridden to present them beside the
 * types stored with setData.
 */
#include "pasteboard.h"

#include "core_facade.h"

#include <store/database.h>
#include <store/save_options.h>

#include <foundation/no_header_value.h>

#include <QtCore/QUrl>

KsMessageMimeData::~KsMessageMimeData()
{
  for(QString const& path : _files)
    database_t::release_saved_body_part(path.toStdString());
}

void KsMessageMimeData::holdFile(QString const& path)
{
  // Each retain is matched by one entry in _files, and the destructor releases once per entry, so
  // a path held twice is also released twice.
  database_t::retain_saved_body_part(path.toStdString());
  _files.push_back(path);
}

void KsMessageMimeData::setURIList(QStringList const& lines)
{
  _uriList = lines;
}

QStringList KsMessageMimeData::formats() const
{
  QStringList result = QMimeData::formats();
  // The base class knows nothing of _uriList; unless the type is listed here, a reader that checks
  // the formats first would not ask for it.
  if(!_uriList.isEmpty() && !result.contains(KsPasteboard::uriListType))
    result.push_back(KsPasteboard::uriListType);
  return result;
}

QVariant KsMessageMimeData::retrieveData(QString const& type, QMetaType preferred) const
{
  if(type != KsPasteboard::uriListType || _uriList.isEmpty())
    return QMimeData::retrieveData(type, preferred);
  if(preferred.id() == QMetaType::QVariantList) {
    // Qt's own readers (urls()) get the lines QUrl can hold.
    QVariantList urls;
    for(QString const& line : _uriList)
      if(QUrl const url(line, QUrl::StrictMode); url.isValid())
        urls.push_back(url);
    return urls;
  }
  // Every line ends in CR LF, the last one too: lines a and b become "a\r\nb\r\n".
  return (_uriList.join("\r\n") + "\r\n").toUtf8();
}

namespace KsPasteboard {

std::unique_ptr<QMimeData> mimeDataForMessages(KsMessages const& messages, bool withFiles)
{
  auto data = std::make_unique<KsMessageMimeData>();
  std::shared_ptr<database_t> const store = KsController::database();
  QStringList ids;
  QStringList uris;
  QStringList links;
  QString titled;
  for(KsMessageRef const& message : messages) {
    if(!message || !message->isRootBodyPart())
      continue;
    int32_t const id = message->msgID();
    ids.push_back(QString::number(id));
    if(withFiles) {
      std::string const path = store->save_body_part(id, no_header_value, no_header_value,
        database::save_message | database::save_pasteboard);
      // A message whose save gave no path still goes in by its id and, if it has one, its link.
      if(!path.empty() && !is_no_header_value(path)) {
        data->holdFile(QString::fromStdString(path));
        uris.push_back(QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded()));
      }
    }
    QString const url = message->messageURLString();
    if(!url.isEmpty()) {
      uris.push_back(url);
      links.push_back(url);
      titled += url + "\n" + QString::fromStdString(store->name_for_msg_id(id)) + "\n";
    }
  }
  // Every root adds an id even when it has neither file nor link, so an empty list means that no
  // root was given.
  if(ids.isEmpty())
    return nullptr;
  data->setData(messageIDsType, ids.join('\n').toUtf8());
  data->setURIList(uris);
  if(!links.isEmpty()) {
    // Drops the newline after the last title. The byte count below is twice size(), which counts
    // 16-bit units: "ab" gives 4 bytes.
    titled.chop(1);
    // The form other programs read: UTF-16 in the machine's order.
    data->setData(linkWithTitleType, QByteArray(reinterpret_cast<char const*>(titled.utf16()), titled.size() * 2));
    data->setText(links.join('\n'));
  }
  return data;
}

void retainWrittenFile(QString const& path)
{
  database_t::retain_saved_body_part(path.toStdString());
}

void releaseWrittenFile(QString const& path)
{
  database_t::release_saved_body_part(path.toStdString());
}

KsMessages messagesFromMimeData(QMimeData const& data)
{
  KsMessages result;
  if(!data.hasFormat(messageIDsType))
    return result;
  QList<QByteArray> const lines = data.data(messageIDsType).split('\n');
  for(QByteArray const& line : lines) {
    bool ok = false;
    int const id = line.trimmed().toInt(&ok, 10);
    // A bad line is skipped without ending the read: "12", "x", "-3", "7" leaves 12 and 7 to be
    // looked up. Repeated ids are kept as repeated messages.
    if(!ok || id <= 0)
      continue;
    // Only messages this store holds as roots.
    if(!KsController::messageID(ks::model::part_id_t{ id }))
      continue;
    result.push_back(KsMessagesManager::sharedInstance().messageForMsgID(id));
  }
  return result;
}

} // namespace KsPasteboard
