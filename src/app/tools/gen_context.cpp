// Build step: reads the configuration file, the facilities' permission
// definitions and the capability files, resolves the permission table and
// writes it with the configuration as constant C++ data.
//
//   zelvane_gen_context --config FILE --facilities FILE --out FILE CAPABILITY...
//
// Any fault in the files (an unknown permission, a missing setting) stops the
// build with one line naming the file and the fault.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Fault(path + ": cannot be read");
  try {
    return Json::parse(in);
  } catch (const Json::exception& e) {
    throw Fault(path + ": " + e.what());
  }
}

// --- C++ output helpers -----------------------------------------------------

std::string lit(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Emits a named array of string views (or nothing when empty) and returns the
// expression for a span over it.
std::string string_list(std::ostringstream& out, const std::string& name, const std::vector<std::string>& items) {
  if (items.empty()) return "std::span<const std::string_view>{}";
  out << "constexpr std::string_view " << name << "[] = {";
  for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ", " : "") << lit(items[i]);
  out << "};\n";
  return name;
}

// --- reading the files --------------------------------------------------------

const Json& need(const Json& j, const std::string& key, const std::string& where) {
  if (!j.is_object() || !j.contains(key)) throw Fault(where + ": missing \"" + key + "\"");
  return j.at(key);
}

std::string need_string(const Json& j, const std::string& key, const std::string& where) {
  const auto& v = need(j, key, where);
  if (!v.is_string()) throw Fault(where + ": \"" + key + "\" must be a text");
  return v.get<std::string>();
}

