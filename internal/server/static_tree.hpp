#pragma once

#include "internal/base/embed.hpp"

namespace varnel::base::embed {
// The folder static/ with htmx (library varnel_static); the templates are render/render.hpp's.
const Tree& staticFiles();
}  // namespace varnel::base::embed
