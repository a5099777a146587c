#!/usr/bin/env python3
"""The function length check, run by the "function_length" test:

    python3 check_function_length.py <tree> [--max N] [--list]

Fails, naming each one, when a function or constructor defined in a header or source under
<tree>/src is longer than N lines (60 unless told): from the first line of its signature to
its closing brace, blank and comment lines included, since a reader reads those too. Lambdas
count as part of the function that holds them. --list prints every function with its length,
longest first, and fails on nothing (for a look at the whole tree).

What counts as a function: a brace that opens a body at namespace or class scope after a
signature (a name, a parameter list, then qualifiers, a trailing return type or a
constructor's member initializers). Comments, strings and preprocessor lines are blanked
first, so braces in them count for nothing.
"""

import argparse
import pathlib
import re
import sys

# Folders whose functions may be longer: none. A folder listed here has every long function
# it lets pass printed at each run, so none goes unseen.
ALLOWED_FOLDERS: tuple[str, ...] = ()

SCOPE_KEYWORDS = ("namespace", "class", "struct", "union", "enum", "extern")


def blank_noncode(text):
    """Returns text with comments, string and character literals and preprocessor lines
    replaced by spaces; line breaks stay where they are, so line numbers hold."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        m = re.match(r'R"([^(\s]*)\(', text[i:i + 20])
        if m:
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + len(m.group(0)))
            end = n if end < 0 else end + len(close)
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out)


def function_name(header):
    """The qualified name before the parameter list of a signature, or "" when the header is
    not a function's (a variable, an aggregate, a scope)."""
    depth = 0
    for i, c in enumerate(header):
        if c == "(" and depth == 0:
            head = header[:i].rstrip()
            if "=" in re.sub(r"operator\s*\S+", "", head):
                return ""
            m = re.search(r"((?:[A-Za-z_]\w*\s*::\s*)*~?(?:operator\s*[^\s(]+|[A-Za-z_]\w*))$",
                          head)
            return re.sub(r"\s+", "", m.group(1)) if m else ""
        if c in "<[":
            depth += 1
        elif c in ">]" and depth > 0:
            depth -= 1
    return ""


def is_initializer_brace(header):
    """Whether the brace after header opens a member initializer (the "b_{x}" of
    "S() : a_(1), b_{x} {") rather than the body: a constructor's initializer list has
    begun and the header ends in a member's name."""
    if not re.search(r"\)\s*(?:noexcept\s*)?:(?!:)", header):
        return False
    m = re.search(r"([A-Za-z_]\w*)\s*(?:<[^<>]*>)?\s*$", header)
    return m is not None and m.group(1) not in ("const", "override", "final", "noexcept", "try")


def functions(text):
    """Yields (name, first line, last line) of every function body at namespace or class
    scope in text (already blanked)."""
    stack = []  # one entry per open brace: "scope", "body", "init" or "other"
    header, header_line = "", None
    body_start = None
    line = 1
    for c in text:
        if c == "\n":
            line += 1
        if stack and stack[-1] != "scope" or any(s != "scope" for s in stack):
            if c == "{":
                stack.append("other")
            elif c == "}":
                kind = stack.pop()
                at_scope = all(s == "scope" for s in stack)
                if kind == "body" and at_scope:
                    yield body_start[0], body_start[1], line
                    header, header_line = "", None
                elif kind == "init" and at_scope:
                    header += "}"
            continue
        if c == "{" and header.count("(") > header.count(")"):
            # A brace inside a parameter or initializer list: a lambda or a braced value.
            stack.append("init")
            header += "{"
            continue
        if c == "{":
            words = header.split()
            first = words[0] if words else ""
            name = function_name(header)
            if first in SCOPE_KEYWORDS or (first == "template" and not name and re.search(
                    r">\s*(class|struct|union)\b", header)):
                stack.append("scope")
                header, header_line = "", None
            elif name and is_initializer_brace(header):
                stack.append("init")
                header += "{"
            elif name:
                stack.append("body")
                body_start = (name, header_line or line)
            else:
                stack.append("other")
            continue
        if c == "}":
            if stack:
                stack.pop()
            header, header_line = "", None
            continue
        if c == ";":
            header, header_line = "", None
            continue
        if c == ":" and re.search(r"\b(public|private|protected)\s*$", header):
            header, header_line = "", None
            continue
        if not c.isspace() and header_line is None:
            header_line = line
        header += c


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tree")
    parser.add_argument("--max", type=int, default=60)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    root = pathlib.Path(args.tree)
    found = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".cc", ".mm"):
            continue
        rel = path.relative_to(root).as_posix()
        text = blank_noncode(path.read_text(encoding="utf-8"))
        for name, first, last in functions(text):
            found.append((last - first + 1, rel, first, name))
    if args.list:
        for length, rel, first, name in sorted(found, reverse=True):
            print(f"{length:5} {rel}:{first} {name}")
        return 0
    faults = []
    for length, rel, first, name in sorted(found, key=lambda f: (f[1], f[2])):
        if length <= args.max:
            continue
        if rel.startswith(ALLOWED_FOLDERS):
            print(f"allowed for now: {rel}:{first} {name} is {length} lines")
        else:
            faults.append(f"{rel}:{first} {name} is {length} lines")
    for folder in ALLOWED_FOLDERS:
        print(f"functions in {folder} are allowed to be longer for now (see ALLOWED_FOLDERS)")
    if faults:
        print(f"functions over {args.max} lines:\n  " + "\n  ".join(faults))
        return 1
    print(f"every function under src/ outside the allowed folders is at most {args.max} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())
