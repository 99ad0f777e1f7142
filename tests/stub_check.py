"""Compares the type stubs of corva with the module they describe.

mypy's stubtest checks that what the stubs name exists in the module, and
the reverse for functions and submodules. It cannot read the signatures of
pybind11 functions, it passes a class attribute that the module lacks, and
it does not see a stub that makes a settable property read-only. This
module checks those from the other side: for each module, class, function
and overload it compares the stub (parsed with `ast`) with the module's
objects and the signatures and docstrings that pybind11 writes:

- the same names in each module and class, each of the same kind (class,
  submodule, method, static method, property settable or not, enum member);
- the same docstrings (pybind11's signature lines left out);
- for each function, as many overloads, with the same parameter names and
  types and the same result type. The stubs may say more than pybind11's
  signature line where the binding accepts more: `str | bytes` for a
  parameter pybind11 shows as `str` (text arguments take both), `| None`
  for a callback or a bound object (both accept None), and `object` as the
  result of a callback (what it returns is ignored).

`problems(module, stub_source)` returns the differences as text lines. The
pure-Python corva.host (and any module of Python source) has no stub: its
source carries its types (`described_by_stubs`).
"""

import ast
import inspect
import re
import types

# Class members that every object has or that pybind11 adds for itself;
# stubs leave them out.
IGNORED_MEMBERS = {"__doc__", "__module__", "__dict__", "__weakref__", "__entries",
                   "__repr__", "__str__"}


def clean(doc):
    return inspect.cleandoc(doc) if doc else None


# --- pybind11's side ----------------------------------------------------------

def split_top_level(text, sep=","):
    """Splits `text` at `sep` outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        parts.append(tail)
    return parts


def parse_signature(line):
    """'Name(a: T, b: U = 1) -> R' as ([(a, T), (b, U)], R)."""
    match = re.fullmatch(r"[\w.]*\((.*)\) -> (.+)", line.strip())
    if match is None:
        raise ValueError("not a pybind11 signature: %r" % line)
    params = []
    for param in split_top_level(match.group(1)):
        name, _, annotation = param.partition(": ")
        params.append((name, annotation.split(" = ")[0]))
    return params, match.group(2)


def runtime_overloads(function):
    """[(params, result, doc)] from a pybind11 function's docstring."""
    doc = function.__doc__ or ""
    if "\nOverloaded function.\n" in doc:
        pieces = re.split(r"\n\n\d+\. ", "\n\n" + doc.split("\nOverloaded function.\n", 1)[1])
        entries = [piece for piece in pieces if piece.strip()]
    else:
        entries = [doc]
    overloads = []
    for entry in entries:
        signature, _, text = entry.partition("\n")
        params, result = parse_signature(signature)
        overloads.append((params, result, clean(text.strip("\n")) or None))
    return overloads


def pybind_type(annotation, as_parameter):
    """pybind11's type text in the stubs' spelling, before the widenings."""
    text = re.sub(r"\bcorva\.[\w.]+\.(\w+)", r"\1", annotation)
    text = text.replace("List[", "list[").replace("Tuple[", "tuple[").replace("Dict[", "dict[")
    if as_parameter:
        if text == "str":
            return "str | bytes"
        if text == "Optional[str]":
            return "str | bytes | None"
    return text.replace("Optional[str]", "str | None")


def accepts(stub, expected):
    """Whether the stub's type `stub` is pybind11's `expected` or a widening
    of it that the binding allows (see the module docstring)."""
    if stub == expected:
        return True
    if expected.startswith("Callable["):
        base = stub[:-len(" | None")] if stub.endswith(" | None") else stub
        return base in (expected, re.sub(r"\], None\]$", "], object]", expected))
    if re.fullmatch(r"[A-Z]\w*", expected):
        return stub == expected + " | None"
    return False


# --- The stub's side ----------------------------------------------------------

