// Picks the conversion by the command tail's extension and runs it.
#pragma once

// Runs the route whose extension ("csv", "dsm" or "png", any letter case)
// follows the tail's first ".". Returns 0 when the conversion wrote its
// output file; -1 after the usage or the file-error message.
int dispatch_conversion(const char *command_tail);
