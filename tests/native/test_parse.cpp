// Parsing decorated source: headers, parameters, bodies and binding texts.
#include <gtest/gtest.h>

#include <set>

#include "describe/jitfuncinfo.h"
#include "describe/plain_header.h"
#include "utility.h"

namespace {

struct Param {
    std::string name, type, defaultValue;
};

// The fields after source are what the parsers should yield for it. HeaderTable checks them all,
// while the plain header test reads only source and label, so the rows it adds can leave the rest
// empty. label is a borrowed pointer and the text behind it has to outlive the row.
struct ParseCase {
    const char* label;
    std::string source;
    std::string name, returnType;
    std::vector<Param> params;
    const char* body;  // null: not checked
};

// The type of b is quoted and the type of a is not, so this one source covers both spellings.
// Three tests depend on its having exactly two parameters or on those quotes.
const std::string kAdd =
    "@vemo.func(lang=\"cpp\")\ndef add(a: int, b: \"long long\" = 2) -> int:\n    \"\"\"\n"
    "    return a + b;\n    \"\"\"\n";

// Headers the interpreter parses are read as it reads them; text that is not Python on its own
// (the last group) is read by the header pattern.
std::vector<ParseCase> Cases() {
    // An expected body starts right after the header's colon and loses only the string delimiters,
    // not the blanks and line ends around them: a newline, an indented triple quote and a newline
    // become a newline, four blanks and a newline. Quotes are stripped from types but kept in
    // defaults, so "x" = "d" gives type x and default "d" with its quotes. A leading self is
    // dropped even with a type or a default, and the markers / and * yield no parameter.
    return {
        {"add", kAdd, "add", "int", {{"a", "int", ""}, {"b", "long long", "2"}},
         "\n    \n    return a + b;\n    \n"},
        {"method", "    def scale(self, k: float) -> None:\n        \"\"\"\n        x *= k;\n        \"\"\"\n",
         "scale", "None", {{"k", "float", ""}}, "\n        \n        x *= k;\n        \n"},
        {"untyped", "def f(x, y=3):\n    pass\n", "f", "", {{"x", "", ""}, {"y", "", "3"}}, nullptr},
        {"self with a blank before it", "def g( self, n: int):\n    pass\n", "g", "",
         {{"n", "int", ""}}, nullptr},
        {"self forms", "def m(self: T, x=1):\n    pass\n", "m", "", {{"x", "", "1"}}, nullptr},
        {"empty and trailing comma", "def e(a,):\n    pass\n", "e", "", {{"a", "", ""}}, nullptr},
        {"comma inside type", "def h(m: \"std::map<int, int>\"):\n    pass\n", "h", "",
         {{"m", "std::map<int, int>", ""}}, nullptr},
        {"return type with ::", "def s() -> \"std::string\":\n    pass\n", "s", "std::string", {},
         "\n    pass\n"},
        {"pointers and references",
         "def p(a: \"int*\", b: \"const std::vector<double>&\") -> \"char*\":\n    pass\n", "p",
         "char*", {{"a", "int*", ""}, {"b", "const std::vector<double>&", ""}}, nullptr},
        {"quotes of either kind", "def q(a: 'int', b: \"x\" = \"d\") -> 'r':\n    pass\n", "q", "r",
         {{"a", "int", ""}, {"b", "x", "\"d\""}}, nullptr},
        {"defaults with calls, tuples, commas, colons and strings",
         "def c(a: int = max(1, 2), b=(1, 2), s: str = \"x, y: z\", d={1: 2}) -> int:\n    pass\n",
         "c", "int",
         {{"a", "int", "max(1, 2)"}, {"b", "", "(1, 2)"}, {"s", "str", "\"x, y: z\""},
          {"d", "", "{1: 2}"}},
         nullptr},
        {"return type not cut by a blank", "def r() -> int :\n    pass\n", "r", "int", {}, nullptr},
        {"multi-line parameters", "def ml(\n    a: int,\n    b: float = 1.5,\n):\n    pass\n", "ml",
         "", {{"a", "int", ""}, {"b", "float", "1.5"}}, nullptr},
        {"multi-line header with comments",
         "def mc(\n    a: int,  # the count, (with a colon: here)\n"
         "    b: \"std::pair<int, int>\" = {},\n) -> \"std::map<std::string, int>\":\n    pass\n",
         "mc", "std::map<std::string, int>", {{"a", "int", ""}, {"b", "std::pair<int, int>", "{}"}},
         "\n    pass\n"},
        {"parameter markers", "def k(a, /, b, *, c=1):\n    pass\n", "k", "",
         {{"a", "", ""}, {"b", "", ""}, {"c", "", "1"}}, nullptr},
        {"single-quote body and more statements",
         "def b():\n    '''\n    x;\n    '''\n    y = 1\n", "b", "", {},
         "\n    \n    x;\n    \n    y = 1\n"},
        {"decorator arguments holding a def and parentheses",
         "@vemo.func(doc=\"def w(a):\", flags=(1, 2))\ndef real(y: float) -> float:\n"
         "    \"\"\"\n    return y;\n    \"\"\"\n",
         "real", "float", {{"y", "float", ""}}, "\n    \n    return y;\n    \n"},
        {"parenthesis in a default", "def p(a=(1, 2)):\n    pass\ndef later(z):\n    pass\n", "p",
         "", {{"a", "", "(1, 2)"}}, "\n    pass\ndef later(z):\n    pass\n"},
        {"blanks before the opening parenthesis", "def  spaced (a):\n    pass\n", "spaced", "",
         {{"a", "", ""}}, nullptr},
        {"comment after the header",
         "def t(x: int) -> int:  # doubled: x\n    \"\"\"\n    return 2 * x;\n    \"\"\"\n", "t",
         "int", {{"x", "int", ""}}, "\n    \n    return 2 * x;\n    \n"},
        {"raw body string",
         "def rw(s: str) -> int:\n    r\"\"\"\n    return s == \"\\\\d\";\n    \"\"\"\n", "rw",
         "int", {{"s", "str", ""}}, "\n    \n    return s == \"\\\\d\";\n    \n"},
        {"body on the header line", "def one() -> int: \"\"\"return 1;\"\"\"\n", "one", "int", {},
         " return 1;\n"},
        {"text before the body that is not ASCII",
         "@vemo.func(doc=\"\xc3\xa9t\xc3\xa9\")\ndef u(x: int):\n"
         "    \"\"\"\n    return x;\n    \"\"\"\n",
         "u", "", {{"x", "int", ""}}, "\n    \n    return x;\n    \n"},
        // Not Python on its own: read by the header pattern.
        {"pattern: self with default", "def m(self=x, y):\n    pass\n", "m", "", {{"y", "", ""}},
         nullptr},
        {"pattern: default with colon", "def d(a=x:y):\n    pass\n", "d", "", {{"a=x", "y", ""}},
         nullptr},
        {"pattern: a header without a body", "def w(a):", "w", "", {{"a", "", ""}}, ""},
    };
}

}  // namespace

