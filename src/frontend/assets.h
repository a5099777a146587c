// The page's files, embedded into the program at build time.
#pragma once

#include <span>
#include <string_view>

namespace lumacord::frontend {

struct Asset {
  std::string_view path;  // URL path, such as "/app.js"
  std::string_view type;  // Content-Type
  std::string_view data;
};

// Every file of the page, "/index.html" among them.
std::span<const Asset> webAssets();

}  // namespace lumacord::frontend
