#pragma once
// The end of a program: what its objects answered on going still waits in the event queue.

namespace async {

// Delivers what waits in the event queue once no event loop will: posted events (among them the
// resumes of coroutines whose waits were answered, platform/async.h) and deferred deletes, pass
// after pass until a pass delivers nothing. Called after the objects that answer waits have gone,
// so that the coroutines waiting on them end, and free what they hold, before the process does.
void deliverPending();

}  // namespace async
