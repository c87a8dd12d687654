// Boost.JSON's compiled part, for builds without its library (the Windows
// build): the library's own sources, included once in this file.

#include <boost/json/src.hpp>
