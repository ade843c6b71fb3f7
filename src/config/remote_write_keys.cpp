// "remote_write": each target's keys and their checks. The value is read whole
// (it is small and nests three levels at most) and then decoded, so that the
// messages can name the target by its url wherever in the object that stands.
#include "config/remote_write_keys.h"

#include "config/config.h"
#include "deliver/shipper.h"
#include "base/text.h"

namespace quellan {

namespace {

// Deeper than a target's labels or headers object: refused before it is built.
constexpr size_t kMaxDepth = 3;

// The wording follows "expected ..., not" in the messages; the signed, unsigned and float number
// types all share the default.
const char* typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "a number";
  }
}

// Tests ASCII bytes by hand, so the result does not depend on the locale and a non-ASCII letter is
// refused. A digit passes only after the first position: "a9" is accepted, "9a" is not. One
// leading underscore is allowed, two are not.
bool labelNameOK(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A name as it may be shown: control bytes as "?".
std::string shown(std::string_view s) {
  std::string out;
  // The loop variable must be unsigned: with a signed char the bytes of a UTF-8 sequence would be
  // negative, compare below 0x20 and turn into "?".
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

// Fills `t` in two passes over the object, first the url, then every other key, and checks labels
// and headers only once all keys are in. The first problem ends the decode and may leave `t` half
// filled; DecodeRemoteWrite then drops it.
Status decodeTarget(size_t index, const nlohmann::json& obj, RemoteWriteTarget& t,
                    const std::function<std::string(std::string_view)>& fold) {
  std::string name = "remote_write[" + std::to_string(index) + "]";
  if (!obj.is_object()) {
    return Status::Error(name + ": expected an object, not " + typeName(obj));
  }
  // The url first, so that every later message can name the target by it.
  for (const auto& [k, v] : obj.items()) {
    if (fold(k) != "url") continue;
    // A null url is an error here, unlike the other keys, where null keeps the default.
    if (!v.is_string()) return Status::Error(name + ": url: expected a string");
    t.URL = v.get<std::string>();
  }
  if (stringsEmpty(t.URL)) return Status::Error(name + ": url is required");
  if (std::string p = endpointProblem(t.URL); !p.empty()) {
    // The url itself is not shown: it is what is broken.
    return Status::Error(name + ": url must not contain a carriage return or line feed");
  }
  // Waits until the url has passed its check, because from here on the messages include it in its
  // display form. Before this point a target is known by its index alone.
  name = RemoteWriteTargetName(index, t);
  auto fail = [&](const std::string& key, const std::string& why) {
    return Status::Error(name + ": " + key + ": " + why);
  };
  for (const auto& [k, v] : obj.items()) {
    const std::string f = fold(k);
    if (f == "url") continue;
    if (v.is_null()) continue;  // null keeps the default, as elsewhere in the file
    // Points at the field when the key is one of the plain string keys, so that they share one
    // type check and one assignment.
    std::string* str = nullptr;
    if (f == "bearer_token_file") str = &t.BearerTokenFile;
    else if (f == "password_file") str = &t.PasswordFile;
    else if (f == "ca_file") str = &t.CAFile;
    else if (f == "client_cert_file") str = &t.ClientCertFile;
    else if (f == "client_key_file") str = &t.ClientKeyFile;
    else if (f == "tls_server_name") str = &t.TLSServerName;
    if (str) {
      if (!v.is_string()) return fail(k, std::string("expected a string, not ") + typeName(v));
      *str = v.get<std::string>();
      continue;
    }
    if (f == "interval_sec" || f == "queue_max_requests") {
      // True for signed and unsigned integers alike. 60.0 is a float and is refused, as is an
      // integer too large for 64 bits, which the parser delivers as a float.
      if (!v.is_number_integer()) return fail(k, std::string("expected an integer, not ") + typeName(v));
      // A number above the signed range reads as unsigned; it is out of range either way.
      const int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX ? -1 : v.get<int64_t>();
      if (f == "interval_sec") {
        // 0 cannot be written in the file: it is the field's default and stands for the batch
        // interval, which a target gets by leaving the key out or setting it to null.
        // 9223372036854775808 became -1 above and fails here too.
        if (n < 1 || n > 86400) return fail(k, "must be between 1 and 86400");
        t.IntervalSec = n;
      } else {
        if (n < 1 || n > kMaxQueueMaxRequests) {
          return fail(k, "must be between 1 and " + std::to_string(kMaxQueueMaxRequests));
        }
        t.QueueMaxRequests = n;
      }
      continue;
    }
    if (f == "labels" || f == "headers") {
      if (!v.is_object()) return fail(k, std::string("expected an object of strings, not ") + typeName(v));
      auto& into = f == "labels" ? t.Labels : t.Headers;
      // Two keys that fold to the same name replace each other rather than merge.
      into.clear();
      for (const auto& [lk, lv] : v.items()) {
        // Null is refused as well; inside these objects there is no default for it to keep.
        if (!lv.is_string()) {
          return fail(k, "value of \"" + shown(lk) + "\": expected a string, not " + typeName(lv));
        }
        into.emplace_back(lk, lv.get<std::string>());
      }
      continue;
    }
    // Stricter than the file's own keys, where an unknown name only adds a note: here it fails the
    // load.
    std::string line = "unknown key \"" + shown(k) + "\"";
    return Status::Error(name + ": " + line);
  }
  for (const auto& [ln, lv] : t.Labels) {
    if (!labelNameOK(ln)) {
      return fail("labels", "\"" + shown(ln) +
                                "\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with \"__\")");
    }
    // Prometheus treats an empty label value as an absent label. The name has passed labelNameOK
    // by now, so it is shown as it is.
    if (lv.empty()) return fail("labels", "value of \"" + ln + "\" is empty");
    // The limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
    // refused.
    if (lv.size() > kMaxRemoteWriteLabelValueBytes) {
      return fail("labels", "value of \"" + ln + "\" is longer than 256 bytes");
    }
    if (!isValidUTF8(lv)) return fail("labels", "value of \"" + ln + "\" is not valid UTF-8");
  }
  // The agent sets these on every request; a second value would make it ambiguous.
  for (const auto& [hn, hv] : t.Headers) {
    // HTTP header names ignore case, so "User-Agent" must match as well; the copy keeps the
    // configured spelling for the message.
    std::string lower = hn;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "user-agent" || lower == "x-prometheus-remote-write-version") {
      return fail("headers", "\"" + shown(hn) + "\" is set by the agent");
    }
  }
  // The rest are the endpoint's own checks, applied to the target's keys.
  Config c;
  // `c` is a scratch Config holding this target's keys over the defaults, so the file's top-level
  // delivery keys have no influence on the outcome.
  c.Endpoint = t.URL;
  c.Headers = t.Headers;
  c.BearerTokenFile = t.BearerTokenFile;
  c.PasswordFile = t.PasswordFile;
  c.ClientCertFile = t.ClientCertFile;
  c.ClientKeyFile = t.ClientKeyFile;
  c.TLSServerName = t.TLSServerName;
  if (Status st = checkDelivery(c); !st.ok()) {
    std::string msg = st.message();
    // "bearer_token_file conflicts with the password in the endpoint": here it is the url.
    if (const std::string e = "in the endpoint"; msg.ends_with(e)) {
      msg.replace(msg.size() - e.size(), e.size(), "in the url");
    }
    return Status::Error(name + ": " + msg);
  }
  return Status();
}

}  // namespace

