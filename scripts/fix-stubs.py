"""Makes the generated type stubs valid Python where a binding's signature
is one Python itself cannot spell:
- arguments with defaults before required ones: in the stub those defaults
  are dropped (the arguments show as required, which every call that passes
  the later ones satisfies);
- an argument named by a Python keyword (``lambda``): renamed with a
  trailing underscore and made positional-only, the one way a stub can
  accept it;
- a type the stub generator could not name (shown as ``...``): ``typing.Any``.

Usage: fix-stubs.py STUBS_DIR
"""
import keyword
import pathlib
import re
import sys

DEF = re.compile(r"^(\s*def \w+\()(.*)(\)( -> .*)?:\s*)$")


def split_top_level(text):
    parts, depth, start, quote = [], 0, 0, None
    for i, ch in enumerate(text):
        if quote:
            if ch == quote and text[i - 1] != "\\":
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def has_default(param):
    depth = 0
    for ch in param:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "=" and depth == 0:
            return True
    return False


def without_default(param):
    depth = 0
    for i, ch in enumerate(param):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "=" and depth == 0:
            return param[:i].rstrip()
    return param


def fix_keyword_names(params):
    for i, p in enumerate(params):
        name = re.split(r"[:=]", p, maxsplit=1)[0].strip()
        if keyword.iskeyword(name):
            params = params[:i] + [name + "_" + p[len(name):]] + params[i + 1:]
            if "/" not in params:
                params = params[:i + 1] + ["/"] + params[i + 1:]
    return params


def fix_signature(params):
    params = fix_keyword_names(params)
    positional_end = len(params)
    for i, p in enumerate(params):
        if p.startswith("*") or p == "/":
            positional_end = i
            break
    last_required = max((i for i, p in enumerate(params[:positional_end])
                         if not has_default(p)), default=-1)
    if "/" in params:  # a default before "/" is followed by the later ones
        slash = params.index("/")
        later = [i for i, p in enumerate(params) if i > slash and not p.startswith("*")
                 and not has_default(p)]
        last_required = max([last_required] + later[:1])
    return [without_default(p) if i < last_required else p for i, p in enumerate(params)]


UNNAMED_TYPES = [
    (re.compile(r"(:\s*)\.\.\.(?=\s*[,)=])"), r"\1typing.Any"),
    (re.compile(r"->\s*\.\.\.:"), "-> typing.Any:"),
    (re.compile(r"(dict\[[^\[\],]+,\s*)\.\.\.\]"), r"\1typing.Any]"),
    (re.compile(r"(list\[)\.\.\.\]"), r"\1typing.Any]"),
    # A fixed-size array (std::array<int, 3>) is printed as int[3].
    (re.compile(r"list\[int\[3\]\]"), "list[int] | tuple[int, int, int]"),
    # The class `sequence` is bound with a C++-named self type.
    (re.compile(r"\(self: typing\.Sequence, "), "(self, "),
]


def fix_file(path):
    text = path.read_text()
    fixed_text = text
    for pattern, replacement in UNNAMED_TYPES:
        fixed_text = pattern.sub(replacement, fixed_text)
    if fixed_text != text and not re.search(r"^import typing$", fixed_text, re.M):
        fixed_text = "import typing\n" + fixed_text
    lines = fixed_text.splitlines(keepends=True)
    changed = fixed_text != text
    for n, line in enumerate(lines):
        match = DEF.match(line.rstrip("\n"))
        if not match:
            continue
        params = split_top_level(match.group(2))
        fixed = fix_signature(params)
        if fixed != params:
            lines[n] = match.group(1) + ", ".join(fixed) + match.group(3) + "\n"
            changed = True
    if changed:
        path.write_text("".join(lines))


for stub in pathlib.Path(sys.argv[1]).rglob("*.pyi"):
    fix_file(stub)