class StubFunction:
    def __init__(self):
        self.overloads = []        # ast.FunctionDef, in order
        self.static = False


class StubClass:
    def __init__(self, node):
        self.doc = clean(ast.get_docstring(node, clean=False))
        self.functions = {}        # name -> StubFunction
        self.properties = {}       # name -> (getter result, setter value or None)
        self.attributes = {}       # name -> annotation (settable)
        self.class_vars = {}       # name -> annotation inside ClassVar[...]
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                decorators = [ast.unparse(d) for d in item.decorator_list]
                if "property" in decorators:
                    self.properties[item.name] = (ast.unparse(item.returns), None)
                elif any(d.endswith(".setter") for d in decorators):
                    getter = self.properties[item.name][0]
                    self.properties[item.name] = (getter, ast.unparse(item.args.args[1].annotation))
                else:
                    function = self.functions.setdefault(item.name, StubFunction())
                    function.overloads.append(item)
                    function.static = "staticmethod" in decorators
            elif isinstance(item, ast.AnnAssign):
                annotation = ast.unparse(item.annotation)
                match = re.fullmatch(r"ClassVar\[(.*)\]", annotation)
                if match:
                    self.class_vars[item.target.id] = match.group(1)
                else:
                    self.attributes[item.target.id] = annotation

    def names(self):
        return (set(self.functions) | set(self.properties) | set(self.attributes)
                | set(self.class_vars))


def stub_names(tree):
    """Classes, re-exported imports and annotated names of a stub module."""
    classes, others = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = StubClass(node)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                if alias.asname == alias.name:      # "import x as x" re-exports x
                    others[alias.name] = "import"
        elif isinstance(node, ast.AnnAssign):
            others[node.target.id] = ast.unparse(node.annotation)
    return classes, others


# --- The comparison ---------------------------------------------------------------

def described_by_stubs(module):
    """Whether the stubs describe `module`: the extension module and the
    submodules it makes, not a module of Python source such as corva.host,
    which becomes an attribute of its package once imported."""
    return not (getattr(module, "__file__", None) or "").endswith(".py")


def problems(module, stub_source):
    """The differences between `module` and the stub text `stub_source`."""
    found = []
    tree = ast.parse(stub_source)
    name = module.__name__
    if clean(ast.get_docstring(tree, clean=False)) != clean(module.__doc__):
        found.append("%s: docstring differs" % name)
    classes, others = stub_names(tree)
    runtime = {k: v for k, v in vars(module).items()
               if (not k.startswith("_") or k == "__version__")
               and not (isinstance(v, types.ModuleType) and not described_by_stubs(v))}
    for missing in sorted(set(runtime) - set(classes) - set(others)):
        found.append("%s.%s: not in the stub" % (name, missing))
    for extra in sorted((set(classes) | set(others)) - set(runtime)):
        found.append("%s.%s: not in the module" % (name, extra))
    for key, kind in others.items():
        value = runtime.get(key)
        if kind == "import" and key in runtime and not isinstance(value, types.ModuleType):
            found.append("%s.%s: a submodule in the stub only" % (name, key))
        if kind == "str" and key in runtime and not isinstance(value, str):
            found.append("%s.%s: not a str" % (name, key))
    for class_name, stub in classes.items():
        cls = runtime.get(class_name)
        if isinstance(cls, type):
            found.extend(class_problems("%s.%s" % (name, class_name), cls, stub))
        elif class_name in runtime:
            found.append("%s.%s: a class in the stub only" % (name, class_name))
    return found


