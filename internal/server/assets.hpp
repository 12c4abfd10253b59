#pragma once

#include "internal/base/embed.hpp"

namespace varnel::embed {
// The folders templates/ (library varnel_render) and static/ with htmx (varnel_static).
const Tree& templates();
const Tree& static_files();
}  // namespace varnel::embed
