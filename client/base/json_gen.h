// Turns model folders dropped into ./resources/models without an info.json
// into named model folders "<author>式<model>", one per PMD file, each with a
// generated info.json, the model, its textures and the read-me files. The
// dropped folder is removed once everything in it that belongs to a model
// has been copied; otherwise it stays and the log says why.
#pragma once

#include <optional>
#include <string>
#include <vector>

class JsonGen {
 public:
  // Scans and converts, relative to the working directory. Problems are
  // logged, never thrown.
  JsonGen();
};

// What Model.rebuild and the loading scene do: JsonGen, then the model table.
void GenerateModelInfoAndRebuildTable();

namespace json_gen {

// The two texts of a PMD header, as UTF-8 with CR LF read as LF.
struct PmdHeader {
  std::string model;
  std::string comment;
};
// Nothing when the file is shorter than a header or its texts are not CP932.
std::optional<PmdHeader> ReadPmdHeader(const std::string& path);
// The same two texts of a PMD or a PMX file (as UTF-8).
std::optional<PmdHeader> ReadModelHeader(const std::string& path);

// Installs the PMD and PMX files lying directly in `folder` (wherever it is)
// into models_dir the way JsonGen installs a dropped PMD, without removing
// anything. Gives the names of the models now installed; what failed is
// logged and named in *problem.
std::vector<std::string> InstallModelFiles(const std::string& models_dir,
                                           const std::string& folder, std::string* problem);

// The text after "モデリング" and the next "：" up to a line feed, blank, "."
// or the end; "Unknown" without "モデリング".
std::string AuthorFromComment(const std::string& comment);

// Text from a model file made fit to be one part of a folder name: no
// separators, control characters or "..", never empty, at most 100 bytes.
std::string SafeFolderPart(const std::string& text);

// floor(2 × top) / 10 with two decimals.
std::string FormatHeight(double top);

// The info.json bytes for a model.
std::string ModelInfoJson(const std::string& model, const std::string& author,
                          const std::string& height);

}  // namespace json_gen
