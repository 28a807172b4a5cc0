"""Reading a decorated function's header with the interpreter's own parser.

read_header gives the first function defined in the source, its parameter texts as written (a
quoted annotation gives the text inside the quotes), and the UTF-8 byte offset just after the ':'
that closes the header (and after a comment on the rest of its line). None for text that is not
Python on its own; the reason, as a str, for a header that native code cannot take.
"""
import ast


def _segment(text, node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value.strip()
    return ast.get_source_segment(text, node).strip()


def _line_end(data, pos):
    """The offset of the "\n" ending the line that holds pos in data (bytes), or of data's end."""
    at = data.find(b"\n", pos)
    return len(data) if at < 0 else at


def _header_end(text, node):
    """Where the body of node starts in text, as a UTF-8 byte offset: after the ':' closing its
    header, and after a comment that follows that ':' on its line. The ':' is the first one after
    the header's last expression, outside comments: there only brackets, commas, '->' and comments
    remain. None when there is no such ':'."""
    data = text.encode("utf-8", "surrogatepass")
    starts = [0]
    at = data.find(b"\n")
    while at >= 0:
        starts.append(at + 1)
        at = data.find(b"\n", at + 1)
    args = node.args
    parts = args.posonlyargs + args.args + [args.vararg] + args.kwonlyargs + [args.kwarg]
    parts += args.defaults + args.kw_defaults + [node.returns] + getattr(node, "type_params", [])
    pos = max((starts[p.end_lineno - 1] + p.end_col_offset for p in parts if p is not None),
              default=starts[node.lineno - 1] + node.col_offset)
    while pos < len(data):
        ch = data[pos:pos + 1]
        if ch == b"#":
            pos = _line_end(data, pos)
            continue
        pos += 1
        if ch == b":":
            rest = pos
            while data[rest:rest + 1] in (b" ", b"\t", b"\f"):
                rest += 1
            return _line_end(data, rest) if data[rest:rest + 1] == b"#" else pos
    return None


def read_header(source):
    # An indented method or nested function parses as the body of a block.
    prefix = "if 1:\n" if source[:1] in (" ", "\t") else ""
    text = prefix + source
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError):
        return None
    body = tree.body[0].body if prefix else tree.body
    node = next((n for n in body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))), None)
    if node is None:
        return None
    args = node.args
    for star, arg in (("*", args.vararg), ("**", args.kwarg)):
        if arg is not None:
            return "parameter '%s%s' has no native form; name each parameter" % (star, arg.arg)
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in list(zip(positional, defaults)) + list(zip(args.kwonlyargs,
                                                                   args.kw_defaults)):
        if arg.arg == "self":
            continue
        params.append((arg.arg,
                       _segment(text, arg.annotation) if arg.annotation is not None else "",
                       ast.get_source_segment(text, default).strip() if default is not None
                       else ""))
    returns = _segment(text, node.returns) if node.returns is not None else ""
    end = _header_end(text, node)
    if end is None:
        return None
    return node.name, returns, params, end - len(prefix)
