// Run as each document of a message page is made, in every frame, before
// any of its markup is read. The engine looks up the hosts of a document's
// links in advance while its lookups are on; they start off, but the page's
// own header (x-dns-prefetch-control) could turn them on, and a name looked
// up for one reader tells its sender that the message was opened. Turned
// off by the header itself, they stay off whatever the page says after:
// the header element goes again at once, before the page's own is parsed.
(function() {
  var meta = document.createElement('meta');
  meta.httpEquiv = 'x-dns-prefetch-control';
  meta.content = 'off';
  (document.documentElement || document).appendChild(meta);
  meta.remove();
})();
