// When the renderer's function table may be read from any thread. The table is filled on the main
// thread by the library's grApiInit, while threads started earlier (the guest's processors asking for
// a renderer channel) already look at it: they read entries only once grApiPublished holds.
#pragma once

// Marks the table filled; what was written to it before is seen by every later grApiPublished caller
// that gets true. Called by grLibInit once the library's grApiInit returned (and by tests that fill the
// table themselves).
void grPublishApi();
bool grApiPublished();