TEST(Parse, HeaderTable) {
    for (auto& c : Cases()) {
        JitFuncInfo info;
        ClassFuncInfo head;
        // The marker shows whether body was written at all. The row without a body expects an
        // empty text, so a parser that left body alone would fail there.
        std::string body = "untouched";
        ASSERT_TRUE(info.ParseFuncInfo(c.source, head, body)) << c.label;
        EXPECT_EQ(head.name, c.name) << c.label;
        EXPECT_EQ(head.returnType, c.returnType) << c.label;
        // This has to stop the test on a mismatch, since the loop below indexes head.parameters by
        // the expected count.
        ASSERT_EQ(head.parameters.size(), c.params.size()) << c.label;
        for (size_t i = 0; i < c.params.size(); i++) {
            EXPECT_EQ(head.parameters[i].name, c.params[i].name) << c.label << " #" << i;
            EXPECT_EQ(head.parameters[i].type, c.params[i].type) << c.label << " #" << i;
            EXPECT_EQ(head.parameters[i].defaultValue, c.params[i].defaultValue) << c.label;
            // A header supplies only name, type and default. Binding data comes from
            // ParseBindInfo, so both binding fields must still be at their initial values here.
            EXPECT_EQ(head.parameters[i].getter, nullptr);
            EXPECT_EQ(head.parameters[i].bindto, "");
        }
        std::string body2 = "untouched";
        ASSERT_TRUE(ParsePythonFunctionCode(c.source, body2)) << c.label;
        EXPECT_EQ(body2, body) << c.label;  // both parsers yield the same body
        // Only a null pointer skips the check. An empty expected body is a real expectation and is
        // compared.
        if (c.body) EXPECT_EQ(body, c.body) << c.label;
    }
}

