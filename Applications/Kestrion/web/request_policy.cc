#include "request_policy.h"

namespace vez::web {

bool is_request_allowed(QUrl const& url, QString const& view_id)
{
  if(!url.isValid() || view_id.isEmpty())
    return false;
  QString const scheme = url.scheme().toLower();
  if(scheme == QLatin1String(cid_scheme) || scheme == QLatin1String(internal_scheme))
    return true;
  if(scheme == QLatin1String(remote_scheme) || scheme == QLatin1String(blocked_remote_scheme)) {
    // The identity is judged on the text after the scheme, as the rewriter
    // wrote it; an engine that normalised it into a host still starts with it.
    QString const rest = url.toString(QUrl::FullyEncoded).mid(scheme.size() + 1);
    QString const prefix = view_id + QLatin1Char('/');
    return rest.startsWith(prefix, Qt::CaseInsensitive) || rest.startsWith(QLatin1String("//") + prefix, Qt::CaseInsensitive);
  }
  return false;
}

QUrl page_url_for(QString const& view_id, quint64 generation)
{
  return QUrl(QStringLiteral("%1://web-view/%2/%3").arg(QLatin1String(internal_scheme), view_id).arg(generation));
}

} // namespace vez::web
