"""Reading a decorated function's header with the interpreter's own parser.

read_header gives the first function defined in the source, its parameter texts as written (a
quoted annotation gives the text inside the quotes), and the UTF-8 byte offset just after the ':'
that closes the header (and after a comment on the rest of its line). None for text that is not
Python on its own; the reason, as a str, for a header that native code cannot take.
"""
import ast
import io
import re
import tokenize


def _segment(text, node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value.strip()
    return ast.get_source_segment(text, node).strip()


# Where the body starts: after the ':' closing the header of the def on line lineno, and after a
# comment that follows that ':' on its line.
def _header_end(text, lineno):
    depth, seen, end = 0, False, None
    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        if end is not None:
            return tok.end if tok.type == tokenize.COMMENT else end
        if not seen:
            seen = tok.type == tokenize.NAME and tok.string == "def" and tok.start[0] == lineno
        elif tok.type == tokenize.OP:
            if tok.string in ("(", "[", "{"):
                depth += 1
            elif tok.string in (")", "]", "}"):
                depth -= 1
            elif tok.string == ":" and depth == 0:
                end = tok.end
    return end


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
    end = _header_end(text, node.lineno)
    if end is None:
        return None
    starts = [0] + [m.end() for m in re.finditer("\n", text)]
    offset = starts[end[0] - 1] + end[1] - len(prefix)
    return node.name, returns, params, len(source[:offset].encode("utf-8", "surrogatepass"))
