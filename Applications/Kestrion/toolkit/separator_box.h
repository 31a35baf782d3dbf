#pragma once
// A horizontal separator line between groups of controls, sized by the layout
// it is put in (it starts with an empty geometry). Main thread.
class QFrame;

QFrame* VezCreateNSBoxSeparator();
