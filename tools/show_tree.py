"""Imports the module and prints its submodule tree with the docstrings."""

import sys

import corva


def main():
    print("corva loaded from", corva.__file__)
    for name in sorted(n for n in sys.modules if n == "corva" or n.startswith("corva.")):
        module = sys.modules[name]
        depth = name.count(".")
        doc = module.__doc__
        classes = sorted(k for k, v in vars(module).items() if isinstance(v, type))
        line = "  " * depth + name.rsplit(".", 1)[-1]
        if doc:
            line += "  -- " + doc
        if classes:
            line += "  [" + ", ".join(classes) + "]"
        print(line)


if __name__ == "__main__":
    main()