def class_problems(path, cls, stub):
    found = []
    if stub.doc != clean(cls.__doc__):
        found.append("%s: docstring differs" % path)
    members = {k: v for k, v in vars(cls).items()
               if k not in IGNORED_MEMBERS and (not k.startswith("_") or k.endswith("__"))}
    if type(members.get("__init__")).__name__ == "wrapper_descriptor":
        # No constructor was bound: pybind11's __init__ raises TypeError,
        # and the stub declares none.
        del members["__init__"]
    for missing in sorted(set(members) - stub.names()):
        found.append("%s.%s: not in the stub" % (path, missing))
    for extra in sorted(stub.names() - set(members)):
        found.append("%s.%s: not in the module" % (path, extra))
    for key, value in members.items():
        member = "%s.%s" % (path, key)
        if key not in stub.names():
            continue
        if isinstance(value, cls):                       # an enum member
            if stub.class_vars.get(key) != cls.__name__:
                found.append("%s: should be ClassVar[%s]" % (member, cls.__name__))
        elif value is None:                               # __hash__ = None
            if stub.class_vars.get(key) != "None":
                found.append("%s: should be ClassVar[None]" % member)
        elif type(value).__name__ == "pybind11_static_property":
            if key not in stub.class_vars:
                found.append("%s: should be a ClassVar" % member)
        elif isinstance(value, property):
            found.extend(property_problems(member, value, stub, key))
        elif isinstance(value, staticmethod):
            found.extend(function_problems(member, value.__func__, stub, key, static=True))
        else:
            found.extend(function_problems(member, value, stub, key, static=False))
    return found


def property_problems(member, value, stub, key):
    found = []
    settable = value.fset is not None
    if key in stub.properties:
        stub_type, setter = stub.properties[key]
        if settable != (setter is not None):
            found.append("%s: settable is %s in the module" % (member, settable))
    elif key in stub.attributes:
        stub_type, setter = stub.attributes[key], stub.attributes[key]
        if not settable:
            found.append("%s: read-only in the module, settable in the stub" % member)
    else:
        return ["%s: should be a property" % member]
    getter_doc = (value.fget.__doc__ or "").strip()
    if getter_doc.startswith("("):
        _, result = parse_signature(getter_doc)
        expected = pybind_type(result, as_parameter=False)
        if stub_type != expected:
            found.append("%s: type %s, the module gives %s" % (member, stub_type, expected))
        if settable and expected == "str" and setter != "str | bytes":
            found.append("%s: takes str | bytes, the stub says %s" % (member, setter))
    return found


def function_problems(member, function, stub, key, static):
    if key not in stub.functions:
        return ["%s: should be a function" % member]
    entry = stub.functions[key]
    if entry.static != static:
        return ["%s: static is %s in the module" % (member, static)]
    overloads = runtime_overloads(function)
    if len(overloads) != len(entry.overloads):
        return ["%s: %d overloads in the module, %d in the stub"
                % (member, len(overloads), len(entry.overloads))]
    found = []
    for number, ((params, result, doc), node) in enumerate(zip(overloads, entry.overloads), 1):
        where = member if len(overloads) == 1 else "%s (overload %d)" % (member, number)
        if clean(ast.get_docstring(node, clean=False)) != doc:
            found.append("%s: docstring differs" % where)
        if key.startswith("__") and key != "__init__":   # operators: pybind11 names their operands
            continue
        stub_params = [(a.arg, ast.unparse(a.annotation) if a.annotation else None)
                       for a in node.args.args]
        if not static:
            stub_params, params = stub_params[1:], params[1:]
        if [p[0] for p in stub_params] != [p[0] for p in params]:
            found.append("%s: parameters %s, the module has %s"
                         % (where, [p[0] for p in stub_params], [p[0] for p in params]))
            continue
        for (param, stub_type), (_, runtime_type) in zip(stub_params, params):
            expected = pybind_type(runtime_type, as_parameter=True)
            if stub_type is None or not accepts(stub_type, expected):
                found.append("%s: %s is %s, the module takes %s"
                             % (where, param, stub_type, expected))
        stub_result = ast.unparse(node.returns) if node.returns else None
        if stub_result != pybind_type(result, as_parameter=False):
            found.append("%s: returns %s, the module gives %s" % (where, stub_result, result))
    return found
