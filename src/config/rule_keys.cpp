// The classification keys: "json_lines" (true or false), "error_keywords" and
// "error_keywords_add" (lists of keywords), "level_aliases" (an object of level
// words and levels), "http_status_rule" ("any" or "strict"). A null leaves a
// boolean or text unchanged and sets a list or object back to its default.
#include "config/rule_keys.h"

namespace quellan {

bool RuleKeysSax::typeError(const char* got) {
  error = std::string("cannot decode ") + got + " into field \"" + keyName + "\"";
  return false;
}

// A scalar of `type` where one of our keys wants something else.
bool RuleKeysSax::scalar(const char* type) { return typeError(type); }

bool RuleKeysSax::null() {
  if (active == Key::kNone) return inner.null();
  if (depth > 1) return typeError("null");
  switch (active) {
    case Key::kErrorKeywords: keys.ErrorKeywords.reset(); break;
    case Key::kErrorKeywordsAdd: keys.ErrorKeywordsAdd.clear(); break;
    case Key::kLevelAliases: keys.LevelAliases.clear(); break;
    default: break;
  }
  active = Key::kNone;
  return true;
}

bool RuleKeysSax::boolean(bool v) {
  if (active == Key::kNone) return inner.boolean(v);
  if (depth > 1 || active != Key::kJSONLines) return scalar("bool");
  keys.JSONLines = v;
  active = Key::kNone;
  return true;
}

bool RuleKeysSax::number_integer(number_integer_t v) {
  if (active == Key::kNone) return inner.number_integer(v);
  return scalar("number");
}

bool RuleKeysSax::number_unsigned(number_unsigned_t v) {
  if (active == Key::kNone) return inner.number_unsigned(v);
  return scalar("number");
}

bool RuleKeysSax::number_float(number_float_t v, const string_t& s) {
  if (active == Key::kNone) return inner.number_float(v, s);
  return scalar("number");
}

bool RuleKeysSax::binary(binary_t& v) {
  if (active == Key::kNone) return inner.binary(v);
  return scalar("binary");
}

bool RuleKeysSax::string(string_t& v) {
  if (active == Key::kNone) return inner.string(v);
  if (depth == 1) {
    if (active != Key::kRule) return scalar("string");
    if (Status st = CheckHTTPStatusRule(keyName, v); !st.ok()) {
      error = st.message();
      return false;
    }
    keys.HTTPStatusRule = v;
    active = Key::kNone;
    return true;
  }
  if (active == Key::kLevelAliases) {
    if (Status st = CheckLevelAlias(keyName, aliasWord, v); !st.ok()) {
      error = st.message();
      return false;
    }
    SetLevelAlias(aliases, aliasWord, v);
    return true;
  }
  if (Status st = CheckErrorKeyword(keyName, v); !st.ok()) {
    error = st.message();
    return false;
  }
  words.push_back(v);
  return true;
}

bool RuleKeysSax::start_object(std::size_t n) {
  if (active == Key::kNone) {
    ++depth;
    return inner.start_object(n);
  }
  if (depth > 1 || active != Key::kLevelAliases) return typeError("object");
  aliases.clear();
  ++depth;
  return true;
}

bool RuleKeysSax::end_object() {
  --depth;
  if (active == Key::kNone) return inner.end_object();
  // Only the aliases object is ever open here.
  keys.LevelAliases = std::move(aliases);
  aliases.clear();
  active = Key::kNone;
  return true;
}

bool RuleKeysSax::start_array(std::size_t n) {
  if (active == Key::kNone) {
    ++depth;
    return inner.start_array(n);
  }
  if (depth > 1 || (active != Key::kErrorKeywords && active != Key::kErrorKeywordsAdd)) {
    return typeError("array");
  }
  words.clear();
  ++depth;
  return true;
}

bool RuleKeysSax::end_array() {
  --depth;
  if (active == Key::kNone) return inner.end_array();
  if (active == Key::kErrorKeywords) {
    keys.ErrorKeywords = std::move(words);
  } else {
    keys.ErrorKeywordsAdd = std::move(words);
  }
  words.clear();
  active = Key::kNone;
  return true;
}

bool RuleKeysSax::key(string_t& k) {
  if (active == Key::kLevelAliases && depth == 2) {
    aliasWord = k;
    return true;
  }
  if (depth == 1) {
    std::string f = fold(k);
    active = f == "json_lines"           ? Key::kJSONLines
             : f == "error_keywords"     ? Key::kErrorKeywords
             : f == "error_keywords_add" ? Key::kErrorKeywordsAdd
             : f == "level_aliases"      ? Key::kLevelAliases
             : f == "http_status_rule"   ? Key::kRule
                                         : Key::kNone;
    if (active != Key::kNone) keyName = k;
  }
  // The decoder behind sees every member name at the top, so that it knows
  // the value that follows is none of its own.
  return inner.key(k);
}

bool RuleKeysSax::parse_error(std::size_t pos, const std::string& tok,
                              const nlohmann::detail::exception& ex) {
  return inner.parse_error(pos, tok, ex);
}

}  // namespace quellan
