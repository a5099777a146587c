# Writes a C++ file that holds the page's files: cmake -DOUT=file.cc -DMANIFEST=list -P this.
# The manifest has one "URL-path|Content-Type|file" line per file (every type is text: "; charset=utf-8" is added).
file(STRINGS "${MANIFEST}" entries)
set(body "")
set(table "")
set(n 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${n}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${url}\", \"${type}; charset=utf-8\", std::string_view(kFile${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the web folder at build time. Do not edit.
#include \"frontend/assets.h\"

namespace lumacord::frontend {
namespace {
${body}
const Asset kAssets[] = {
${table}};
}  // namespace

std::span<const Asset> webAssets() { return kAssets; }

}  // namespace lumacord::frontend
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
