#pragma once
// Lays a rebuilt part of a page out at once. Left to Qt, widgets added to a shown layout are shown
// from a queued call, and a change of size climbs from a widget to its parent as a posted request,
// one pass of the event loop per level; a frame drawn (or a grab taken) in between shows the part
// empty or squeezed to nothing. Call it with what was just filled or resized; a hidden one is left
// to the layouts, which run when it is shown.

#include <initializer_list>

class QLayout;
class QWidget;

void settleLayouts(std::initializer_list<QWidget*> changed);

// Empties a layout that is about to be filled again, deleting its widgets at once: what the page
// shows and finds is then only what comes next. They are not taken out of their window first: a
// widget moved out of a styled window is restyled whole (every shown card of a grid polished once
// more) only to be deleted. Call it from a queued refresh, never from a handler of one of the
// widgets it deletes.
void discardLayoutItems(QLayout* layout);
