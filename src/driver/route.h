// The dispatch's rules on the command tail: which conversion its extension
// picks, and where that conversion's output goes. Pure functions of the tail.
#pragma once

#include <string>

enum class route { csv, dsm, png, none };

// The text after the tail's first "." (the whole tail when it has none),
// matched against "csv", "dsm" and "png" in that order, folding only A-Z.
route choose_route(const std::string &tail);

// csv, dsm: the tail up to and including its first ".", then "png".
// png: the tail up to its first ".", then "_.dsm".
std::string output_path_for(const std::string &tail, route chosen);