std::vector<std::string> string_array(const Json& v, const std::string& where) {
  if (!v.is_array()) throw Fault(where + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) throw Fault(where + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

struct Leaf {
  std::vector<std::string> commands;
  std::vector<std::string> urls;  // the opener's URL scope
};

struct Facility {
  std::set<std::string> commands;
  std::map<std::string, Leaf> permissions;
  std::map<std::string, std::vector<std::string>> sets;
};

std::map<std::string, Facility> read_facilities(const std::string& path) {
  Json j = read_json(path);
  std::map<std::string, Facility> out;
  for (const auto& [name, def] : j.items()) {
    if (name.starts_with("_")) continue;
    std::string where = path + ": facility \"" + name + "\"";
    Facility f;
    for (const auto& c : string_array(need(def, "commands", where), where + " commands")) {
      f.commands.insert(c);
      std::string perm = "allow-" + c;
      for (auto& ch : perm)
        if (ch == '_') ch = '-';
      f.permissions[perm] = Leaf{{c}, {}};
    }
    if (def.contains("permissions")) {
      for (const auto& [pname, pdef] : def.at("permissions").items()) {
        Leaf leaf;
        leaf.commands = string_array(need(pdef, "commands", where + " " + pname), where + " " + pname + " commands");
        for (const auto& c : leaf.commands)
          if (!f.commands.count(c)) throw Fault(where + ": permission " + pname + " names unknown command " + c);
        if (pdef.contains("scope")) {
          if (name != "opener") throw Fault(where + ": only the opener has a scope");
          leaf.urls = string_array(need(pdef.at("scope"), "url", where), where + " scope url");
        }
        f.permissions[pname] = leaf;
      }
    }
    if (def.contains("sets"))
      for (const auto& [sname, members] : def.at("sets").items())
        f.sets[sname] = string_array(members, where + " set " + sname);
    out[name] = f;
  }
  return out;
}

// --- resolution ---------------------------------------------------------------

struct Grant {
  std::string capability, permission, via;
  std::size_t windows;  // index of the capability's window list
};

struct Scope {
  std::string capability;
  std::size_t windows;
  std::string url;
};

struct Resolved {
  std::map<std::string, std::vector<Grant>> table;
  std::vector<Scope> opener_urls;
  std::vector<std::string> capabilities;
  std::vector<std::vector<std::string>> windows;  // per capability
};

std::pair<std::string, std::string> split_permission(const std::string& id, const std::string& where) {
  auto colon = id.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == id.size())
    throw Fault(where + ": \"" + id + "\" is not of the form facility:permission");
  return {id.substr(0, colon), id.substr(colon + 1)};
}

std::string facility_key(const std::string& facility) {
  return facility.starts_with("core:") ? facility.substr(5) : facility;
}

void expand(const std::map<std::string, Facility>& facilities, const std::string& facility, const std::string& name,
            const std::string& via, std::size_t cap, Resolved& out, const std::string& where, int depth) {
  if (depth > 16) throw Fault(where + ": permission sets nest too deep at " + facility + ":" + name);
  auto f = facilities.find(facility);
  if (f == facilities.end()) throw Fault(where + ": unknown facility \"" + facility + "\"");
  if (auto s = f->second.sets.find(name); s != f->second.sets.end()) {
    for (const auto& member : s->second) {
      if (member.find(':') != std::string::npos) {
        auto [f2, n2] = split_permission(member, where);
        expand(facilities, f2, n2, via, cap, out, where, depth + 1);
      } else {
        expand(facilities, facility, member, via, cap, out, where, depth + 1);
      }
    }
    return;
  }
  auto p = f->second.permissions.find(name);
  if (p == f->second.permissions.end()) throw Fault(where + ": unknown permission \"" + facility + ":" + name + "\"");
  for (const auto& command : p->second.commands)
    out.table["plugin:" + facility_key(facility) + "|" + command].push_back(
        {out.capabilities[cap], facility + ":" + name, via, cap});
  for (const auto& url : p->second.urls) out.opener_urls.push_back({out.capabilities[cap], cap, url});
}

Resolved resolve(const std::map<std::string, Facility>& facilities, const std::vector<std::string>& files) {
  Resolved out;
  for (const auto& file : files) {
    Json cap = read_json(file);
    std::string id = need_string(cap, "identifier", file);
    for (const auto& known : out.capabilities)
      if (known == id) throw Fault(file + ": capability \"" + id + "\" is defined twice");
    if (cap.contains("remote"))
      throw Fault(file + ": remote addresses are not supported; grants are for the program's own pages");
    out.capabilities.push_back(id);
    out.windows.push_back(string_array(need(cap, "windows", file), file + " windows"));
    if (out.windows.back().empty()) throw Fault(file + ": \"windows\" is empty");
    for (const auto& entry : string_array(need(cap, "permissions", file), file + " permissions")) {
      auto [facility, name] = split_permission(entry, file);
      expand(facilities, facility, name, entry, out.capabilities.size() - 1, out, file, 0);
    }
  }
  return out;
}

// --- writing ------------------------------------------------------------------

std::string write(const Json& config, const std::string& config_path, const Resolved& r) {
  std::ostringstream out;
  out << "// Generated by zelvane_gen_context from the files in config/. Do not edit.\n"
      << "#include \"app/generated.h\"\n\nnamespace zelvane::app::generated {\nnamespace {\n\n";

  for (std::size_t i = 0; i < r.windows.size(); ++i)
    string_list(out, "kCapabilityWindows" + std::to_string(i), r.windows[i]);

  out << "\nconstexpr Grant kGrants[] = {\n";
  std::size_t total = 0;
  for (const auto& [key, grants] : r.table)
    for (const auto& g : grants)
      out << "    {" << lit(g.capability) << ", " << lit(g.permission) << ", " << lit(g.via) << ", kCapabilityWindows"
          << g.windows << "},  // " << key << "\n";
  out << "};\n\nconstexpr PermissionEntry kEntries[] = {\n";
  for (const auto& [key, grants] : r.table) {
    out << "    {" << lit(key) << ", {kGrants + " << total << ", " << grants.size() << "}},\n";
    total += grants.size();
  }
  out << "};\n\n";
  std::string scope = "std::span<const UrlScope>{}";
  if (!r.opener_urls.empty()) {
    out << "constexpr UrlScope kOpenerUrls[] = {\n";
    for (const auto& s : r.opener_urls)
      out << "    {" << lit(s.capability) << ", kCapabilityWindows" << s.windows << ", " << lit(s.url) << "},\n";
    out << "};\n";
    scope = "kOpenerUrls";
  }

  const std::string c = config_path;
  const auto& app = need(config, "app", c);
  const auto& windows = need(app, "windows", c + " app");
  if (!windows.is_array() || windows.empty()) throw Fault(c + ": app.windows must list at least one window");
  out << "\nconstexpr Window kWindows[] = {\n";
  std::set<std::string> labels;
  for (const auto& w : windows) {
    std::string where = c + ": app.windows";
    std::string label = need_string(w, "label", where);
    if (!labels.insert(label).second) throw Fault(where + ": label \"" + label + "\" twice");
    const auto& width = need(w, "width", where);
    const auto& height = need(w, "height", where);
    if (!width.is_number() || !height.is_number()) throw Fault(where + ": width and height must be numbers");
    out << "    {" << lit(label) << ", " << lit(need_string(w, "url", where)) << ", "
        << lit(need_string(w, "title", where)) << ", " << number(width.get<double>()) << ", "
        << number(height.get<double>()) << "},\n";
  }
  out << "};\n";

  auto list_at = [&](const Json& parent, const std::string& key, const std::string& where) {
    return parent.contains(key) ? string_array(parent.at(key), where + "." + key) : std::vector<std::string>{};
  };
  const auto& plugins = need(config, "plugins", c);
  auto schemes = string_array(need(need(need(plugins, "deep-link", c + " plugins"), "desktop", c + " deep-link"),
                                   "schemes", c + " deep-link.desktop"),
                              c + ": plugins.deep-link.desktop.schemes");
  const auto& build = need(config, "build", c);
  const auto& bundle = need(config, "bundle", c);
  const auto& package = need(config, "package", c);
  const auto& security = need(app, "security", c + " app");
  bool has_csp = security.contains("csp") && !security.at("csp").is_null();
  if (has_csp && !security.at("csp").is_string()) throw Fault(c + ": app.security.csp must be a text or null");

  std::string schemes_span = string_list(out, "kSchemes", schemes);
  std::string caps_span = string_list(out, "kCapabilities", r.capabilities);
  std::string icons = string_list(out, "kIcons", list_at(bundle, "icon", "bundle"));
  std::string bins = string_list(out, "kExternalBins", list_at(bundle, "externalBin", "bundle"));
  std::string resources = string_list(out, "kResources", list_at(bundle, "resources", "bundle"));
  bool global_script = app.contains("withGlobalScript") && app.at("withGlobalScript").is_boolean() &&
                       app.at("withGlobalScript").get<bool>();
  bool tray = app.contains("trayIcon") && !app.at("trayIcon").is_null();

  out << "\n}  // namespace\n\n"
      << "constexpr PermissionTable kPermissions{kEntries, " << scope << "};\n\n"
      << "constexpr Config kConfig{\n"
      << "    " << lit(need_string(config, "productName", c)) << ", " << lit(need_string(config, "version", c)) << ", "
      << lit(need_string(config, "identifier", c)) << ",\n"
      << "    kWindows, " << schemes_span << ", " << caps_span << ",\n"
      << "    " << lit(need_string(build, "devUrl", c + " build")) << ", "
      << lit(need_string(build, "frontendDist", c + " build")) << ",\n"
      << "    " << (global_script ? "true" : "false") << ", " << (tray ? "true" : "false") << ", "
      << (has_csp ? "true" : "false") << ", " << lit(has_csp ? security.at("csp").get<std::string>() : "") << ",\n"
      << "    " << icons << ", " << bins << ", " << resources << ",\n"
      << "    " << lit(need_string(package, "name", c + " package")) << ", "
      << lit(need_string(package, "version", c + " package")) << ", "
      << lit(need_string(package, "authors", c + " package")) << ", "
      << lit(need_string(package, "binaryName", c + " package")) << ", "
      << lit(need_string(package, "description", c + " package")) << "};\n\n"
      << "}  // namespace zelvane::app::generated\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, facilities, out_path;
  std::vector<std::string> capabilities;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Fault(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--config")
        config = value();
      else if (a == "--facilities")
        facilities = value();
      else if (a == "--out")
        out_path = value();
      else
        capabilities.push_back(a);
    } catch (const Fault& f) {
      std::fprintf(stderr, "zelvane_gen_context: %s\n", f.what());
      return 1;
    }
  }
  if (config.empty() || facilities.empty() || out_path.empty() || capabilities.empty()) {
    std::fprintf(stderr, "usage: zelvane_gen_context --config FILE --facilities FILE --out FILE CAPABILITY...\n");
    return 1;
  }
  try {
    auto defs = read_facilities(facilities);
    auto resolved = resolve(defs, capabilities);
    std::string text = write(read_json(config), config, resolved);
    // Written aside and renamed, so that a failed run leaves no half file.
    std::string tmp = out_path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw Fault(tmp + ": cannot be written");
    }
    std::filesystem::rename(tmp, out_path);
  } catch (const Fault& f) {
    std::fprintf(stderr, "zelvane_gen_context: %s\n", f.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvane_gen_context: %s\n", e.what());
    return 1;
  }
  return 0;
}
