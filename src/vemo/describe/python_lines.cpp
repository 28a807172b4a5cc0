// Python source split into physical and logical lines, as the interpreter reads it.
#include "describe/python_lines.h"

#include <cctype>
#include <cstring>

// The returned views point into text's buffer, so text must outlive them unchanged. For the same
// reason all rewriting is done before the first view is taken.
Lines SourceLines(std::string& text) {
    if (text.find('\r') != std::string::npos) {
        std::string normal;
        normal.reserve(text.size());
        for (size_t i = 0; i < text.size(); i++) {
            // A '\r' before '\n' is dropped and a lone one becomes '\n': "a\r\nb\rc" turns into
            // "a\nb\nc".
            if (text[i] != '\r') normal += text[i];
            else if (i + 1 == text.size() || text[i + 1] != '\n') normal += '\n';
        }
        text.swap(normal);
    }
    // The loop below relies on this last '\n': without it find would give npos, end would wrap to
    // 0 and the loop would not finish.
    if (!text.empty() && text.back() != '\n') text += '\n';
    Lines lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start) + 1;
        lines.emplace_back(text.data() + start, end - start);
        start = end;
    }
    return lines;
}

int NextLogicalLine(const Lines& lines, size_t& row, LogicalLine& logical) {
    size_t col = std::string_view::npos;
    for (; row < lines.size(); row++) {
        col = lines[row].find_first_not_of(" \t\f");
        if (col != std::string_view::npos && lines[row][col] != '\n') break;
    }
    if (row == lines.size()) return 0;
    logical = LogicalLine{row, row, col, lines[row][col] == '#', false};
    // Bracket depth and the open quote carry over from one physical line to the next; they decide
    // whether the logical line goes on.
    int depth = 0;
    std::string_view quote;  // the open string's delimiter, or empty
    bool more = true;
    for (; more && row < lines.size(); row++) {
        std::string_view text = lines[row];
        logical.last = row;
        size_t i = row == logical.first ? col : 0;
        bool continued = false;
        while (i < text.size()) {
            char ch = text[i];
            // Handled before comments and brackets, so a '#' or '(' inside a string is plain text.
            if (!quote.empty()) {
                // Skips the escaped character too, so \" does not close the string.
                if (ch == '\\') i += 2;
                else if (text.compare(i, quote.size(), quote) == 0) i += quote.size(), quote = {};
                else i++;
                continue;
            }
            if (ch == '#') break;
            if (ch == '"' || ch == '\'') {
                // Looks two characters back because the f may stand before another prefix letter,
                // as in fr"...".
                for (size_t back = 1; back <= 2 && back <= i; back++)
                    if (text[i - back] == 'f' || text[i - back] == 'F') logical.formatted = true;
                quote = ch == '"' ? "\"\"\"" : "'''";
                // Without three quotes in a row the delimiter is cut to one character; an empty ""
                // then opens and closes at once.
                if (text.compare(i, 3, quote) != 0) quote = quote.substr(0, 1);
                i += quote.size();
            } else if (ch == '(' || ch == '[' || ch == '{') {
                depth++, i++;
            } else if (ch == ')' || ch == ']' || ch == '}') {
                depth--, i++;
            } else if (ch == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
                continued = true;
                break;
            } else {
                i++;
            }
        }
        if (quote.size() == 1) quote = {};  // an unterminated short string ends at the line
        more = continued || depth > 0 || !quote.empty();
    }
    // Still wanting more here means the lines ran out inside a bracket, a triple-quoted string or
    // a continuation.
    return more ? -1 : 1;
}

int SkipDecorators(const Lines& lines, size_t& row, LogicalLine& statement) {
    // Each NextLogicalLine call overwrites statement, so the flag is gathered here and written
    // back after the loop.
    bool formatted = false;
    int read;
    do {
        read = NextLogicalLine(lines, row, statement);
        formatted = formatted || (read > 0 && statement.formatted);
    } while (read > 0 && lines[statement.first][statement.column] == '@');
    statement.formatted = formatted;
    return read;
}

// col must not exceed the line's length, or compare throws. "def" does not match "define", since
// an 'i' follows.
bool StartsWithWord(std::string_view line, size_t col, const char* word) {
    size_t n = strlen(word);
    return line.compare(col, n, word) == 0 &&
           (col + n >= line.size() || !(isalnum((unsigned char)line[col + n]) || line[col + n] == '_'));
}
