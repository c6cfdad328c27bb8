// The save's signals on Linux: held and let through where the policy says
// (hold_signals, release_signals in save_policy.h), and the one file a save
// may leave at a name while they are deliverable or held (a named new file,
// an output created to be written in place), removed by any signal that
// ends the run, if its name still leads to it.
#pragma once

#include <sys/stat.h>

// Arms the removal of `name` in `folder`, which leads to `file`, should a
// signal end the run. With the signals held. One name at a time: arming
// another replaces it.
void arm_removal(int folder, const char *name, const struct stat &file);

// The name is the save's own now, or gone: no signal removes it. With the
// signals held.
void disarm_removal();
