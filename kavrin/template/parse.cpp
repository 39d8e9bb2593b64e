/*
 * Parses template text into a Tree of segments, each either literal text or an action holding a
 * Pipeline of Commands of Operands. Parser::Run scans for "{{", applies the trim markers, and
 * calls parsePipeline, which reads operands through parseOperand until "}}" or, for parenthesised
 * pipelines, ")". Only field paths, parentheses, quoted strings, decimal integers, true/false and
 * the functions index and dev are accepted; everything else is refused with its line number. p_ is
 * the cursor shared by every method, and closeTrims_ carries a "-}}" close back to Run.
 */
#include "kavrin/template/parse.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kavrin::tmpl {

namespace {

// Narrower than the user-file isSpace: vertical tab and form feed are not white space here.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdent(char c) { return isAlpha(c) || isDigit(c); }

// Any of these words is refused as unsupported, nil included.
const char* const kKeywords[] = {"if", "else", "end", "range", "with", "define", "template", "block",
                                 "break", "continue", "nil"};

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  common::Result<std::vector<Segment>> Run() {
    std::vector<Segment> segments;
    size_t pos = 0;
    bool trimNext = false;
    // Using "<=" lets an empty source, or one ending right after "}}", go through the loop once;
    // the loop always leaves through the break.
    while (pos <= src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string text(src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
      // The previous action ended in "-}}", so this text loses its leading white space.
      if (trimNext) {
        size_t k = 0;
        while (k < text.size() && isSpace(text[k])) ++k;
        text.erase(0, k);
      }
      // With no further "{{", the rest is literal, so a stray "}}" outside an action stays plain
      // text.
      if (open == std::string_view::npos) {
        if (!text.empty()) segments.push_back(Segment{std::move(text), nullptr});
        break;
      }
      p_ = open + 2;
      // "{{- " trims the white space before the action.
      if (p_ + 1 < src_.size() && src_[p_] == '-' && isSpace(src_[p_ + 1])) {
        while (!text.empty() && isSpace(text.back())) text.pop_back();
        // Only the "-" is consumed; skipSpace later takes the white space. Because a space is
        // required, "{{-3}}" parses as the number -3.
        ++p_;
      }
      // Text emptied by trimming is not stored as a segment.
      if (!text.empty()) segments.push_back(Segment{std::move(text), nullptr});
      auto pipe = parsePipeline(false);
      if (!pipe) return pipe.error();
      segments.push_back(Segment{{}, std::make_shared<Pipeline>(std::move(*pipe))});
      // closeTrims_ was set by atClose while the pipeline was read.
      trimNext = closeTrims_;
      pos = p_;
    }
    return segments;
  }

 private:
  common::Error fail(size_t at, const std::string& what) const {
    // Counts newlines before the offset, which is clamped to the source length; errors carry only
    // the line, not the column.
    auto line = 1 + std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(std::min(at, src_.size())), '\n');
    return common::Error::New(fmt::format("template: tmpl:{}: {}", line, what));
  }

  // Skips white space; true when there was some.
  bool skipSpace() {
    size_t start = p_;
    while (p_ < src_.size() && isSpace(src_[p_])) ++p_;
    return p_ > start;
  }

  // At "}}", or at "-}}" after white space: consumes it.
  bool atClose(bool hadSpace) {
    if (src_.compare(p_, 2, "}}") == 0) {
      p_ += 2;
      closeTrims_ = false;
      return true;
    }
    // "-}}" counts as a trimming close only after white space, mirroring the rule for "{{- ".
    if (hadSpace && src_.compare(p_, 3, "-}}") == 0) {
      p_ += 3;
      closeTrims_ = true;
      return true;
    }
    return false;
  }

