#pragma once
// What a message web view may fetch, decided for every request the engine
// makes. The display generator rewrites the remote references it recognises
// into the private schemes; this is the boundary behind that layer: a request
// outside "cid", "kstn-internal" and the private URLs that carry this view's
// own identity never leaves the program, whatever markup produced it.
//
// Pure functions; any thread.
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace vez::web {

inline constexpr char const* internal_scheme = "kstn-internal";
inline constexpr char const* cid_scheme = "cid";
inline constexpr char const* remote_scheme = "kstn-remote";
inline constexpr char const* blocked_remote_scheme = "block-kstn-remote";
// The request header by which a view's interceptor names the view to the
// shared scheme handler.
inline constexpr char const* view_header = "X-Kestrion-View";

// True when `url` may be requested by the view whose identity is `view_id`
// (a lower-case UUID; private URLs are "<scheme>:<view>/<number>/<remote>").
bool is_request_allowed(QUrl const& url, QString const& view_id);

// The one address a view's page loads from; only it may navigate the main frame.
QUrl page_url_for(QString const& view_id, quint64 generation);

} // namespace vez::web
