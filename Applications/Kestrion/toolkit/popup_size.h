#pragma once
// Sizes a pop-up button to its titles with a minimum width; its position and
// height stay as they were. Main thread.
class QComboBox;

namespace vez::toolkit {

// The width becomes the larger of the width that fits its longest title and
// `minimum_width`.
void size_to_fit_with_minimum_width(QComboBox* popup, int minimum_width);

} // namespace vez::toolkit
