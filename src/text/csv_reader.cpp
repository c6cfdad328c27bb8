#include "text/csv_reader.h"

int read_csv_file(const char *) { return -1; }
