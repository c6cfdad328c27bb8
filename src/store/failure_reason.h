// Why the last reader or writer gave up: the dispatch names the file and
// this reason in one line on standard error, beside the file-error message.
#pragma once

// Keeps `reason` (at most 255 bytes of it). Safe in libpng's error callback:
// no allocation, nothing to unwind.
void note_failure_reason(const char *reason);

// Keeps the system's text for the error number.
void note_failure_error(int error);

// The reason kept since the last clear_failure_reason; "" when none.
const char *failure_reason();

void clear_failure_reason();
