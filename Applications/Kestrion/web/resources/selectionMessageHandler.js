// The user's selection as the view wants it: the HTML of the selected ranges,
// the CSS white-space value that applies to it ("normal" for ordinary text)
// and its plain text. The view asks for it whenever the engine reports that
// the selection changed. Everything here is the message's text: the view
// treats the answer as untrusted.
function kestrionSelectionReport() {
  var selection = window.getSelection();
  var report = { "html": "", "white-space": "normal", "text": "" };
  if(!selection || !selection.rangeCount || selection.isCollapsed)
    return report;
  var container = document.createElement("div");
  for(var i = 0; i < selection.rangeCount; ++i)
    container.appendChild(selection.getRangeAt(i).cloneContents());
  report["html"] = container.innerHTML;
  report["text"] = selection.toString();
  var node = selection.getRangeAt(0).commonAncestorContainer;
  if(node && node.nodeType !== Node.ELEMENT_NODE)
    node = node.parentElement;
  if(node)
    report["white-space"] = window.getComputedStyle(node).whiteSpace || "normal";
  return report;
}
