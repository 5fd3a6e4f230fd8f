/*
 * Chooses the start-up blob an environment begins with and writes new blob files. The first call
 * of For validates the file through Check and fixes the outcome in function statics under a mutex;
 * later calls compare library checksums alone. Write emits the header that Check parses, so field
 * order, number bases and separators must change in both together.
 */
#include "client/script/startup_snapshot.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "network/logger.h"

namespace {

// Compared with the whole first line, so a new text here makes files with the old one fail as
// "damaged header".
const char kMagic[] = "QLN script snapshot 1";
// Order matters: the checksum runs on from one file into the next, so swapping the names changes
// it.
const char* const kLibraryFiles[] = {"coffee-script.js", "sugar-1.2.5.min.js"};

// Passing an earlier result as `hash` continues it over more bytes. The unsigned char keeps bytes
// above 127 from being sign-extended into the upper bits.
unsigned long long Fnv1a(const std::string& bytes, unsigned long long hash = 14695981039346656037ull) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool ReadWhole(const std::filesystem::path& path, std::string* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// `data` points into `blob`, so an entry must stay where it is, with its blob unchanged, once
// `data` is set.
struct Entry {
  std::string blob;
  v8::StartupData data{nullptr, 0};
};

// Why the file cannot be used, or "" when it can; fills the entry's blob.
std::string Check(const std::string& library_dir, int references, Entry* entry) {
  const std::filesystem::path path = std::filesystem::path(library_dir) / StartupSnapshot::kFileName;
  std::string bytes;
  if (!ReadWhole(path, &bytes)) return "missing";
  std::istringstream in(bytes);
  std::string magic, version;
  unsigned long long libraries = 0, checksum = 0;
  int made_references = 0;
  size_t size = 0;
  if (!std::getline(in, magic) || magic != kMagic || !std::getline(in, version) ||
      !(in >> std::hex >> libraries >> std::dec >> made_references >> std::hex >> checksum >>
        std::dec >> size) ||
      in.get() != '\n') {
    return "damaged header";
  }
  if (version != v8::V8::GetVersion()) return "made with V8 " + version;
  if (libraries != StartupSnapshot::LibraryChecksum(library_dir)) return "stale libraries";
  if (made_references != references) return "made for other native functions";
  // The newline after the size has just been consumed, so this is the blob's first byte.
  const size_t offset = static_cast<size_t>(in.tellg());
  // The size must match exactly: with an 80-byte header and size 100 the file has 180 bytes. The
  // upper bound keeps the cast to int below from overflowing.
  if (bytes.size() - offset != size || size > INT32_MAX) return "damaged size";
  entry->blob = bytes.substr(offset);
  if (Fnv1a(entry->blob) != checksum) return "damaged checksum";
  entry->data = {entry->blob.data(), static_cast<int>(entry->blob.size())};
  if (!entry->data.IsValid()) return "refused by V8";
  return "";
}

}  // namespace

unsigned long long StartupSnapshot::LibraryChecksum(const std::string& library_dir) {
  unsigned long long hash = 14695981039346656037ull;
  for (const char* name : kLibraryFiles) {
    std::string bytes;
    if (!ReadWhole(std::filesystem::path(library_dir) / name, &bytes)) return 0;
    hash = Fnv1a(bytes, hash);
  }
  return hash;
}

StartupSnapshot::Use StartupSnapshot::For(const std::string& library_dir, int references) {
  static std::mutex mutex;
  static Entry* chosen = nullptr;  // the process's blob, never freed
  static bool decided = false;
  static unsigned long long chosen_libraries = 0;
  static std::set<std::string> told;  // folders whose libraries are not in it
  std::lock_guard<std::mutex> lock(mutex);
  if (!decided) {
    // Set before the check, so a failure is final too: a file that appears later is not picked up
    // by this process.
    decided = true;
    auto entry = std::make_unique<Entry>();
    const std::string problem = Check(library_dir, references, entry.get());
    if (problem.empty()) {
      // Released on purpose: callers receive pointers into this entry.
      chosen = entry.release();
      chosen_libraries = LibraryChecksum(library_dir);
      return {&chosen->data, true};
    }
    Logger::Info("Script snapshot in %s not used (%s): loading the libraries instead",
                 library_dir, problem);
  }
  if (!chosen) return {};
  if (LibraryChecksum(library_dir) == chosen_libraries) return {&chosen->data, true};
  if (told.insert(library_dir).second) {
    Logger::Info("Script snapshot does not hold the libraries of %s: loading them instead",
                 library_dir);
  }
  return {&chosen->data, false};
}

bool StartupSnapshot::Write(const std::string& library_dir, const std::string& blob,
                            int references) {
  const std::filesystem::path path = std::filesystem::path(library_dir) / kFileName;
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << kMagic << '\n'
        << v8::V8::GetVersion() << '\n'
        << std::hex << LibraryChecksum(library_dir) << std::dec << ' ' << references << ' '
        << std::hex << Fnv1a(blob) << std::dec << ' ' << blob.size() << '\n';
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    // Flushing here turns a failed write into false before the rename can replace the old file.
    // The enclosing block then closes the stream, so the rename works on a closed file.
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}
