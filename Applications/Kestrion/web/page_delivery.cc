#include "page_delivery.h"

#include <algorithm>
#include <cstring>

namespace vez::web {

qsizetype first_part_size(QByteArray const& page)
{
  if(page.size() < paced_page_minimum)
    return page.size();
  // The start tag's place, in any case: a head alone paints nothing.
  QByteArrayView const head = QByteArrayView(page).first(paced_page_minimum);
  qsizetype body = 0;
  for(qsizetype at = head.indexOf('<'); at >= 0 && at + 5 <= head.size(); at = head.indexOf('<', at + 1))
    if(qstrnicmp(head.data() + at, "<body", 5) == 0) {
      body = at;
      break;
    }
  qsizetype const first = body + paced_page_first_body_bytes;
  // A small rest is not worth a pause.
  return page.size() - first < paced_page_first_body_bytes ? page.size() : first;
}

paced_page_device_t::paced_page_device_t(QByteArray page, qsizetype first, QObject* parent)
  : QIODevice(parent), _page(std::move(page)), _readable(std::clamp<qint64>(first, 0, _page.size()))
{
}

void paced_page_device_t::release_rest()
{
  if(_readable.exchange(_page.size()) != _page.size())
    Q_EMIT readyRead();
}

qint64 paced_page_device_t::readData(char* data, qint64 max_size)
{
  qint64 const count = std::min(max_size, _readable.load() - pos());
  if(count <= 0)
    return 0; // not yet: the engine waits for readyRead
  std::memcpy(data, _page.constData() + pos(), size_t(count));
  return count;
}

} // namespace vez::web
