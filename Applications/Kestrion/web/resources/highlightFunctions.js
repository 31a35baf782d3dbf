// Marking search matches. "UUID" stands for the process's search prefix, so
// nothing here can meet a name of the message's own. The colours come from
// custom properties on the document element that the view sets before each
// search; the dark pair is used when the HTML was made for a dark appearance.
// Loading the code again (two searches that began at once) keeps the marks
// already made, so they can still be removed.
var UUID_DarkModeEnabled = window.UUID_DarkModeEnabled === true;
var UUID_Highlights = window.UUID_Highlights || [];
var UUID_CurrentIndex = typeof window.UUID_CurrentIndex === "number" ? window.UUID_CurrentIndex : -1;

function UUID_HighlightColor(active) {
  if(UUID_DarkModeEnabled)
    return active ? "var(--UUID-dark-highlight-active)" : "var(--UUID-dark-highlight-inactive)";
  return active ? "var(--UUID-highlight-active)" : "var(--UUID-highlight-inactive)";
}

function UUID_StyleHighlight(element, active) {
  element.style.setProperty("background-color", UUID_HighlightColor(active), "important");
  // Both highlight colours are light, in either appearance.
  element.style.setProperty("color", "black", "important");
  element.style.setProperty("border-radius", "2px", "important");
}

// Wraps [start, start + length) of a text node in a highlight element and
// answers the text node after it.
function UUID_WrapMatch(node, start, length) {
  var match = node.splitText(start);
  var rest = match.splitText(length);
  var element = document.createElement("span");
  element.setAttribute("data-UUID", "1");
  UUID_StyleHighlight(element, false);
  match.parentNode.replaceChild(element, match);
  element.appendChild(match);
  UUID_Highlights.push(element);
  return rest;
}
