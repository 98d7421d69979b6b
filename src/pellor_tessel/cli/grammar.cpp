/*
 * Turns a command line into ParsedArguments by walking a tree of CommandSpec tables, and lays out
 * the usage and help texts. parse_command_line starts a Parser at the root; on a subcommand name
 * it hands the remaining arguments to a new Parser for the child, and both write into one shared
 * ParsedArguments. Option values are checked as they are read, while missing or surplus arguments
 * are judged once the arguments run out. Nothing is printed here: usage errors, help and version
 * text leave as exceptions. The validators throw std::invalid_argument, which the Parser turns
 * into a usage error.
 */
#include "pellor_tessel/cli/grammar.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "pellor_tessel/core/version.hpp"

namespace pellor_tessel::cli {
namespace {

constexpr std::size_t HELP_COLUMN = 24;
constexpr std::size_t TEXT_WIDTH = 100;

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// Empty text is refused, and callers lean on that: a lone sign, or a dot with no digits after it,
// fails without a test of its own.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-5" and "-.5" are values, not options (as in the Python-style grammar).
bool looks_like_negative_number(const std::string& s) {
  // "-5." and "-1e5" do not pass as numbers here, so as option values they must be joined to the
  // name, as in --opt=-1e5.
  if (s.size() < 2 || s[0] != '-') return false;
  const std::string_view rest = std::string_view(s).substr(1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return all_digits(rest);
  return all_digits(rest.substr(dot + 1)) && (dot == 0 || all_digits(rest.substr(0, dot)));
}

// A lone "-" is not an option, so it can stand as a positional or as an option's value.
bool is_option_like(const std::string& s) {
  return s.size() > 1 && s[0] == '-' && !looks_like_negative_number(s);
}

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

std::string joined(const std::vector<std::string>& items, const std::string& separator,
                   bool quote = false) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? separator : "") + (quote ? quoted(items[i]) : items[i]);
  return out;
}

// Matches on the canonical name, so one_required has to list the first name of an option, not an
// alias.
bool in_group(const CommandSpec& c, const OptionSpec& o) {
  return std::find(c.one_required.begin(), c.one_required.end(), o.names[0]) !=
         c.one_required.end();
}

// A repeatable option is shown as given once per value, "[--exclude PATTERN]...": written as
// "[--exclude PATTERN ...]" it read as if one option took several values.
std::string option_usage(const OptionSpec& o) {
  if (o.kind == OptionKind::Help) return "[-h]";
  std::string text = o.names[0];
  if (o.kind == OptionKind::Value) text += " " + o.metavar;
  text = o.required ? text : "[" + text + "]";
  return o.repeatable ? text + "..." : text;
}

std::vector<std::string> subcommand_names(const CommandSpec& c) {
  std::vector<std::string> names;
  for (const auto& s : c.subcommands) names.push_back(s.name);
  return names;
}

std::string option_display(const OptionSpec& o) {
  if (o.kind == OptionKind::Help) return "-h/--help";
  return joined(o.names, "/");
}

// Two-column help line: the head, and the text from HELP_COLUMN on (or on the next line).
std::string help_line(const std::string& head, const std::string& text) {
  std::string line = "  " + head;
  if (text.empty()) return line + "\n";
  // At least two blanks separate the columns: a head of 20 characters makes a 22-column line and
  // still fits, while one of 21 pushes the text to the next line.
  if (line.size() + 2 <= HELP_COLUMN)
    return line + std::string(HELP_COLUMN - line.size(), ' ') + text + "\n";
  return line + "\n" + std::string(HELP_COLUMN, ' ') + text + "\n";
}

// Joins parts with blanks into lines of at most TEXT_WIDTH columns; continuation lines start
// with `indent` blanks. A part is never split.
std::string wrapped(const std::vector<std::string>& parts, std::size_t indent) {
  std::string out, line;
  for (const auto& part : parts) {
    // The 1 is the joining blank, so a line may fill exactly TEXT_WIDTH columns. A part longer
    // than that gets a line to itself and overruns.
    if (!line.empty() && line.size() + 1 + part.size() > TEXT_WIDTH) {
      out += line + "\n";
      line = std::string(indent, ' ') + part;
    } else {
      line += (line.empty() ? "" : " ") + part;
    }
  }
  // With no parts at all this still yields a line feed, which is how wrapped_text keeps empty
  // lines between paragraphs.
  return out + line + "\n";
}

// Text wrapped at blanks, paragraph by paragraph (line feeds in the text are kept).
std::string wrapped_text(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  // Equality is let in so that text ending in a line feed yields a last empty paragraph; after the
  // last paragraph start is one past the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words;
    for (std::size_t w = start; w < end;) {
      std::size_t blank = text.find(' ', w);
      if (blank == std::string::npos || blank > end) blank = end;
      // A run of blanks gives empty stretches, which are dropped, so words end up one blank apart.
      if (blank > w) words.push_back(text.substr(w, blank - w));
      w = blank + 1;
    }
    out += wrapped(words, 0);
    start = end + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Usage and help texts

std::string usage_text(const CommandSpec& c, const std::string& prog) {
  // The head is one unsplittable part, and the indent of its size plus one lines up continuation
  // lines under the first option.
  const std::string head = "usage: " + prog;
  std::vector<std::string> parts{head};
  for (const auto& o : c.options) {
    // Members of the one_required group are held back here and drawn together below, as in "(--a X
    // | --b Y)", to show that one of them must be chosen.
    if (o.hidden || in_group(c, o)) continue;
    parts.push_back(option_usage(o));
  }
  if (!c.one_required.empty()) {
    std::vector<std::string> group;
    for (const auto& o : c.options)
      if (in_group(c, o)) group.push_back(o.names[0] + " " + o.metavar);
    parts.push_back("(" + joined(group, " | ") + ")");
  }
  for (const auto& p : c.positionals) parts.push_back(p.many ? "[" + p.name + " ...]" : p.name);
  if (!c.subcommands.empty()) parts.push_back("{" + joined(subcommand_names(c), ",") + "} ...");
  return wrapped(parts, head.size() + 1);
}

std::string help_text(const CommandSpec& c, const std::string& prog) {
  std::string h = usage_text(c, prog);
  const std::string& about = c.description.empty() ? c.help : c.description;
  if (!about.empty()) h += "\n" + wrapped_text(about);
  if (!c.positionals.empty() || !c.subcommands.empty()) {
    h += "\npositional arguments:\n";
    for (const auto& p : c.positionals) h += help_line(p.name, p.help);
    if (!c.subcommands.empty()) {
      h += help_line("{" + joined(subcommand_names(c), ",") + "}", "");
      for (const auto& s : c.subcommands) h += help_line("  " + s.name, s.help);
    }
  }
  h += "\noptions:\n";
  for (const auto& o : c.options) {
    if (o.hidden) continue;
    std::string head;
    if (o.kind == OptionKind::Help) {
      head = "-h, --help";
    } else {
      for (std::size_t i = 0; i < o.names.size(); ++i) {
        if (i) head += ", ";
        head += o.names[i];
        if (o.kind == OptionKind::Value) head += " " + o.metavar;
      }
    }
    h += help_line(head, o.help);
  }
  if (!c.epilog.empty()) h += "\n" + wrapped_text(c.epilog);
  return h;
}

// ---------------------------------------------------------------------------------------------
// Parsing

std::optional<std::string> ParsedArguments::value(const std::string& option) const {
  // For a flag that was given this returns an empty string, not nullopt, because take_option
  // stores one as its mark.
  const auto it = values_.find(option);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedArguments::values(const std::string& option) const {
  const auto it = values_.find(option);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> ParsedArguments::positional(const std::string& name) const {
  const auto it = positionals_.find(name);
  return it == positionals_.end() ? std::vector<std::string>{} : it->second;
}

// The result runs parallel to positional(name): entry i here belongs to value i there.
std::vector<std::string> ParsedArguments::options_before(const std::string& name) const {
  const auto it = after_value_.find(name);
  return it == after_value_.end() ? std::vector<std::string>{} : it->second;
}

// Uses the usage text and program name that a completed parse left behind, so the error names the
// chosen leaf command.
UsageError ParsedArguments::usage_error(const std::string& message) const {
  return UsageError{usage_, prog_, message};
}

// Parses one command's part of the arguments and descends into the chosen subcommand.
class Parser {
 public:
  // The class has to stay outside the unnamed namespace above, since ParsedArguments befriends a
  // Parser of the enclosing namespace and its private fields are written here. The command and the
  // result are held by reference and must outlive the Parser.
  Parser(const CommandSpec& spec, std::string prog, ParsedArguments& out)
      : spec_(spec), prog_(std::move(prog)), out_(out) {}

  // Reads args from index on for this command. Options are recognised until "--"; from then on
  // even "-h" or a second "--" is an ordinary argument.
  void parse(const std::vector<std::string>& args, std::size_t index) {
    bool only_positionals = false;
    for (std::size_t i = index; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (!only_positionals && arg == "--") {
        only_positionals = true;
      } else if (!only_positionals && arg == "-h") {
        throw EarlyExit{help_text(spec_, prog_)};
      } else if (!only_positionals && is_option_like(arg)) {
        // Skips the reset at the end of the loop body, because take_option has just set or cleared
        // last_value_option_ itself.
        i = take_option(args, i);
        continue;
      } else if (!spec_.subcommands.empty()) {
        // The child reads everything that follows, which is why this command's own options must
        // come before the name. Returning here also skips finish() for this level, so it runs only
        // for the command at which the arguments end.
        enter_subcommand(arg, args, i + 1);
        return;
      } else {
        positionals_.push_back(arg);
        after_value_.push_back(last_value_option_);
      }
      // The mark lasts for one argument: in "--exclude a b c", b is recorded with "--exclude" and
      // c with an empty string.
      last_value_option_.clear();
    }
    finish();
  }

 private:
  // finish() stores the address of this command in the result, so it must refer into the caller's
  // tree and not to a copy.
  const CommandSpec& spec_;
  std::string prog_;
  ParsedArguments& out_;
  std::vector<std::string> positionals_;
  // For each positional, the option whose value came right before it ("" for none).
  std::vector<std::string> after_value_;
  std::string last_value_option_;
  // Canonical names of the one_required options read so far by this Parser; a repeated option
  // appears more than once.
  std::vector<std::string> group_seen_;

  // Throws with the usage of the command being parsed, so a mistake after a subcommand shows that
  // subcommand's usage and not the root's.
  [[noreturn]] void error(const std::string& message) const {
    throw UsageError{usage_text(spec_, prog_), prog_, message};
  }

  // Handles the option at args[i]; returns the index of the last argument it used.
  std::size_t take_option(const std::vector<std::string>& args, std::size_t i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) error("unrecognized arguments: " + arg);
    std::string name = arg;
    std::optional<std::string> joined_value;
    // Splits at the first "=", so the value may itself contain more of them: "--opt=a=b" gives
    // "a=b". "--opt=" gives an empty value, which is different from no joined value and does not
    // consume the next argument.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      joined_value = arg.substr(eq + 1);
    }
    const OptionSpec* option = find_option(name, arg);
    if (!option) error("unrecognized arguments: " + arg);
    const std::string display = option_display(*option);
    switch (option->kind) {
      case OptionKind::Help:
        throw EarlyExit{help_text(spec_, prog_)};
      case OptionKind::Version:
        if (joined_value)
          error("argument " + display + ": ignored explicit argument " + quoted(*joined_value));
        // Ends the parse at once, so arguments after this one are not looked at.
        throw EarlyExit{prog_ + " " + PROGRAM_VERSION + "\n"};
      case OptionKind::Flag:
        if (joined_value)
          error("argument " + display + ": ignored explicit argument " + quoted(*joined_value));
        // The presence of the key is what has() tests. Assigning rather than appending makes a
        // repeated flag harmless.
        out_.values_[option->names[0]] = {""};
        // A flag takes no value, so a positional after it must not be credited to an earlier
        // option: in "--exclude a --json b", b gets an empty string.
        last_value_option_.clear();
        return i;
      case OptionKind::Value:
        break;
    }
    std::string value;
    if (joined_value) {
      value = *joined_value;
    } else {
      // A following argument that looks like an option is not swallowed as a value. A negative
      // number or a lone "-" is accepted, and other text with a leading dash needs the --opt=value
      // form.
      if (i + 1 >= args.size() || is_option_like(args[i + 1]) || args[i + 1] == "--")
        error("argument " + display + ": expected one argument");
      // Moves i onto the value; the returned index makes the loop in parse() go on after it.
      value = args[++i];
    }
    accept_value(*option, display, value);
    // Set for the joined form too, so in "--exclude=a b" the b is also recorded as following
    // "--exclude".
    last_value_option_ = option->names[0];
    return i;
  }

  // Every check comes before the store, and each failure throws, so a refused value never reaches
  // the result.
  void accept_value(const OptionSpec& option, const std::string& display,
                    const std::string& value) {
    if (!option.choices.empty() &&
        std::find(option.choices.begin(), option.choices.end(), value) == option.choices.end())
      error("argument " + display + ": invalid choice: " + quoted(value) + " (choose from " +
            joined(option.choices, ", ", true) + ")");
    // Validation only tests the text. Whatever number a validator computes is dropped and the text
    // itself is stored, so the reader of the option converts it again. An empty function must not
    // be called, hence the test.
    if (option.validate) {
      try {
        option.validate(value);
      } catch (const std::invalid_argument& e) {
        error("argument " + display + ": " + e.what());
      }
    }
    if (in_group(spec_, option)) {
      // Giving the same group option twice is allowed; a second, different one is refused.
      for (const auto& other : group_seen_)
        if (other != option.names[0])
          error("argument " + option.names[0] + ": not allowed with argument " + other);
      group_seen_.push_back(option.names[0]);
    }
    // The map is shared by all command levels and keyed by canonical name alone, so an option
    // named alike in a parent and its subcommand would use the same slot.
    auto& slot = out_.values_[option.names[0]];
    // Dropping the earlier value makes the last one win, though earlier ones had to pass the
    // checks as well.
    if (!option.repeatable) slot.clear();
    slot.push_back(value);
  }

  void enter_subcommand(const std::string& name, const std::vector<std::string>& args,
                        std::size_t next) {
    // Subcommands must be typed in full; unlike long options, they are not matched by prefix.
    const auto it = std::find_if(spec_.subcommands.begin(), spec_.subcommands.end(),
                                 [&](const CommandSpec& s) { return s.name == name; });
    if (it == spec_.subcommands.end())
      error("argument " + spec_.subcommand_dest + ": invalid choice: " + quoted(name) +
            " (choose from " + joined(subcommand_names(spec_), ", ", true) + ")");
    out_.commands_.push_back(it->name);
    // The grown name, such as "pellor-tessel check", serves the child's usage text and errors, and
    // grows again at the next level.
    out_.prog_ = prog_ + " " + it->name;
    Parser(*it, out_.prog_, out_).parse(args, next);
  }

  // Checks what the whole command line must hold once every argument was read.
  void finish() {
    // A command with subcommands gets this far only when the arguments ended before one was named.
    if (!spec_.subcommands.empty())
      error("the following arguments are required: " + spec_.subcommand_dest);
    std::size_t next = 0;
    std::vector<std::string> missing;
    // Missing options and positionals are gathered first so that one error can name them together,
    // options leading.
    for (const auto& o : spec_.options)
      if (o.required && !out_.has(o.names[0])) missing.push_back(o.names[0]);
    for (const auto& p : spec_.positionals) {
      // Creates both entries even when no value follows, and fills them in step so that their
      // indexes match.
      auto& slot = out_.positionals_[p.name];
      auto& after = out_.after_value_[p.name];
      if (p.many) {
        // Takes everything that is left, so a positional that takes any number has to be declared
        // last; a single one after it would be reported missing.
        while (next < positionals_.size()) {
          after.push_back(after_value_[next]);
          slot.push_back(positionals_[next++]);
        }
      } else if (next < positionals_.size()) {
        after.push_back(after_value_[next]);
        slot.push_back(positionals_[next++]);
      } else {
        missing.push_back(p.name);
      }
    }
    // The order of the last three checks decides which error is shown when several apply: the
    // group, then missing arguments, then surplus ones.
    if (!spec_.one_required.empty() && group_seen_.empty())
      error("one of the arguments " + joined(spec_.one_required, " ") + " is required");
    if (!missing.empty()) error("the following arguments are required: " + joined(missing, ", "));
    if (next < positionals_.size())
      error("unrecognized arguments: " +
            joined(std::vector<std::string>(positionals_.begin() + static_cast<long>(next),
                                            positionals_.end()),
                   " "));
    // Set only after every check has passed. The pointer leads into the command tree, which must
    // therefore outlive the ParsedArguments.
    out_.leaf_ = &spec_;
    out_.usage_ = usage_text(spec_, prog_);
  }

  // Exact name first, then a unique prefix of the long names.
  const OptionSpec* find_option(const std::string& name, const std::string& arg) const {
    // An exact match wins before prefixes are tried; without this pass, "--json" would be
    // ambiguous or mistaken in a command that also had "--json-lines".
    for (const auto& o : spec_.options)
      for (const auto& n : o.names)
        if (n == name) return &o;
    std::vector<std::pair<const OptionSpec*, std::string>> matches;
    for (const auto& o : spec_.options)
      for (const auto& n : o.names)
        if (n.size() > name.size() && n.compare(0, name.size(), name) == 0)
          matches.emplace_back(&o, n);
    if (matches.empty()) return nullptr;
    if (matches.size() > 1) {
      std::vector<std::string> names;
      names.reserve(matches.size());
      for (const auto& m : matches) names.push_back(m.second);
      error("ambiguous option: " + arg.substr(0, arg.find('=')) + " could match " +
            joined(names, ", "));
    }
    return matches.front().first;
  }
};

// The result points into root through its leaf, so root must stay alive, unmoved, for as long as
// leaf() is used.
ParsedArguments parse_command_line(const CommandSpec& root, const std::vector<std::string>& args,
                                   const std::string& prog) {
  ParsedArguments out;
  out.prog_ = prog;
  Parser(root, prog, out).parse(args, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Validators

int64_t positive_integer(const std::string& text) {
  const std::string t = trim(text);
  const bool signed_text = !t.empty() && (t[0] == '+' || t[0] == '-');
  std::string digits = signed_text ? t.substr(1) : t;
  if (!all_digits(digits)) throw std::invalid_argument("must be an integer");
  // For "000" the search finds nothing and returns npos; the minimum caps it at the size, which
  // leaves digits empty for the next test.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (t[0] == '-' || digits.empty()) throw std::invalid_argument("must be greater than zero");
  // Values beyond int64 are kept at its maximum; every range test refuses them later.
  if (digits.size() > 18) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // misread without this.
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), nullptr, 10);
    return errno == ERANGE ? INT64_MAX : v;
  }
  return std::stoll(digits);
}

int64_t byte_size(const std::string& text) {
  static const struct {
    const char* suffix;
    int shift;
  } SUFFIXES[] = {{"kib", 10}, {"mib", 20}, {"gib", 30}, {"tib", 40},
                  {"k", 10},   {"m", 20},   {"g", 30},   {"t", 40}};
  std::string t = trim(text);
  std::string lower = t;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& s : SUFFIXES) {
    const std::string_view suffix = s.suffix;
    // Text that is nothing but a suffix is not matched; it falls through to positive_integer and
    // is refused there.
    if (lower.size() <= suffix.size() ||
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string number = t.substr(0, t.size() - suffix.size());
    // positive_integer would trim the blank away, so "64 M" has to be refused here.
    if (!number.empty() && std::isspace(static_cast<unsigned char>(number.back())))
      throw std::invalid_argument("must be an integer");
    const int64_t base = positive_integer(number);
    // Compares before shifting, since the shift itself could overflow. "64M" is 64 << 20 =
    // 67108864; for T the limit is 8388607, so "8388608T" is held at INT64_MAX.
    return base > (INT64_MAX >> s.shift) ? INT64_MAX : base << s.shift;
  }
  return positive_integer(t);
}

double any_float(const std::string& text) {
  const std::string t = trim(text);
  std::string lower = t;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool signed_text = !lower.empty() && (lower[0] == '+' || lower[0] == '-');
  const std::string body = signed_text ? lower.substr(1) : lower;
  // The named values are settled in lower case before the digit checks, which would refuse them.
  if (body == "nan") return std::nan("");
  if (body == "inf" || body == "infinity") return lower[0] == '-' ? -INFINITY : INFINITY;
  // Decimal with optional sign, fraction and exponent; no hexadecimal forms.
  const std::string_view rest = std::string_view(t).substr(signed_text ? 1 : 0);
  // With no exponent or no dot the position is npos, and substr then takes the whole rest, so
  // plain integers need no separate branch.
  const auto e = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, e);
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // One side of the dot may be empty but not both: "5." and ".5" pass, "." does not.
  bool valid = (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction)) &&
               (!whole.empty() || !fraction.empty());
  if (valid && e != std::string_view::npos) {
    std::string_view exponent = rest.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    valid = all_digits(exponent);
  }
  if (!valid) throw std::invalid_argument("must be a number");
  // The shape is already checked, so strtod reads the text to its end. A value too large, such as
  // "1e999", comes back as infinity and not as an error.
  return std::strtod(t.c_str(), nullptr);
}