// A plain header is read by a scan, without the parser; whatever the scan takes, it reads as the
// parser does, and anything it is unsure of is left to the parser.
TEST(Parse, PlainHeadersReadAsTheParserReadsThem) {
    std::vector<ParseCase> cases = Cases();
    const std::vector<std::string> more = {
        "def o(a: int | None = None, b: np.float64 = -1e-5, c=True) -> np.float64:\n    pass\n",
        "def n(a: int,\n      b=1 +\n        2)  ->  float  :  # note\n    pass\n",
        "@vemo.func(doc=f\"{d['def x(']}\")\ndef fs(a: int):\n    pass\n",
        "@vemo.func(doc='it''s',\n           x=[1, (2, \"\"\"3)\"\"\")])\ndef dec(a):\n    pass\n",
        "def cmp(a: x == y = 3):\n    pass\n",
        "def lam(a=lambda: 1):\n    pass\n",
        "def star(a, *rest):\n    pass\n",
        "async def co(a: int):\n    pass\n",
        "def \xc3\xa9t\xc3\xa9(a: int):\n    pass\n",
    };
    // The label points into the string held by more, which is const and outlives cases, so the
    // pointer stays valid. The expected fields stay empty because the scan is compared with the
    // parser here and not with the table.
    for (const std::string& source : more)
        cases.push_back({source.c_str(), source, "", "", {}, nullptr});
    // Sources are the keys, so two rows with the same text would count as one.
    std::set<std::string> taken;
    for (auto& c : cases) {
        HeaderReading plain, parsed;
        // A refusal is a correct answer, so it is skipped here. A scan that refused everything
        // would pass this loop; the checks on taken after it are what catch that.
        if (!ReadPlainHeader(c.source, plain)) continue;
        taken.insert(c.source);
        ASSERT_EQ(ReadHeaderWithParser(c.source, parsed), 1) << c.label;
        EXPECT_EQ(plain.name, parsed.name) << c.label;
        EXPECT_EQ(plain.returnType, parsed.returnType) << c.label;
        // Both readers must place the start of the body at the same offset, also when text that is
        // not ASCII comes before it, or the bodies cut from the source would differ.
        EXPECT_EQ(plain.bodyStart, parsed.bodyStart) << c.label;
        ASSERT_EQ(plain.parameters.size(), parsed.parameters.size()) << c.label;
        for (size_t i = 0; i < plain.parameters.size(); i++) {
            EXPECT_EQ(plain.parameters[i].name, parsed.parameters[i].name) << c.label;
            EXPECT_EQ(plain.parameters[i].type, parsed.parameters[i].type) << c.label;
            EXPECT_EQ(plain.parameters[i].defaultValue, parsed.parameters[i].defaultValue)
                << c.label;
        }
    }
    // The common shapes are taken; quotes, brackets, stars, comparisons and lambdas are not.
    std::set<std::string> expected;
    for (auto& c : Cases()) {
        // The copy makes the comparisons below compare text; == on two const char pointers would
        // compare addresses.
        std::string label = c.label;
        if (label == "method" || label == "untyped" || label == "self forms" ||
            label == "multi-line parameters" || label == "comment after the header" ||
            label == "decorator arguments holding a def and parentheses" ||
            label == "text before the body that is not ASCII" || label == "body on the header line")
            expected.insert(c.source);
    }
    // These rows are chosen by index, so a row inserted into more shifts them and the exception
    // for 3 below. They cover a union type with a negative exponent default, a default that runs
    // over two lines, and a decorator with nested brackets and a triple-quoted string.
    expected.insert(more[0]);
    expected.insert(more[1]);
    expected.insert(more[3]);
    // This checks one direction only: a table row that is missing from expected may be taken or
    // refused without failing, apart from kAdd below.
    for (const std::string& source : expected) EXPECT_TRUE(taken.count(source)) << source;
    // Rows 2 and 4 to 8 must go to the parser: an f-string in the decorator, a comparison in a
    // type, a lambda, a star parameter, an async function and a name that is not ASCII.
    for (size_t i = 2; i < more.size(); i++)
        if (i != 3) EXPECT_FALSE(taken.count(more[i])) << more[i];
    // The quoted type of b is enough to turn the scan away, although quotes inside decorator
    // arguments are accepted above.
    EXPECT_FALSE(taken.count(kAdd));
}

