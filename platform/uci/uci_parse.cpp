// The UCI file syntax, both ways: text to packages, and a package back to text.
//
//   package <name>
//   config <type> ['<name>']
//       option <name> '<value>'
//       list <name> '<value>'
//
// A word is made of unquoted runs, 'single-quoted' pieces (taken as they are) and
// "double-quoted" pieces (a backslash takes the next character as it is), joined when
// adjacent; outside quotes a backslash does the same, and before a line end joins the
// lines. An unquoted '#' starts a comment that runs to the line end. Quoted pieces may
// span lines.
#include <cstdint>
#include <cstdio>

#include "platform/uci/uci_internal.h"

namespace {

// Cursor over the text being parsed. The read functions advance pos and keep line in step by
// counting each newline they consume, including those inside quotes and after a backslash, so that
// error messages point at the right place.
struct scanner {
    // Held by reference, so the text must outlive the scanner.
    const std::string& text;
    std::string label;
    size_t pos = 0;
    int line = 1;
    std::string error;
};

// One logical line, split and already unquoted. The line number is that of its first word, so a
// statement spread over several lines is reported where it starts.
struct statement {
    std::vector<std::string> words;
    int line = 0;
};

// A carriage return counts as blank, so CRLF files parse like LF ones. The newline is left out
// because it ends a statement.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Spelled out as ASCII ranges so that the result does not depend on the locale.
bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A name as shown in a message: cut short so that a runaway word stays readable.
std::string shown(const std::string& word)
{
    return word.size() <= 40 ? word : word.substr(0, 40) + "...";
}

// Returns false whatever the input, so that a caller can record the error and fail in one return
// statement. A later call overwrites the earlier message.
bool scan_error(scanner& sc, int line, const std::string& reason)
{
    sc.error = sc.label + ":" + std::to_string(line) + ": " + reason;
    return false;
}

// At a backslash: the next character as it is, or nothing for a line continuation.
bool read_escape(scanner& sc, std::string& word, const char* unterminated)
{
    // A backslash as the last character has nothing to escape; the caller supplies the message
    // that fits its context.
    if (sc.pos + 1 >= sc.text.size())
        return scan_error(sc, sc.line, unterminated);
    char next = sc.text[sc.pos + 1];
    sc.pos += 2;
    // No control codes are translated: a backslash followed by n gives the letter n. Only a real
    // newline is special; it is dropped but still counted.
    if (next == '\n')
        ++sc.line;
    else
        word += next;
    return true;
}

// Expects pos on the opening quote and leaves it just past the closing one. The content is
// appended to word, which may already hold an earlier piece.
bool read_quoted(scanner& sc, std::string& word, char quote)
{
    // Kept because sc.line moves on while the piece is read; an unterminated quote is reported
    // where it opened, not at the end of the text.
    int start_line = sc.line;
    const char* unterminated =
        quote == '"' ? "unterminated double quote" : "unterminated single quote";
    ++sc.pos;
    while (sc.pos < sc.text.size()) {
        char c = sc.text[sc.pos];
        if (c == quote) {
            ++sc.pos;
            return true;
        }
        if (c == '\\' && quote == '"') {
            // Breaking out rather than returning lets the final scan_error replace the message
            // with one that carries the opening line.
            if (!read_escape(sc, word, unterminated))
                break;
            continue;
        }
        if (c == '\n')
            ++sc.line;
        word += c;
        ++sc.pos;
    }
    return scan_error(sc, start_line, unterminated);
}

// Joins adjacent pieces into one word: a'b c'd reads as "ab cd". The blank, newline or '#' that
// ends the word is not consumed, since read_statement has to act on it. As '#' ends a word even
// without a blank before it, a#b is the word "a" and a comment.
bool read_word(scanner& sc, std::string& word)
{
    while (sc.pos < sc.text.size()) {
        char c = sc.text[sc.pos];
        if (is_blank(c) || c == '\n' || c == '#')
            return true;
        bool ok = true;
        if (c == '\'' || c == '"') {
            ok = read_quoted(sc, word, c);
        } else if (c == '\\') {
            ok = read_escape(sc, word, "backslash at the end of the text");
        } else {
            word += c;
            ++sc.pos;
        }
        if (!ok)
            return false;
    }
    return true;
}

// The words of the next statement: 1 read, 0 end of text, -1 syntax error.
int read_statement(scanner& sc, statement& st)
{
    // Newlines between statements are skipped, so a returned statement has at least one word and
    // words[0] is valid for parse_statement.
    const std::string& t = sc.text;
    st.words.clear();
    while (sc.pos < t.size()) {
        char c = t[sc.pos];
        if (c == '\n') {
            ++sc.pos;
            ++sc.line;
            if (!st.words.empty())
                return 1;
        } else if (is_blank(c)) {
            ++sc.pos;
        } else if (c == '#') {
            // Stops before the newline, which must still end the statement.
            while (sc.pos < t.size() && t[sc.pos] != '\n')
                ++sc.pos;
        } else if (c == '\\' && sc.pos + 1 < t.size() && t[sc.pos + 1] == '\n') {
            sc.pos += 2;  // continuation between words
            ++sc.line;
        } else {
            if (st.words.empty())
                st.line = sc.line;
            std::string word;
            if (!read_word(sc, word))
                return -1;
            // An empty quoted piece is pushed as an empty word, so option x '' has three words,
            // not two.
            st.words.push_back(std::move(word));
        }
    }
    // The last statement may lack a final newline. It is returned as 1 here, and the next call
    // returns 0.
    return st.words.empty() ? 0 : 1;
}

// The current position is kept as indices, not pointers, because adding a package can reallocate
// the vector and move its elements.
struct parse_state {
    std::vector<uci_package> packages;
    const char* name = nullptr;  // package of sections before any "package" line
    bool single = false;
    int package = -1;  // index into packages
    int section = -1;  // index into the current package's sections
};

// Finds the package or appends an empty one, which is how a repeated "package" line returns to the
// earlier package.
int package_index(parse_state& ps, const std::string& name)
{
    for (size_t i = 0; i < ps.packages.size(); ++i)
        if (ps.packages[i].name == name)
            return static_cast<int>(i);
    ps.packages.emplace_back();
    ps.packages.back().name = name;
    return static_cast<int>(ps.packages.size() - 1);
}

// The limits count the keyword itself: 2 to 3 for "config" means a type and an optional name.
bool check_arity(scanner& sc, const statement& st, size_t least, size_t most,
                 const std::string& missing)
{
    if (st.words.size() < least)
        return scan_error(sc, st.line, missing);
    if (st.words.size() > most)
        return scan_error(sc, st.line, "too many arguments to '" + st.words[0] + "'");
    return true;
}

bool parse_package_line(scanner& sc, parse_state& ps, const statement& st)
{
    if (!check_arity(sc, st, 2, 2, "'package' needs a package name"))
        return false;
    const std::string& name = st.words[1];
    if (!uci_valid_package_name(name))
        return scan_error(sc, st.line, "invalid package name '" + shown(name) + "'");
    // Closes the current section even when the line is otherwise ignored, so an option needs a new
    // "config" line after it.
    ps.section = -1;
    if (!ps.single) {
        ps.package = package_index(ps, name);
    } else if (ps.packages.empty()) {
        ps.package = package_index(ps, name);
    } else if (!ps.name && ps.packages[0].name != name) {
        return scan_error(
            sc, st.line,
            "package '" + shown(name) + "' in the text of package '" + ps.packages[0].name + "'");
    }
    // With a name given, a single-package text's own "package" line is ignored (libuci).
    return true;
}

bool parse_config_line(scanner& sc, parse_state& ps, const statement& st)
{
    if (!check_arity(sc, st, 2, 3, "'config' needs a section type"))
        return false;
    const std::string& type = st.words[1];
    if (!uci_valid_type(type))
        return scan_error(sc, st.line, "invalid section type '" + shown(type) + "'");
    bool named = st.words.size() == 3;
    if (named && !uci_valid_name(st.words[2]))
        return scan_error(sc, st.line, "invalid section name '" + shown(st.words[2]) + "'");
    // With single and a name, the package was set up before the first statement, so this covers
    // the other modes. The package is created only when a section needs it.
    if (ps.package < 0) {
        if (!ps.name)
            return scan_error(sc, st.line, "'config' before any 'package' line");
        ps.package = package_index(ps, ps.name);
    }
    uci_package& p = ps.packages[ps.package];
    if (named) {
        // A second section of the same name continues the first one.
        for (size_t i = 0; i < p.sections.size(); ++i) {
            // Anonymous sections still have an empty name here and st.words[2] is not empty, so
            // they cannot match. The later type wins: config a 'x' followed by config b 'x' leaves
            // one section x of type b.
            if (p.sections[i].name == st.words[2]) {
                p.sections[i].type = type;
                ps.section = static_cast<int>(i);
                return true;
            }
        }
    }
    uci_section& s = p.sections.emplace_back();
    s.type = type;
    s.anonymous = !named;
    if (named)
        s.name = st.words[2];  // anonymous ones are named once the text is read
    ps.section = static_cast<int>(p.sections.size() - 1);
    return true;
}

bool parse_option_line(scanner& sc, parse_state& ps, const statement& st)
{
    const std::string& keyword = st.words[0];
    if (!check_arity(sc, st, 2, 3, "'" + keyword + "' needs an option name"))
        return false;
    const std::string& name = st.words[1];
    if (!uci_valid_name(name))
        return scan_error(sc, st.line, "invalid option name '" + shown(name) + "'");
    if (ps.section < 0)
        return scan_error(sc, st.line, "'" + keyword + "' outside of a section");
    uci_change change;
    change.kind = keyword == "list" ? UCI_CHANGE_ADD_LIST : UCI_CHANGE_SET_OPTION;
    change.option = name;
    if (st.words.size() == 3)
        change.value = st.words[2];  // a missing value reads as empty, as in libuci
    // Goes through the function that applies option changes, so repeated names in a file follow
    // the same rules as edits.
    uci_apply_option_change(ps.packages[ps.package].sections[ps.section], change);
    return true;
}

// Keywords are compared after unquoting, so a quoted 'config' works as well.
bool parse_statement(scanner& sc, parse_state& ps, const statement& st)
{
    const std::string& keyword = st.words[0];
    if (keyword == "package")
        return parse_package_line(sc, ps, st);
    if (keyword == "config")
        return parse_config_line(sc, ps, st);
    if (keyword == "option" || keyword == "list")
        return parse_option_line(sc, ps, st);
    return scan_error(sc, st.line, "unknown keyword '" + shown(keyword) + "'");
}

std::string quote(const std::string& value)
{
    // Single quotes have no escapes inside, so a quote has to be written outside them: it's
    // becomes 'it'\''s', which read_word joins back into one word.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";  // close, an escaped quote, reopen
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

bool uci_valid_package_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!is_word_char(c) && c != '-')
            return false;
    return true;
}

