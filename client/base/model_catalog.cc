/*
 * Builds the list of installed characters and answers word searches over it. FromModelTable takes
 * names and paths from the resource manager's table and lets Describe read each model's header and
 * folder. The constructor then folds name, title and author of each entry into one lower-case
 * string. Search works on these strings alone and reads no files. entries_ and folded_ run in
 * parallel, and the numbers Search returns are indices into both.
 */
#include "client/base/model_catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "client/base/json_gen.h"
#include "client/base/resource_manager.h"
#include "network/text.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kReadmeBytes = 4096;

std::string Fold(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// UTF-8 as it is, else CP932 (what read-me files of such models mostly are);
// line ends as LF, cut at a character boundary.
std::string ReadmeText(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::string text(kReadmeBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // read reports failure on a file shorter than the buffer, but gcount still tells how many bytes
  // came; a file that did not open gives 0 and an empty text.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::string utf8;
  try {
    // From UTF-8 to UTF-8 this is a test, not a change: the exception for other bytes selects
    // CP932.
    utf8 = ConvertCharsetOrThrow(text, "UTF-8", "UTF-8");
  } catch (const std::runtime_error&) {
    utf8 = ConvertCharset(text, "UTF-8", "CP932", "");
  }
  std::string out;
  for (char c : utf8)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

ModelCatalog::ModelCatalog(std::vector<CatalogEntry> entries) : entries_(std::move(entries)) {
  // The line feeds keep a match from spanning two fields, as a search word holds no white space.
  for (const CatalogEntry& e : entries_) folded_.push_back(Fold(e.name + "\n" + e.title + "\n" + e.author));
}

ModelCatalog ModelCatalog::FromModelTable() {
  std::vector<CatalogEntry> entries;
  for (const std::string& name : ResourceManager::GetModelNames()) {
    if (name.rfind("char:", 0) != 0) continue;  // stages and skies are no looks
    const std::string path = ResourceManager::GetModelInfo(name).get<std::string>("modelpath", "");
    if (!path.empty()) entries.push_back(Describe(name, path));
  }
  return ModelCatalog(std::move(entries));
}

CatalogEntry ModelCatalog::Describe(const std::string& name, const std::string& model_path) {
  CatalogEntry e;
  e.name = name;
  e.model_path = model_path;
  const std::size_t first = name.find(':');
  const std::size_t second = first == std::string::npos ? first : name.find(':', first + 1);
  // In "char:Velloa:Quillane式" first is 4 and second is 11, so substr(5, 6) gives "Velloa".
  // Without a second colon the rest of the name is taken.
  e.title = first == std::string::npos ? name : name.substr(first + 1, second - first - 1);
  e.author = "Unknown";
  if (const auto header = json_gen::ReadModelHeader(model_path)) {
    // The header's name serves only when the table name has no colon.
    if (first == std::string::npos && !header->model.empty()) e.title = header->model;
    const std::string author = json_gen::AuthorFromComment(header->comment);
    if (!author.empty()) e.author = author;
  }
  std::vector<std::string> files;
  std::vector<fs::path> texts;
  boost::system::error_code ec;
  for (fs::directory_iterator it(fs::path(model_path).parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate code, because the loop stops on ec: one unreadable file must not end the listing.
    boost::system::error_code file_ec;
    if (!fs::is_regular_file(it->path(), file_ec)) continue;
    files.push_back(it->path().filename().string() + ' ' +
                    std::to_string(fs::file_size(it->path(), file_ec)) + ' ' +
                    std::to_string(fs::last_write_time(it->path(), file_ec)) + ';');
    if (Fold(it->path().extension().string()) == ".txt") texts.push_back(it->path());
  }
  // Directory order is not fixed; sorting makes the stamp depend on the files alone.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) e.stamp += f;
  std::sort(texts.begin(), texts.end());
  if (!texts.empty()) e.readme = ReadmeText(texts.front());
  return e;
}

std::vector<std::size_t> ModelCatalog::Search(const std::string& query) const {
  std::vector<std::string> words;
  std::istringstream in(Fold(query));
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string& text = folded_[i];
    // An empty query gives no words, and all_of over nothing is true, so each entry matches.
    if (std::all_of(words.begin(), words.end(),
                    [&](const std::string& w) { return text.find(w) != std::string::npos; }))
      found.push_back(i);
  }
  return found;
}
