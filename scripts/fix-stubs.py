"""Makes the generated type stubs valid Python where a binding's signature
is one Python itself cannot spell:
- arguments with defaults before required ones: in the stub those defaults
  are dropped (the arguments show as required, which every call that passes
  the later ones satisfies);
- an argument named by a Python keyword (``lambda``): renamed with a
  trailing underscore and made positional-only, the one way a stub can
  accept it;
- a type the stub generator could not name (shown as ``...``): ``typing.Any``;
- an ``__iter__`` typed as a bare ``typing.Iterator`` in a class indexed by
  an int: an iterator of what indexing returns, so a loop over the object
  knows its elements' type.

It also puts the overloads of a callable in the order a type checker needs:
a checker takes the first overload that fits, and a ``str`` is itself a
sequence of ``str``, so an overload taking one string must come before one
taking a sequence (or list) of strings in the same place, or a call with one
string is typed as the batch call. The module itself never passes a string
to a sequence parameter, so the order is the stubs' own matter.

Usage: fix-stubs.py STUBS_DIR
"""
import ast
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


STRING_SEQUENCE = re.compile(
    r"^(typing\.|collections\.abc\.)?(Sequence|MutableSequence|Iterable|Collection|List|list)"
    r"\[str\]$")


def positional_annotations(function):
    """The annotation text of each positional parameter after ``self``."""
    params = function.args.posonlyargs + function.args.args
    if params and params[0].arg == "self":
        params = params[1:]
    return [ast.unparse(p.annotation) if p.annotation is not None else "" for p in params]


def is_overload(function):
    return any(ast.unparse(d) in ("typing.overload", "overload") for d in function.decorator_list)


def overload_runs(tree):
    """Runs of consecutive overloads of one name, in every body of the file."""
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        if not isinstance(body, list):
            continue
        run = []
        for item in body + [None]:
            fits = (isinstance(item, ast.FunctionDef) and is_overload(item)
                    and (not run or item.name == run[0].name))
            if fits:
                run.append(item)
                continue
            if len(run) > 1:
                yield run
            run = [item] if isinstance(item, ast.FunctionDef) and is_overload(item) else []


def takes_one_string_where_another_takes_many(function, run):
    """Whether `function` takes a ``str`` at a position where another
    overload of `run` takes a sequence of strings."""
    mine = positional_annotations(function)
    for other in run:
        theirs = positional_annotations(other)
        for position, annotation in enumerate(mine):
            if (annotation == "str" and position < len(theirs)
                    and STRING_SEQUENCE.match(theirs[position])):
                return True
    return False


def order_overloads(text):
    """`text` with each run of overloads ordered so that one-string forms
    come first (the others keep their order)."""
    try:
        tree = ast.parse(text)
    except SyntaxError:
        return text
    lines = text.splitlines(keepends=True)
    runs = sorted(overload_runs(tree), key=lambda run: run[0].lineno, reverse=True)
    for run in runs:
        starts = [min([f.lineno] + [d.lineno for d in f.decorator_list]) - 1 for f in run]
        end = run[-1].end_lineno
        blocks = [lines[start:next_start] for start, next_start in zip(starts, starts[1:])]
        blocks.append(lines[starts[-1]:end])
        keys = [0 if takes_one_string_where_another_takes_many(f, run) else 1 for f in run]
        ordered = [block for _, _, block in sorted(zip(keys, range(len(run)), blocks))]
        if ordered != blocks:
            lines[starts[0]:end] = [line for block in ordered for line in block]
    return "".join(lines)


def element_type(cls):
    """What ``cls[i]`` returns for an int i, when the stub says it."""
    for item in cls.body:
        if isinstance(item, ast.FunctionDef) and item.name == "__getitem__" \
                and positional_annotations(item) == ["int"] and item.returns is not None:
            returned = ast.unparse(item.returns)
            if returned not in ("typing.Any", "object"):
                return returned
    return None


def type_iterators(text):
    """`text` with each bare ``-> typing.Iterator`` of an ``__iter__`` given
    the element type of its class's int indexing."""
    try:
        tree = ast.parse(text)
    except SyntaxError:
        return text
    lines = text.splitlines(keepends=True)
    for cls in ast.walk(tree):
        if not isinstance(cls, ast.ClassDef):
            continue
        element = element_type(cls)
        for item in cls.body:
            if (element and isinstance(item, ast.FunctionDef) and item.name == "__iter__"
                    and item.returns is not None
                    and ast.unparse(item.returns) == "typing.Iterator"):
                n = item.returns.lineno - 1
                lines[n] = lines[n].replace("-> typing.Iterator:",
                                            f"-> typing.Iterator[{element}]:", 1)
    return "".join(lines)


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
    ordered = order_overloads("".join(lines))
    if ordered != "".join(lines):
        lines = [ordered]
        changed = True
    typed = type_iterators("".join(lines))
    if typed != "".join(lines):
        lines = [typed]
        changed = True
    if changed:
        path.write_text("".join(lines))


if __name__ == "__main__":
    for stub in pathlib.Path(sys.argv[1]).rglob("*.pyi"):
        fix_file(stub)