  common::Result<Pipeline> parsePipeline(bool inParen) {
    Pipeline pipe;
    Command cmd;
    cmd.pos = p_;
    for (;;) {
      bool sp = skipSpace();
      // Running out of input inside an action or parenthesis is the only way to hit the end here.
      if (p_ >= src_.size()) return fail(p_, inParen ? "unclosed left paren" : "unclosed action");
      bool end = false;
      if (inParen && src_[p_] == ')') {
        ++p_;
        end = true;
      } else if (!inParen && atClose(sp)) {
        end = true;
      } else if (!inParen && src_[p_] == ')') {
        return fail(p_, "unexpected right paren");
      } else if (inParen && src_.compare(p_, 2, "}}") == 0) {
        return fail(p_, "unclosed left paren");
      }
      if (end || src_[p_] == '|') {
        if (cmd.args.empty()) return fail(p_, "missing value for command");
        // Strips the terminator from the command text: 1 character for ")", 2 for "}}" and 3 for
        // "-}}". trimmed then drops surrounding spaces, so "{{ .Id }}" gives ".Id".
        size_t stop = end ? p_ - (inParen ? 1 : (closeTrims_ ? 3 : 2)) : p_;
        cmd.text = trimmed(src_.substr(cmd.pos, stop - cmd.pos));
        // Later stages must accept a piped value: a function, a parenthesis or a field path. So
        // "3" or a bare "." in stage 2 is refused.
        if (!pipe.cmds.empty()) {
          auto k = cmd.args[0].kind;
          if (k != Operand::Kind::Func && k != Operand::Kind::Paren &&
              !(k == Operand::Kind::Dot && !cmd.args[0].fields.empty())) {
            return fail(cmd.pos, fmt::format("non executable command in pipeline stage {}", pipe.cmds.size() + 1));
          }
        }
        pipe.cmds.push_back(std::move(cmd));
        if (end) return pipe;
        ++p_;  // the "|"
        cmd = Command{};
        cmd.pos = p_;
        continue;
      }
      auto op = parseOperand();
      if (!op) return op.error();
      cmd.args.push_back(std::move(*op));
    }
  }

