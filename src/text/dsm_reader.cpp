#include "text/dsm_reader.h"

int read_dsm_file(const char *) { return -1; }
