#include "commands/args.h"

#include <charconv>
#include <string>
#include <variant>

#include "app/console.h"

namespace zelvane::commands {
namespace {

// A float as the shortest text that reads back to it, laid out the way the
// pages' JSON reader reports numbers: "1.0", "0.001", "1e-7", "1.5e20".
std::string float_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // "-1.2345e+02"
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::stoi(sci.substr(e + 1));
  int len = static_cast<int>(digits.size());
  int point = exp + 1;  // digits before the decimal point
  if (exp >= 0 && point <= 16 && point >= len) {
    out += digits + std::string(point - len, '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, point) + "." + digits.substr(point);
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (len == 1) {
    out += digits + "e" + std::to_string(exp);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exp);
  }
  return out;
}

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + app::quote_text(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

// Finds the key, or answers the call with the reason it is missing.
const Json* lookup(Call& call, std::string_view key) {
  if (call.bytes_payload) {
    call.answer(CommandResult::error(invalid_args_text(call.name, key, bytes_payload_reason(call.name, key))));
    return nullptr;
  }
  if (call.args.is_object()) {
    auto it = call.args.find(std::string(key));
    if (it != call.args.end()) return &*it;
  }
  call.answer(CommandResult::error(invalid_args_text(call.name, key, missing_key_reason(call.name, key))));
  return nullptr;
}

}  // namespace

std::string invalid_type_text(const Json& found, std::string_view expected) {
  return "invalid type: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}


std::optional<std::string> string_arg(Call& call, std::string_view key) {
  const Json* v = lookup(call, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    call.answer(CommandResult::error(invalid_args_text(call.name, key, invalid_type_text(*v, "a string"))));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> strings_arg(Call& call, std::string_view key) {
  const Json* v = lookup(call, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    call.answer(CommandResult::error(invalid_args_text(call.name, key, invalid_type_text(*v, "a sequence"))));
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) {
      call.answer(CommandResult::error(invalid_args_text(call.name, key, invalid_type_text(item, "a string"))));
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace zelvane::commands