bool uci_valid_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!is_word_char(c))
            return false;
    return true;
}

bool uci_valid_type(const std::string& type)
{
    if (type.empty())
        return false;
    // Bytes above 127 are refused whether char is signed (negative, below 33) or unsigned (above
    // 126).
    for (char c : type)
        if (c < 33 || c > 126)
            return false;
    return true;
}

std::string uci_anonymous_name(const uci_package& p, const uci_section& s, size_t ordinal)
{
    // Each byte does hash = hash * 33 + c, wrapping at 32 bits. For type "a" without options that
    // is 5381 * 33 + 97 = 177670, whose low 16 bits are b606, so as first section it is named
    // cfg01b606.
    uint32_t hash = 5381;
    auto mix = [&hash](const std::string& text) {
        for (unsigned char c : text)
            hash = hash * 33 + c;
    };
    mix(s.type);
    for (const uci_option& o : s.options) {
        mix(o.name);
        // For a list only the name is mixed in, so changing its values does not alter the hash.
        if (o.type == UCI_TYPE_STRING)
            mix(o.value);
    }
    // On a clash the hash part is raised by one until the name is free, wrapping within its 16
    // bits.
    for (uint32_t step = 0;; ++step) {
        char name[32];
        snprintf(name, sizeof name, "cfg%02zx%04x", ordinal,
                 static_cast<unsigned>((hash + step) & 0xffff));
        bool taken = false;
        for (const uci_section& other : p.sections)
            taken = taken || other.name == name;
        if (!taken)
            return name;
    }
}

