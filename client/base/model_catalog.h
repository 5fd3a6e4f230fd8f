// The installed models as the avatar picker lists them: each model of the
// model table with its author and read-me text, read from its folder once,
// and a stamp of the folder's files that changes when any of them changes.
// Search is by words, case-insensitive for ASCII, over name and author.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct CatalogEntry {
  std::string name;        // as the table lists it, e.g. "char:Velloa:Quillane式"
  std::string title;       // the name's second part ("Velloa"), else the model file's own name
  std::string author;      // from the file's comment, "Unknown" without one
  std::string readme;      // the folder's first .txt file, at most 4 KiB, as UTF-8
  std::string model_path;  // the model file
  std::string stamp;       // sizes and times of the folder's files
};

class ModelCatalog {
 public:
  ModelCatalog() = default;
  explicit ModelCatalog(std::vector<CatalogEntry> entries);
  // Every character ("char:") of ResourceManager's table, in its order; folders are read
  // here, so a caller with many models runs this off the frame.
  static ModelCatalog FromModelTable();
  // One model's entry from its table name and model file.
  static CatalogEntry Describe(const std::string& name, const std::string& model_path);

  const std::vector<CatalogEntry>& entries() const { return entries_; }
  // The entries holding every word of query in their name, title or author,
  // in list order; all of them for an empty query.
  std::vector<std::size_t> Search(const std::string& query) const;

 private:
  std::vector<CatalogEntry> entries_;
  std::vector<std::string> folded_;  // what Search looks in, per entry
};
