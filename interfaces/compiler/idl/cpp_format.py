"""Line layout for the generated C++: comments and calls kept within 100 columns, wrapped the
way the project's hand-written code is."""

WIDTH = 100


def comment(lines, indent=""):
    return "".join(f"{indent}//{' ' + line if line else ''}\n" for line in lines)


def _pack(items, first_prefix, next_prefix, tail):
    """Items joined by ", " into lines, the first after `first_prefix`, later ones after
    `next_prefix`; `tail` ends the last line."""
    lines = []
    line = first_prefix
    fresh = True
    for index, item in enumerate(items):
        piece = item + ("," if index + 1 < len(items) else tail)
        candidate = line + ("" if fresh else " ") + piece
        if not fresh and len(candidate) > WIDTH:
            lines.append(line)
            line = next_prefix + piece
        else:
            line = candidate
        fresh = False
    lines.append(line)
    return lines


def call(indent, head, items, tail):
    """`head(items...)tail` at `indent`: on one line when it fits, else with the items aligned
    after the parenthesis, else after a break indented four more."""
    one = f"{indent}{head}({', '.join(items)}){tail}"
    if len(one) <= WIDTH:
        return one + "\n"
    if not items:
        return one + "\n"
    aligned = _pack(items, f"{indent}{head}(", " " * (len(indent) + len(head) + 1), ")" + tail)
    if all(len(line) <= WIDTH for line in aligned):
        return "\n".join(aligned) + "\n"
    broken = _pack(items, indent + "    ", indent + "    ", ")" + tail)
    return f"{indent}{head}(\n" + "\n".join(broken) + "\n"
