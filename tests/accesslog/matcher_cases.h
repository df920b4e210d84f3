// Tricky lines on which the hand-written matcher and RE2 must agree. Also the
// seeds of the matcher's fuzz corpus.
#pragma once

#include <string_view>

namespace qv::test {

using namespace std::string_view_literals;

// One line given to both matchers, with the verdict and the captured host that both must give for
// it.
struct MatchCase {
  const char* name;
  // The sv suffix applies to the whole run of adjacent literals, QV_TAIL's included, so the view
  // keeps its full length across embedded NUL bytes, as in nul_bytes; a plain char pointer would
  // stop at the first one. Where a hex escape is followed by a digit, as in latin1_in_status, the
  // literal is split ("2\xa0" "0 ...") so the escape ends at \xa0 and does not swallow the 0.
  std::string_view line;
  // When false, host is the empty view.
  bool match;
  // Also built with sv, so "1.2\0.4"sv keeps all six bytes, and comparing against it checks that
  // the capture does not stop at a NUL.
  std::string_view host;  // group 1 when it matches
};

// A well-formed tail after the host, for building cases.
#define QV_TAIL " - - [10/Oct/2000:13:55:36 -0700] \"GET /a.gif HTTP/1.0\" 200 2326 \"http://r/\" \"Mozilla/4.08\""

// Read together, the cases fix the agreed grammar. The host is one or more bytes without a newline
// and is greedy: where several splits fit, it ends at the last " - " that a well-formed tail can
// follow (later_tail_wins, separator_inside_time). The identity must be a literal hyphen. The time
// is non-empty without "]". The request holds no quote but may hold newlines. Status and bytes
// refuse blank, tab, form feed and newline but take quotes, a vertical tab and high bytes. Fields
// are joined by single blanks, and text after the agent's closing quote is allowed.
inline constexpr MatchCase kMatchCases[] = {
    {"plain", "1.2.3.4" QV_TAIL "\n"sv, true, "1.2.3.4"},
    {"no_newline", "1.2.3.4" QV_TAIL ""sv, true, "1.2.3.4"},
    {"user_named", "1.2.3.4 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 1 \"-\" \"ua\"\n"sv,
     true, "1.2.3.4"},
    {"identity_not_hyphen", "1.2.3.4 ident frank [10/Oct/2000:13:55:36 -0700] \"GET /\" 200 1 \"-\" \"ua\"\n"sv,
     false, ""},
    {"common_format", "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326\n"sv, false, ""},
    {"missing_user_agent", "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] \"GET /\" 200 1 \"-\"\n"sv, false, ""},
    {"unterminated_user_agent", "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] \"GET /\" 200 1 \"-\" \"ua\n"sv,
     false, ""},
    {"hyphens_in_host", "a - b - c" QV_TAIL "\n"sv, true, "a - b - c"},
    {"many_hyphens", "a - - - - [t] \"r\" 1 2 \"3\" \"4\"\n"sv, true, "a - -"},
    {"host_with_blanks", "my host name" QV_TAIL "\n"sv, true, "my host name"},
    {"later_tail_wins",
     "h - u [t] \"r\" 1 2 \"a\" \"b\" - - [10/Oct/2000:13:55:36 -0700] \"GET\" 200 1 \"-\" \"ua\"\n"sv, true,
     "h - u [t] \"r\" 1 2 \"a\" \"b\""},
    {"tail_in_user_agent",
     "1.1.1.1 - - [T] \"G\" 200 5 \"-\" \"ua\" - u [t2] \"r\" 3 4 \"5\" \"6\"\n"sv, true,
     "1.1.1.1 - - [T] \"G\" 200 5 \"-\" \"ua\""},
    {"hyphen_in_user_agent_fails", "1.2.3.4 - - [T] \"G\" 200 5 \"-\" \"a - b [c\"\n"sv, true, "1.2.3.4"},
    {"empty_host", " - - [10/Oct/2000:13:55:36 -0700] \"GET\" 200 1 \"-\" \"ua\"\n"sv, false, ""},
    {"one_byte_host", "x - - [t] \"\" 1 2 \"\" \"\"\n"sv, true, "x"},
    {"empty_quoted_groups", "1.2.3.4 - - [t] \"\" 200 0 \"\" \"\"\n"sv, true, "1.2.3.4"},
    {"empty_time", "1.2.3.4 - - [] \"GET\" 200 1 \"-\" \"ua\"\n"sv, false, ""},
    {"brackets_in_request", "1.2.3.4 - - [t] \"GET /[x]] HTTP\" 200 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"bracket_inside_time", "1.2.3.4 - - [10/Oct]/2000 -0700] \"GET\" 200 1 \"-\" \"ua\"\n"sv, false, ""},
    {"open_bracket_in_time", "1.2.3.4 - - [[10/Oct/2000:13:55:36 -0700] \"GET\" 200 1 \"-\" \"ua\"\n"sv, true,
     "1.2.3.4"},
    {"brackets_in_user", "1.2.3.4 - u[x] [t] \"GET\" 200 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"quote_in_request", "1.2.3.4 - - [t] \"GET /\"x\" HTTP\" 200 1 \"-\" \"ua\"\n"sv, false, ""},
    {"quote_in_status", "1.2.3.4 - - [t] \"GET\" 2\"0 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"quotes_in_host", "\"a\" - - [t] \"GET\" 200 1 \"-\" \"ua\"\n"sv, true, "\"a\""},
    {"trailing_carriage_return", "1.2.3.4" QV_TAIL "\r\n"sv, true, "1.2.3.4"},
    {"extra_fields", "1.2.3.4" QV_TAIL " \"extra\" 123 x\n"sv, true, "1.2.3.4"},
    {"tab_before_status", "1.2.3.4 - - [t] \"GET\"\t200 1 \"-\" \"ua\"\n"sv, false, ""},
    {"double_blank_before_bytes", "1.2.3.4 - - [t] \"GET\" 200  1 \"-\" \"ua\"\n"sv, false, ""},
    {"vertical_tab_is_not_space", "1.2.3.4 - - [t] \"GET\" 2\v0 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"form_feed_is_space", "1.2.3.4 - - [t] \"GET\" 2\f0 1 \"-\" \"ua\"\n"sv, false, ""},
    {"latin1_user_agent", "1.2.3.4 - - [t] \"GET\" 200 1 \"-\" \"Mozilla \xe9t\xe9 \xff\xfe\"\n"sv, true,
     "1.2.3.4"},
    {"latin1_host", "\xe9t\xe9\x85\xa0" QV_TAIL "\n"sv, true, "\xe9t\xe9\x85\xa0"},
    {"latin1_in_status", "1.2.3.4 - - [t] \"GET\" 2\xa0" "0 1\x85 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"truncated_utf8_in_request", "1.2.3.4 - - [t] \"GET /\xe2\x82\" 200 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"nul_bytes", "1.2\0.4 - - [t\0] \"G\0\" 2\0 1 \"\0\" \"\0\"\n"sv, true, "1.2\0.4"sv},
    {"newline_in_host", "1.2\n.4" QV_TAIL "\n"sv, false, ""},
    {"newline_before_tail", "a\n - - [t] \"\" 1 2 \"\" \"\"\n"sv, false, ""},
    {"newline_in_request", "1.2.3.4 - - [t] \"GET\n/\" 200 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"newline_in_time", "1.2.3.4 - - [t\nu] \"GET\" 200 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"newline_in_status", "1.2.3.4 - - [t] \"GET\" 2\n0 1 \"-\" \"ua\"\n"sv, false, ""},
    {"host_with_hyphen_word", "a - b c - d [t] \"r\" 1 2 \"3\" \"4\"\n"sv, true, "a - b c"},
    {"shared_bracket", "a - b - c [t] \"r\" 1 2 \"3\" \"4\"\n"sv, true, "a - b"},
    {"separator_inside_time", "1.2.3.4 - - [a - u [t] \"r\" 1 2 \"3\" \"4\"\n"sv, true, "1.2.3.4 - - [a"},
    {"separator_inside_request", "1.2.3.4 - - [t] \"GET / - u [x] HTTP\" 200 1 \"-\" \"ua\"\n"sv, true,
     "1.2.3.4"},
    {"quoted_fields_after_agent", "1.2.3.4" QV_TAIL " \"x - y [z]\" \"1\"\n"sv, true, "1.2.3.4"},
    {"separator_in_user_agent", "1.2.3.4 - - [t] \"GET\" 200 1 \"-\" \"Mozilla - x [y] z\"\n"sv, true, "1.2.3.4"},
    {"quote_in_host", "a\"b - - [t] \"r\" 1 2 \"3\" \"4\"\n"sv, true, "a\"b"},
    {"quote_in_time", "1.2.3.4 - - [t\"x] \"GET\" 200 1 \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
    {"tab_before_referrer", "1.2.3.4 - - [t] \"GET\" 200 1\t\"-\" \"ua\"\n"sv, false, ""},
    {"three_numbers", "1.2.3.4 - - [t] \"GET\" 200 1 2 \"-\" \"ua\"\n"sv, false, ""},
    {"five_quotes", "1.2.3.4 - - [t] \"GET\" 200 1 \"-\" ua\"\n"sv, false, ""},
    {"long_user_agent", "1.2.3.4" QV_TAIL " \"" "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/90.0.4430.93 Safari/537.36 - x [y] \"\n"sv, true, "1.2.3.4"},
    {"only_newline", "\n"sv, false, ""},
    {"empty", ""sv, false, ""},
    {"just_separator", " - \n"sv, false, ""},
    {"cut_after_time", "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700]"sv, false, ""},
    {"cut_after_request", "1.2.3.4 - - [t] \"GET\" "sv, false, ""},
    {"cut_in_referrer", "1.2.3.4 - - [t] \"GET\" 1 2 \"ref"sv, false, ""},
    {"cut_before_agent", "1.2.3.4 - - [t] \"GET\" 1 2 \"ref\" "sv, false, ""},
    {"status_304_hyphen_bytes", "1.2.3.4 - - [t] \"GET\" 304 - \"-\" \"ua\"\n"sv, true, "1.2.3.4"},
};

#undef QV_TAIL

}  // namespace qv::test