double positive_float(const std::string& text) {
  const double v = any_float(text);
  // Written as a negation so that NaN, which compares false with everything, is refused too.
  // Positive infinity passes.
  if (!(v > 0)) throw std::invalid_argument("must be greater than zero");
  return v;
}

// ---------------------------------------------------------------------------------------------
// Builders

OptionSpec help_option() {
  OptionSpec o;
  // Only the long name is listed; the short one is handled by Parser::parse and written out by the
  // usage and help code.
  o.names = {"--help"};
  o.kind = OptionKind::Help;
  o.help = "show this help message and exit";
  return o;
}

OptionSpec flag_option(std::string name, std::string help) {
  OptionSpec o;
  o.names = {std::move(name)};
  o.kind = OptionKind::Flag;
  o.help = std::move(help);
  return o;
}

// The kind is left at its default, OptionKind::Value. Further traits, such as choices, repeatable
// or required, are for the caller to set on the returned record.
OptionSpec value_option(std::string name, std::string metavar, std::string help,
                        std::function<void(const std::string&)> validate) {
  OptionSpec o;
  o.names = {std::move(name)};
  o.metavar = std::move(metavar);
  o.help = std::move(help);
  o.validate = std::move(validate);
  return o;
}

}  // namespace pellor_tessel::cli