TEST(Parse, NoHeaderLeavesOutputsUntouched) {
    JitFuncInfo info;
    ClassFuncInfo head;
    head.name = "kept";
    std::string body = "kept", source = "lambda x: x\n";
    // Both parsers get the same body, so the check at the end covers either of them writing to it
    // before giving up. A caller can therefore keep earlier values when the result is false.
    EXPECT_FALSE(info.ParseFuncInfo(source, head, body));
    EXPECT_FALSE(ParsePythonFunctionCode(source, body));
    EXPECT_EQ(head.name, "kept");
    EXPECT_EQ(body, "kept");
}

TEST(Parse, VariadicParametersAreRefused) {
    for (std::string source : {"def v(a, *args):\n    pass\n", "def v(**kw):\n    pass\n"}) {
        JitFuncInfo info;
        ClassFuncInfo head;
        std::string body = "kept";
        EXPECT_FALSE(info.ParseFuncInfo(source, head, body)) << source;
        // Here false comes with a pending Python exception, so a caller has to report or clear it.
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError)) << source;
        // A pending error would otherwise carry over into the next source and let its check pass
        // without a new exception.
        PyErr_Clear();
        EXPECT_EQ(body, "kept");
        // In the first source a comes before *args, and still it is not added: a refusal leaves no
        // partial list.
        EXPECT_TRUE(head.parameters.empty());
    }
}

TEST(Parse, SecondParseAppendsParameters) {
    JitFuncInfo info;
    ClassFuncInfo head;
    std::string body, source = kAdd;
    info.ParseFuncInfo(source, head, body);
    info.ParseFuncInfo(source, head, body);
    // Two parameters from each call make four. Whoever reuses a ClassFuncInfo for another source
    // has to empty its parameters first.
    EXPECT_EQ(head.parameters.size(), 4u);
}

// The result tells whether a usable __bind__ was found, not whether anything was stored:
// "__default__: 7" returns false and still sets the default to 7. Blanks around keys and values
// are trimmed, a later __bind__ replaces an earlier one, unknown keys are passed over, and a bind
// value that itself holds colons, such as a::b, is not accepted.
TEST(Parse, BindInfo) {
    struct {
        const char* text;
        bool result;
        const char* bindto;
        const char* defaultValue;
    } cases[] = {
        {"__bind__: m_x; __default__: 0", true, "m_x", "0"},
        {"5", false, "", ""},
        {"__default__: 7", false, "", "7"},
        {"  __bind__ :  m_x ", true, "m_x", ""},
        {"__bind__:a::b", false, "", ""},
        {"__bind__: a; __bind__: b; other: c", true, "b", ""},
    };
    for (auto& c : cases) {
        JitFuncInfo info;
        // A fresh VarInfo for each row keeps a default or binding of one text from showing up in
        // the next.
        VarInfo var;
        EXPECT_EQ(info.ParseBindInfo(c.text, var), c.result) << c.text;
        EXPECT_EQ(var.bindto, c.bindto) << c.text;
        EXPECT_EQ(var.defaultValue, c.defaultValue) << c.text;
    }
}
