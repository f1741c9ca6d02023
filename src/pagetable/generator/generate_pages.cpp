// generate_pages: turns the pages' build output into the C++ source of the
// embedded page table.
//
//   generate_pages [--quality Q] PAGES_DIR OUT_CPP
//
// Every regular file under PAGES_DIR becomes one Brotli stream keyed by its
// URL path ("/" + its path inside PAGES_DIR); every ".js" file also gets its
// script hash "'sha256-<Base64 of SHA-256>'" of the uncompressed bytes. The
// source holds static constant arrays and the slots of the perfect-hash
// lookup, so the program reads the table in place.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../lookup.h"

namespace fs = std::filesystem;
using zelvane::pagetable::lookup::kNoEntry;

namespace {

struct File {
  std::string path;  // URL path
  fs::path source;
  std::size_t raw_size = 0;
  std::vector<std::uint8_t> stream;
  std::string script_hash;  // only for ".js"
};

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size,
                             out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("sha-256 failed");
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
  base64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + base64 + "'";
}

// A C++ string literal for a path: printable ASCII as is, anything else as an
// octal escape (three digits, so the next character cannot extend it).
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    line += std::to_string(bytes[i]);
    line += ',';
    if (line.size() >= 110 || i + 1 == bytes.size()) {
      out << line << '\n';
      line.clear();
    }
  }
}

int run(int argc, char** argv) {
  int quality = 11;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quality" && i + 1 < argc) {
      quality = std::atoi(argv[++i]);
    } else {
      args.emplace_back(arg);
    }
  }
  if (args.size() != 2 || quality < 0 || quality > 11) {
    std::cerr << "usage: generate_pages [--quality 0-11] PAGES_DIR OUT_CPP\n";
    return 1;
  }
  const fs::path root = args[0];
  const fs::path out_path = args[1];
  if (!fs::is_regular_file(root / "index.html")) {
    std::cerr << "generate_pages: " << (root / "index.html").string() << " is missing; run `make pages` first\n";
    return 2;
  }

  std::vector<File> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    File file;
    file.source = item.path();
    file.path = "/" + fs::relative(item.path(), root).generic_string();
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  // Quality 11 is slow on large scripts: compress the files on every core.
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(files.size());
  auto worker = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      try {
        std::vector<std::uint8_t> bytes = read_all(files[i].source);
        files[i].raw_size = bytes.size();
        files[i].stream = compress(bytes, quality);
        if (files[i].path.ends_with(".js")) files[i].script_hash = script_hash(bytes);
      } catch (const std::exception& e) {
        errors[i] = files[i].source.string() + ": " + e.what();
      }
    }
  };
  std::vector<std::thread> threads(std::max(1u, std::min(std::thread::hardware_concurrency(), 16u)));
  for (auto& t : threads) t = std::thread(worker);
  for (auto& t : threads) t.join();
  for (const std::string& error : errors) {
    if (!error.empty()) {
      std::cerr << "generate_pages: " << error << '\n';
      return 2;
    }
  }

  std::vector<std::string_view> keys;
  for (const File& f : files) keys.push_back(f.path);
  const auto lookup = zelvane::pagetable::lookup::build(keys);

  std::ostringstream out;
  out << "// Generated by generate_pages from the pages' build output. Do not edit.\n"
         "#include \"page_table.h\"\n\n"
         "namespace zelvane::pagetable {\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << literal(files[i].path) << ", " << files[i].raw_size << " bytes\n";
    out << "constexpr std::uint8_t kFile" << i << "[] = {\n";
    write_bytes(out, files[i].stream);
    out << "};\n\n";
  }
  out << "constexpr Entry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].path) << ", kFile" << i << "},\n";
  }
  out << "};\n\nconstexpr std::uint32_t kSeeds[] = {";
  for (std::size_t i = 0; i < lookup.seeds.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << lookup.seeds[i] << ",";
  out << "\n};\n\nconstexpr std::uint32_t kSlots[] = {";
  for (std::size_t i = 0; i < lookup.slots.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ")
        << (lookup.slots[i] == kNoEntry ? "0xFFFFFFFF" : std::to_string(lookup.slots[i])) << ",";
  }
  out << "\n};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  std::size_t scripts = 0;
  for (const File& f : files) {
    if (f.script_hash.empty()) continue;
    out << "    " << literal(f.script_hash) << ",\n";
    ++scripts;
  }
  if (scripts == 0) out << "    \"\",\n";  // keeps the array non-empty; the span below excludes it
  // Constant-initialised: no code runs for the table at start-up.
  out << "};\n\n"
         "constinit const PageTable kTable(Layout{kEntries, kSeeds, kSlots, std::span(kScriptHashes, "
      << scripts
      << "), {}});\n\n"
         "}  // namespace\n\n"
         "const PageTable& embedded_pages() { return kTable; }\n\n"
         "}  // namespace zelvane::pagetable\n";

  // Written beside and renamed, so an interrupted run leaves no half file.
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
      std::cerr << "generate_pages: cannot write " << tmp.string() << '\n';
      return 2;
    }
  }
  fs::rename(tmp, out_path);

  std::size_t stored = 0, raw = 0;
  for (const File& f : files) {
    stored += f.stream.size();
    raw += f.raw_size;
  }
  std::cout << "pages: " << files.size() << " files, " << scripts << " script hashes, " << stored
            << " bytes stored for " << raw << " bytes of files (quality " << quality << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "generate_pages: " << e.what() << '\n';
    return 2;
  }
}
