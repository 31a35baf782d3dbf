// Search over the page's text: every occurrence of a string, ignoring case,
// is marked; one of them can be made the current one.
function UUID_RemoveAllHighlights() {
  for(var i = 0; i < UUID_Highlights.length; ++i) {
    var element = UUID_Highlights[i];
    var parent = element.parentNode;
    if(!parent)
      continue;
    while(element.firstChild)
      parent.insertBefore(element.firstChild, element);
    parent.removeChild(element);
    parent.normalize();
  }
  UUID_Highlights = [];
  UUID_CurrentIndex = -1;
}

function UUID_HighlightAllOccurencesOfString(text) {
  UUID_RemoveAllHighlights();
  if(!text || !document.body)
    return 0;
  var needle = text.toLocaleLowerCase();
  var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
    acceptNode: function(node) {
      var parent = node.parentElement;
      if(!parent || /^(SCRIPT|STYLE|NOSCRIPT|TEXTAREA)$/.test(parent.tagName))
        return NodeFilter.FILTER_REJECT;
      return NodeFilter.FILTER_ACCEPT;
    }
  });
  var nodes = [];
  for(var node = walker.nextNode(); node; node = walker.nextNode())
    nodes.push(node);
  for(var n = 0; n < nodes.length; ++n) {
    var current = nodes[n];
    // Bounded: every step consumes at least one character of the node.
    while(current && current.nodeValue.length >= needle.length) {
      var at = current.nodeValue.toLocaleLowerCase().indexOf(needle);
      if(at < 0)
        break;
      current = UUID_WrapMatch(current, at, text.length);
    }
  }
  return UUID_Highlights.length;
}

function UUID_HighlightIndex(index) {
  if(UUID_CurrentIndex >= 0 && UUID_CurrentIndex < UUID_Highlights.length)
    UUID_StyleHighlight(UUID_Highlights[UUID_CurrentIndex], false);
  UUID_CurrentIndex = -1;
  if(index < 0 || index >= UUID_Highlights.length)
    return [0, 0];
  UUID_CurrentIndex = index;
  var element = UUID_Highlights[index];
  UUID_StyleHighlight(element, true);
  var rect = element.getBoundingClientRect();
  return [rect.top + window.scrollY, rect.height];
}