  static std::string trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
  }

  // A field path ".A.B" at p_.
  common::Error parseFields(std::vector<std::string>& out) {
    // Each path element must start with a letter or "_": ".A.B" gives {"A", "B"}.
    while (p_ + 1 < src_.size() && src_[p_] == '.' && isAlpha(src_[p_ + 1])) {
      size_t start = ++p_;
      while (p_ < src_.size() && isIdent(src_[p_])) ++p_;
      out.emplace_back(src_.substr(start, p_ - start));
    }
    // A dot left over, as in ".A." or ".A.1", is refused.
    if (p_ < src_.size() && src_[p_] == '.') return fail(p_, "bad character after field path");
    return {};
  }

  common::Result<Operand> parseOperand() {
    Operand op;
    op.pos = p_;
    // parsePipeline has already checked p_ < size, so this read is in range.
    char c = src_[p_];
    if (c == '.') {
      op.kind = Operand::Kind::Dot;
      if (p_ + 1 < src_.size() && isAlpha(src_[p_ + 1])) {
        if (auto e = parseFields(op.fields)) return e;
      } else {
        // A bare "." means dot itself, with no fields; a following "." is then caught by the check
        // after the switch.
        ++p_;
      }
    } else if (c == '(') {
      ++p_;
      auto inner = parsePipeline(true);
      if (!inner) return inner.error();
      op.kind = Operand::Kind::Paren;
      op.paren = std::make_shared<Pipeline>(std::move(*inner));
      // Fields after the closing parenthesis apply to its result, as in "(index .Devices
      // 0).DeviceName".
      if (auto e = parseFields(op.fields)) return e;
    } else if (c == '"' || c == '`') {
      auto s = parseString();
      if (!s) return s.error();
      op.kind = Operand::Kind::String;
      op.s = std::move(*s);
    } else if (isDigit(c) || ((c == '-' || c == '+') && p_ + 1 < src_.size() && isDigit(src_[p_ + 1]))) {
      size_t start = p_;
      ++p_;
      while (p_ < src_.size() && (isIdent(src_[p_]) || src_[p_] == '.')) ++p_;
      std::string_view num = src_.substr(start, p_ - start);
      // from_chars rejects a leading "+", so it is skipped; "-" is handled by the signed parse.
      const char* b = num.data() + (num[0] == '+' ? 1 : 0);
      auto r = std::from_chars(b, num.data() + num.size(), op.i);
      // Trailing characters fail the check, and values too large for op.i fail through ec.
      if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
        return fail(start, fmt::format("number {} is not supported in node templates (only decimal integers)", num));
      }
      op.kind = Operand::Kind::Int;
    } else if (isAlpha(c)) {
      size_t start = p_;
      while (p_ < src_.size() && isIdent(src_[p_])) ++p_;
      std::string word(src_.substr(start, p_ - start));
      for (const char* kw : kKeywords) {
        if (word == kw) return fail(start, fmt::format("\"{}\" is not supported in node templates", word));
      }
      if (word == "true" || word == "false") {
        op.kind = Operand::Kind::Bool;
        op.b = word == "true";
      } else if (word == "index" || word == "dev") {
        op.kind = Operand::Kind::Func;
        op.name = word;
      } else {
        return fail(start, fmt::format("function \"{}\" not defined", word));
      }
      // A field access on a word, such as "dev.x", is refused.
      if (p_ < src_.size() && src_[p_] == '.') return fail(p_, "unexpected . after term");
    } else if (c == '$') {
      return fail(p_, "variables are not supported in node templates");
    } else if (c == '/' && p_ + 1 < src_.size() && src_[p_ + 1] == '*') {
      return fail(p_, "comments are not supported in node templates");
    } else {
      return fail(p_, fmt::format("unexpected \"{}\" in command", c));
    }
    // An operand must be followed by space, ")", "|", "}}" or the end, so `"a"x` or "1(" is
    // refused.
    if (p_ < src_.size() && !isSpace(src_[p_]) && src_[p_] != ')' && src_[p_] != '|' &&
        src_.compare(p_, 2, "}}") != 0) {
      return fail(p_, fmt::format("unexpected \"{}\" in operand", src_[p_]));
    }
    // The operand's source text is what execution errors show inside "<...>".
    op.text = std::string(src_.substr(op.pos, p_ - op.pos));
    return op;
  }

  // Raw backtick strings keep everything, newlines and backslashes included. Double-quoted strings
  // end at a newline and count as unterminated.
  common::Result<std::string> parseString() {
    char quote = src_[p_++];
    std::string out;
    while (p_ < src_.size()) {
      char c = src_[p_++];
      if (c == quote) return out;
      if (quote == '`') {
        out.push_back(c);
        continue;
      }
      if (c == '\n') break;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= src_.size()) break;
      char e = src_[p_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case 'x': {
          unsigned v = 0;
          // Needs exactly two hex digits, giving a byte from 0 to 255; "\x4" or "\xg0" is refused.
          if (p_ + 2 > src_.size() || std::from_chars(src_.data() + p_, src_.data() + p_ + 2, v, 16).ptr !=
                                          src_.data() + p_ + 2) {
            return fail(p_, "bad \\x escape in quoted string");
          }
          out.push_back(static_cast<char>(v));
          p_ += 2;
          break;
        }
        default: return fail(p_, fmt::format("unsupported escape \\{} in quoted string", e));
      }
    }
    return fail(p_, quote == '`' ? "unterminated raw quoted string" : "unterminated quoted string");
  }

  std::string_view src_;
  size_t p_ = 0;
  bool closeTrims_ = false;
};

}  // namespace

bool Tree::HasActions() const {
  // TextTemplate uses this to skip building the node record when a template is plain text.
  return std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.pipe != nullptr; });
}

common::Result<Tree> Parse(std::string_view text) {
  Tree tree;
  tree.src = std::string(text);
  // The Parser's view points into tree.src, which the tree owns. Positions are stored as offsets,
  // so execution can later map them back to line and column in the same text.
  auto segments = Parser(tree.src).Run();
  if (!segments) return segments.error();
  tree.segments = std::move(*segments);
  return tree;
}

}  // namespace kavrin::tmpl
