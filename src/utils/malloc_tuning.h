// The process's malloc settings, made once in main before any thread starts.
#pragma once

namespace zm {

void tune_malloc();

}  // namespace zm
