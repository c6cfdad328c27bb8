// The second half of the dsm and csv routes, shared by their fuzz targets:
// the PNG writer on whatever the text reader left in the store.
#pragma once

#include <string>

// Writes the store to `output` and checks the result: a whole PNG of the
// store when the size is one the store can hold, no file at all otherwise.
void write_and_check_png(const std::string &input, const std::string &output);
