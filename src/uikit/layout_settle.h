#pragma once
// Lays a rebuilt part of a page out at once. Left to Qt, widgets added to a shown layout are shown
// from a queued call, and a change of size climbs from a widget to its parent as a posted request,
// one pass of the event loop per level; a frame drawn (or a grab taken) in between shows the part
// empty or squeezed to nothing. Call it with what was just filled or resized; a hidden one is left
// to the layouts, which run when it is shown.

#include <initializer_list>

class QWidget;

void settleLayouts(std::initializer_list<QWidget*> changed);
