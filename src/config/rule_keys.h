// The classification keys of the configuration file. A filter in front of the
// configuration decoder's event handler: it takes the values of its own keys
// (checking each as it arrives) and passes every other event on unchanged.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "classify/line_rules.h"

namespace quellan {

class RuleKeysSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  using Base = nlohmann::json_sax<nlohmann::json>;
  // `fold` maps a member name to the form keys are matched in.
  RuleKeysSax(Base& inner, LineRuleKeys& keys, std::function<std::string(std::string_view)> fold)
      : inner(inner), keys(keys), fold(std::move(fold)) {}

  // The reason the decode stopped at one of these keys; empty otherwise.
  std::string error;

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t& s) override;
  bool string(string_t& v) override;
  bool binary(binary_t& v) override;
  bool start_object(std::size_t n) override;
  bool end_object() override;
  bool start_array(std::size_t n) override;
  bool end_array() override;
  bool key(string_t& k) override;
  bool parse_error(std::size_t pos, const std::string& tok,
                   const nlohmann::detail::exception& ex) override;

 private:
  enum class Key { kNone, kJSONLines, kErrorKeywords, kErrorKeywordsAdd, kLevelAliases, kRule };

  // A value of another type than the key takes, at the key's own level or inside its list.
  bool typeError(const char* got);
  bool scalar(const char* type);

  Base& inner;
  LineRuleKeys& keys;
  std::function<std::string(std::string_view)> fold;
  int depth = 0;                                             // of the whole document
  Key active = Key::kNone;                                   // the key whose value is being read
  std::string keyName;                                       // as written in the file
  std::vector<std::string> words;                            // a list being read
  std::vector<std::pair<std::string, std::string>> aliases;  // an object being read
  std::string aliasWord;  // the member name whose level comes next
};

}  // namespace quellan
