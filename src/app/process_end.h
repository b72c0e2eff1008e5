// The ends of the process outside main's return, all decided here in the app layer: the lower
// layers only ask (through the callbacks the controller hands them) and never end it themselves.
#pragma once

#include "sync/api_client.h"

namespace zm {

// Flushes what was written and ends the process with status at once (no destructors run: other
// threads may still be inside a network call).
[[noreturn]] void end_process(int status);

// After a required update was offered: status 0.
[[noreturn]] void end_process_for_update();

// No CA bundle can be provided: the "Initialization Error" box, then status 1. On the GUI thread
// the box is shown at once; from a worker it is queued to the GUI thread and the call returns
// after about 2.5 s (the process ends when the box is answered).
void end_process_for_certificate_failure();

// The prompts and process ends of the running app, for the API client.
ClientPrompts app_client_prompts();

}  // namespace zm