bool uci_parse_text(const std::string& text, const std::string& label, const char* name,
                    bool single, std::vector<uci_package>& out, std::string& error)
{
    scanner sc{text, label, 0, 1, {}};
    // Checked before parsing, so a NUL is reported in preference to any syntax error.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        int line = 1;
        for (size_t i = 0; i < nul; ++i)
            line += text[i] == '\n';
        scan_error(sc, line, "NUL byte in the text");
        error = sc.error;
        return false;
    }
    parse_state ps;
    ps.name = name;
    ps.single = single;
    // Creates the package up front, so sections have a home and a "package" line in the text
    // cannot rename it.
    if (single && name)
        ps.package = package_index(ps, name);
    statement st;
    int got;
    while ((got = read_statement(sc, st)) == 1)
        if (!parse_statement(sc, ps, st)) {
            got = -1;
            break;
        }
    // Reached only when neither a name nor a "package" line was given; any "config" line would
    // already have failed.
    if (got == 0 && single && ps.packages.empty())
        scan_error(sc, sc.line, "no package name: none given and no 'package' line"), got = -1;
    if (got < 0) {
        error = sc.error;
        return false;
    }
    if (name && ps.packages.empty())
        package_index(ps, name);  // an empty text is an empty package
    // Done last because the hash needs the complete options, and the clash check needs all given
    // names. The ordinal starts at 1 and counts named sections too.
    for (uci_package& p : ps.packages)
        for (size_t i = 0; i < p.sections.size(); ++i)
            if (p.sections[i].anonymous)
                p.sections[i].name = uci_anonymous_name(p, p.sections[i], i + 1);
    // The only write to out, which keeps it untouched on every failure above.
    out = std::move(ps.packages);
    return true;
}

std::string uci_export_text(const uci_package* p)
{
    std::string out;
    if (!p)
        return out;
    // No "package" line is written, so whoever reads the text back has to supply the name, as a
    // commit does.
    for (const uci_section& s : p->sections) {
        // Types are written bare like libuci does, unless a character would not read back.
        bool bare = s.type.find_first_of("'\"\\#") == std::string::npos;
        out += "\nconfig ";
        out += bare ? s.type : quote(s.type);
        // The generated name of an anonymous section is left out; writing it would turn the
        // section into a named one on the next read.
        if (!s.anonymous) {
            out += ' ';
            out += quote(s.name);
        }
        out += "\n";
        for (const uci_option& o : s.options) {
            if (o.type == UCI_TYPE_STRING) {
                out += "\toption " + o.name + " " + quote(o.value) + "\n";
            } else {
                for (const std::string& v : o.values)
                    out += "\tlist " + o.name + " " + quote(v) + "\n";
            }
        }
    }
    out += "\n";
    return out;
}
