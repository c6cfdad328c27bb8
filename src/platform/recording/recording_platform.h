// Recording backend: every platform call the program makes is appended to
// `recorded_calls` with its arguments, so a test can check exact texts,
// values and the order of calls. Nothing is shown on screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

struct recorded_call {
    std::string name;                  // the Win32 function's name
    std::vector<std::intptr_t> values; // numeric and handle arguments, in order
    std::vector<std::string> texts;    // string arguments, their raw bytes, in order
};

extern std::vector<recorded_call> recorded_calls;

// Forgets every recorded call and puts the scripted window state back to its
// starting values.
void clear_recorded_calls();

// The names of the recorded calls, in order.
std::vector<std::string> recorded_call_names();
