"""Reading a decorated function's header with the interpreter's own parser.

read_header gives the first function defined in the source, its parameter texts as written (a
quoted annotation gives the text inside the quotes), and the UTF-8 byte offset just after the ':'
that closes the header (and after a comment on the rest of its line). None for text that is not
Python on its own; the reason, as a str, for a header that native code cannot take.
"""
import _ast  # the parser's node types, without the cost of importing ast


class _Lines:
    """The text as UTF-8 bytes and the byte offset where each of its lines starts."""

    def __init__(self, text):
        self.data = text.encode("utf-8", "surrogatepass")
        self.starts = [0]
        at = self.data.find(b"\n")
        while at >= 0:
            self.starts.append(at + 1)
            at = self.data.find(b"\n", at + 1)

    def start_of(self, node):
        return self.starts[node.lineno - 1] + node.col_offset

    def end_of(self, node):
        return self.starts[node.end_lineno - 1] + node.end_col_offset

    def source_of(self, node):
        return self.data[self.start_of(node):self.end_of(node)].decode("utf-8", "surrogatepass")


def _segment(lines, node):
    if isinstance(node, _ast.Constant) and isinstance(node.value, str):
        return node.value.strip()
    return lines.source_of(node).strip()


def _line_end(data, pos):
    """The offset of the "\n" ending the line that holds pos in data (bytes), or of data's end."""
    at = data.find(b"\n", pos)
    return len(data) if at < 0 else at


def _header_end(lines, node):
    """Where the body of node starts in the text, as a UTF-8 byte offset: after the ':' closing
    its header, and after a comment that follows that ':' on its line. The ':' is the first one
    after the header's last expression, outside comments: there only brackets, commas, '->' and
    comments remain. None when there is no such ':'."""
    data = lines.data
    args = node.args
    parts = args.posonlyargs + args.args + [args.vararg] + args.kwonlyargs + [args.kwarg]
    parts += args.defaults + args.kw_defaults + [node.returns] + getattr(node, "type_params", [])
    pos = max((lines.end_of(p) for p in parts if p is not None),
              default=lines.start_of(node))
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
        tree = compile(text, "<unknown>", "exec", _ast.PyCF_ONLY_AST)
    except (SyntaxError, ValueError):
        return None
    body = tree.body[0].body if prefix else tree.body
    node = next((n for n in body if isinstance(n, (_ast.FunctionDef, _ast.AsyncFunctionDef))), None)
    if node is None:
        return None
    args = node.args
    for star, arg in (("*", args.vararg), ("**", args.kwarg)):
        if arg is not None:
            return "parameter '%s%s' has no native form; name each parameter" % (star, arg.arg)
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    lines = _Lines(text)
    params = []
    for arg, default in list(zip(positional, defaults)) + list(zip(args.kwonlyargs,
                                                                   args.kw_defaults)):
        if arg.arg == "self":
            continue
        params.append((arg.arg,
                       _segment(lines, arg.annotation) if arg.annotation is not None else "",
                       lines.source_of(default).strip() if default is not None else ""))
    returns = _segment(lines, node.returns) if node.returns is not None else ""
    end = _header_end(lines, node)
    if end is None:
        return None
    return node.name, returns, params, end - len(prefix)
