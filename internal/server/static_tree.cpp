// The static tree's table is generated (varnel_embed); this file gives the library a source
// of its own and the declaration a home.
#include "internal/server/static_tree.hpp"