std::string RemoteWriteTargetName(size_t index, const RemoteWriteTarget& t) {
  return "remote_write[" + std::to_string(index) + "] (" + displayEndpoint(t.URL) + ")";
}

// The result is at least 1: a target's 30 wins over a batch interval of 5, an unset target takes
// the 5, and with a batch interval of 0 it gets 1.
int64_t RemoteWriteIntervalSec(const RemoteWriteTarget& t, int64_t batchIntervalSec) {
  if (t.IntervalSec > 0) return t.IntervalSec;
  return batchIntervalSec > 0 ? batchIntervalSec : 1;  // as the batch interval is clamped
}

// `out` is cleared first and filled only after every target has decoded, so a failure leaves it
// empty, and a repeated "remote_write" replaces the earlier list instead of adding to it.
Status DecodeRemoteWrite(const nlohmann::json& value, std::vector<RemoteWriteTarget>& out,
                         const std::function<std::string(std::string_view)>& fold) {
  out.clear();
  if (value.is_null()) return Status();
  if (!value.is_array()) {
    return Status::Error(std::string("remote_write: expected an array of objects, not ") +
                         typeName(value));
  }
  std::vector<RemoteWriteTarget> targets;
  for (size_t i = 0; i < value.size(); ++i) {
    RemoteWriteTarget t;
    if (Status st = decodeTarget(i, value[i], t, fold); !st.ok()) return st;
    targets.push_back(std::move(t));
  }
  out = std::move(targets);
  return Status();
}

