// Content height and caret position of the message page, for the view that
// sizes itself to the whole document: [height, caret top or -1].
function updateHeight() {
  var body = document.body, root = document.documentElement;
  // The bottom of the content itself, not of the boxes that fill the viewport
  // (quirks mode stretches them), fractions kept so the view can round up.
  var height = 0;
  if(body) {
    var range = document.createRange();
    range.selectNodeContents(body);
    var style = window.getComputedStyle(body);
    height = range.getBoundingClientRect().bottom + window.scrollY + parseFloat(style.marginBottom || 0) + parseFloat(style.paddingBottom || 0);
  }
  var caret = -1;
  var selection = window.getSelection();
  if(selection && selection.rangeCount && selection.isCollapsed) {
    var rect = selection.getRangeAt(0).getBoundingClientRect();
    if(rect && (rect.top || rect.height))
      caret = rect.top + window.scrollY;
  }
  return [height, caret];
}
