// Texts that come from the service (task, project and user names) shown in the app's own
// layout. Such a text may carry explicit direction controls (embeddings, overrides, isolates,
// U+202A–U+202E and U+2066–U+2069), on purpose or not; their effect must end where the text
// ends, and a right-to-left name must not turn the paragraph around it.
#pragma once

#include <QString>

namespace zm {

// The text as an isolate: unbalanced direction controls closed (openers) or dropped (closers
// without an opener), the whole wrapped in FIRST STRONG ISOLATE … POP DIRECTIONAL ISOLATE.
// A text without right-to-left letters or direction controls comes back as it is.
QString isolated(const QString& text);

}  // namespace zm
