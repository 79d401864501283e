// The TOML parser's implementation, compiled once into the programs in
// place of its shared library: the daemon then needs no C++ library of
// its own at run time, and maps only the parser's code that it runs.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