// Builds the value one event at a time, with `open` as the path from its root to the container
// being filled. For [{"url":"u"}] the array becomes `value`, the object is appended and opened,
// and the string lands under `member`; the two end events then empty `open`, which triggers
// finish(). A scalar at the root finishes at once. Returning false stops the parser.
bool RemoteWriteSax::put(nlohmann::json v) {
  const bool container = v.is_array() || v.is_object();
  if (open.empty()) {
    value = std::move(v);
    if (container) open.push_back(&value);
    return container ? true : finish();
  }
  // The array is level 1, a target 2, its labels or headers 3; a container inside those arrives
  // with three open and is refused.
  if (container && open.size() >= kMaxDepth) {
    error = "remote_write: nested too deeply";
    return false;
  }
  // The stored pointers stay valid although push_back may move an array's elements: an element's
  // pointer is popped by its end event before its parent receives the next one.
  nlohmann::json& parent = *open.back();
  nlohmann::json* slot = nullptr;
  if (parent.is_array()) {
    parent.push_back(std::move(v));
    slot = &parent.back();
  } else {
    // A repeated member name: the last one wins, as for the file's own keys.
    slot = &(parent[member] = std::move(v));
  }
  if (container) open.push_back(slot);
  return true;
}

// Runs once the value is complete. `active` is reset so that the events that follow reach `inner`
// again, which sees neither this key nor its value.
bool RemoteWriteSax::finish() {
  active = false;
  open.clear();
  if (Status st = DecodeRemoteWrite(value, targets, fold); !st.ok()) {
    error = st.message();
    return false;
  }
  value = nullptr;
  return true;
}

bool RemoteWriteSax::null() {
  if (!active) return inner.null();
  return put(nullptr);
}
bool RemoteWriteSax::boolean(bool v) {
  if (!active) return inner.boolean(v);
  return put(v);
}
bool RemoteWriteSax::number_integer(number_integer_t v) {
  if (!active) return inner.number_integer(v);
  return put(v);
}
bool RemoteWriteSax::number_unsigned(number_unsigned_t v) {
  if (!active) return inner.number_unsigned(v);
  return put(v);
}
bool RemoteWriteSax::number_float(number_float_t v, const string_t& s) {
  if (!active) return inner.number_float(v, s);
  return put(v);
}
bool RemoteWriteSax::string(string_t& v) {
  if (!active) return inner.string(v);
  return put(v);
}
// JSON text has no binary values; the interface requires the override.
bool RemoteWriteSax::binary(binary_t& v) {
  if (!active) return inner.binary(v);
  error = "remote_write: unexpected binary value";
  return false;
}
bool RemoteWriteSax::start_object(std::size_t n) {
  if (!active) {
    // `depth` counts only containers passed on to `inner`; those within the value are tracked by
    // `open`, so the two never mix.
    ++depth;
    return inner.start_object(n);
  }
  return put(nlohmann::json::object());
}
bool RemoteWriteSax::end_object() {
  if (!active) {
    --depth;
    return inner.end_object();
  }
  // Events nest properly, so the container that ends is the last one opened; when none is left,
  // the whole value has been read.
  open.pop_back();
  return open.empty() ? finish() : true;
}
bool RemoteWriteSax::start_array(std::size_t n) {
  if (!active) {
    ++depth;
    return inner.start_array(n);
  }
  return put(nlohmann::json::array());
}
bool RemoteWriteSax::end_array() {
  if (!active) {
    --depth;
    return inner.end_array();
  }
  open.pop_back();
  return open.empty() ? finish() : true;
}
bool RemoteWriteSax::key(string_t& k) {
  if (active) {
    // Kept because the member's value comes with the next event, where put() files it under this
    // name.
    member = k;
    return true;
  }
  // Depth 1 means a member of the root object; the same name deeper in the file goes to `inner`
  // like any other key.
  if (depth == 1 && fold(k) == "remote_write") {
    active = true;
    return true;
  }
  return inner.key(k);
}
bool RemoteWriteSax::parse_error(std::size_t pos, const std::string& tok,
                                 const nlohmann::detail::exception& ex) {
  // Passed on even while `active`, so a syntax error inside the value is reported like one
  // elsewhere, and `error` stays empty.
  return inner.parse_error(pos, tok, ex);
}

}  // namespace quellan
