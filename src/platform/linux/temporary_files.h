// How output files get their temporary file on Linux.
#pragma once

// True: an unnamed temporary file (O_TMPFILE) where the file system has them,
// linked in only once complete, so an interrupted run leaves nothing. False:
// always a short named one, which a handler for every signal whose default
// action ends the run removes (the tests turn this off to try that way on any
// file system).
extern bool use_unnamed_temporary_files;
