/*
 * Installs character models into folders named after their author and model name, each with an
 * info.json beside the model file. The header supplies the two names, loading the model supplies
 * its height and texture list, and FolderConverter then picks a target folder, writes the info and
 * copies textures, text files and the model. JsonGen runs this over the folders already under the
 * models directory and removes a source folder once its contents are installed; InstallModelFiles
 * runs it on one given folder and leaves that in place. A set of the folders written to keeps the
 * clean-up from deleting a fresh installation.
 */
#include "client/base/json_gen.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>
#include <glm/glm.hpp>

#include "client/base/resource_manager.h"
#include "kit/byte_reader.h"
#include "kit/model.h"
#include "network/logger.h"
#include "network/text.h"

namespace fs = boost::filesystem;

namespace json_gen {

namespace {

// The name takes bytes 7 to 26 and the comment the rest of the header, 27 to 281, which is 255
// bytes.
constexpr std::size_t kHeaderSize = 282;
constexpr std::size_t kNameOffset = 7;
constexpr std::size_t kNameSize = 20;
constexpr std::size_t kCommentOffset = 27;
constexpr std::size_t kMaxFolderPart = 100;
constexpr const char* kMark = "式";

std::string Field(const std::string& header, std::size_t offset, std::size_t size) {
  std::string text = header.substr(offset, size);
  // A text that fills its field has no terminator; find then gives npos and min keeps the whole
  // field.
  text.resize(std::min(text.find('\0'), text.size()));
  return text;
}

// The file was read in text mode where it came from.
std::string CrLfToLf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Compared as a signed char, the bytes of UTF-8 characters would be negative and fall under
    // the control character test; unsigned, they pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<PmdHeader> ReadPmdHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string header(kHeaderSize, '\0');
  // A file shorter than the whole header is refused here, so the fixed offsets below always lie
  // inside the data.
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::nullopt;
  try {
    PmdHeader result;
    result.model = CrLfToLf(
        ConvertCharsetOrThrow(Field(header, kNameOffset, kNameSize), "UTF-8", "CP932"));
    result.comment = CrLfToLf(ConvertCharsetOrThrow(
        Field(header, kCommentOffset, kHeaderSize - kCommentOffset), "UTF-8", "CP932"));
    return result;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::optional<PmdHeader> ReadModelHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (!in.read(magic, 4)) return std::nullopt;
  if (std::string(magic, 3) == "Pmd") return ReadPmdHeader(path);
  if (std::string(magic, 4) != "PMX ") return std::nullopt;
  // The texts lead the file; the rest is not read.
  std::string head(64 * 1024, '\0');
  // Goes back over the magic. The read may hit the end of a small file, which is fine: gcount then
  // cuts the buffer to the bytes really there, and the reader's bounds follow from that.
  in.seekg(0);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  try {
    kit::ByteReader r(head.data(), head.size());
    r.Skip(8);
    const uint8_t settings = r.U8();
    if (settings < 1) return std::nullopt;
    // Takes all the settings bytes though only the first matters here, because the texts start
    // right after them.
    const bool utf8 = r.Take(settings)[0] == 1;
    // Each call consumes one length-prefixed text, so the calls below must keep the file's order,
    // and the one whose result is dropped is still needed to reach the comment.
    auto text = [&] {
      const uint32_t n = r.Count(1, "text");
      const uint8_t* p = r.Take(n);
      return utf8 ? std::string(reinterpret_cast<const char*>(p), n) : kit::Utf16LeToUtf8(p, n);
    };
    PmdHeader header;
    header.model = CrLfToLf(text());
    text();  // English name
    header.comment = CrLfToLf(text());
    return header;
  } catch (const kit::ParseError&) {
    return std::nullopt;
  }
}

// Finds the credit after the modelling label: "モデリング：Foo Bar" gives "Foo". Without the label the
// author is "Unknown"; with the label but no full-width colon after it, the result is empty, and
// SafeFolderPart later makes that "_".
std::string AuthorFromComment(const std::string& comment) {
  const std::size_t modelling = comment.find("モデリング");
  if (modelling == std::string::npos) return "Unknown";
  const std::size_t colon = comment.find("：", modelling);
  if (colon == std::string::npos) return "";
  // The colon is several bytes long in UTF-8, so the start moves by its byte length, not by one.
  const std::size_t start = colon + std::char_traits<char>::length("：");
  // The stop characters are ASCII and cannot match inside a multi-byte UTF-8 character. With none
  // found, the rest of the comment is the author.
  const std::size_t end = comment.find_first_of("\n .", start);
  return comment.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string SafeFolderPart(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    // The control characters U+0080 to U+009F are two bytes in UTF-8, C2 and then 80 to 9F. Both
    // bytes become a single underscore, so no stray half remains.
    const bool c1 = u == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) {
      out += '_';
      ++i;
    } else if (u < 0x20 || u == 0x7F || u == '/' || u == '\\') {
      out += '_';
    } else {
      out += text[i];
    }
  }
  // Each pass removes two dots, so the loop ends; "..." becomes "__.".
  for (std::size_t at; (at = out.find("..")) != std::string::npos;) out.replace(at, 2, "__");
  if (out.size() > kMaxFolderPart) {
    // Steps back to the start of a character so none is split. With 34 three-byte characters (102
    // bytes), byte 100 is a continuation byte and byte 99 a lead byte, so 99 bytes remain.
    std::size_t cut = kMaxFolderPart;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  if (out.empty() || out == ".") out = "_";
  return out;
}

std::string FormatHeight(double top) {
  char buffer[64];
  // Rounds down to one decimal, though two are printed: a top of 19.3 gives 38.6, then 38, then
  // "3.80".
  std::snprintf(buffer, sizeof(buffer), "%.2f", std::floor(2.0 * top) / 10.0);
  return buffer;
}

// `height` goes in unquoted and unescaped, so it must already be a valid JSON number, as
// FormatHeight makes from a finite value. The two names are escaped here and must be passed raw.
std::string ModelInfoJson(const std::string& model, const std::string& author,
                          const std::string& height) {
  return "\xEF\xBB\xBF{\r\n"
         "\t\"name\": \"char:" + JsonEscape(model) + ":" + JsonEscape(author) + kMark + "\",\r\n"
         "\t\"character\":\r\n"
         "\t\t{\r\n"
         "\t\t\t\"height\":" + height + ",\r\n"
         "\t\t\t\"motions\":\r\n"
         "\t\t\t\t{\r\n"
         "\t\t\t\t\t\"stand\":\"basic_stand.vmd\",\r\n"
         "\t\t\t\t\t\"walk\": \t\"basic_walk.vmd\",\r\n"
         "\t\t\t\t\t\"run\":\t\"basic_run.vmd\"\r\n"
         "\t\t\t\t}\r\n"
         "\t\t}\r\n"
         "}";
}

}  // namespace json_gen

namespace {

using json_gen::PmdHeader;

// Counts the plain name as the first try, so the last suffix is " (100)".
constexpr int kMaxSuffix = 100;

std::string Shown(const fs::path& path) { return LogText(path.string()); }

bool ReadBytes(const fs::path& path, std::string& bytes) {
  std::ifstream in(path.string(), std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  boost::system::error_code ec;
  // Two paths to one file count as the same, which lets a folder be its own target. Otherwise the
  // sizes are compared first, so files of different length are never read.
  if (fs::equivalent(a, b, ec)) return true;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  const auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  std::string bytes_a, bytes_b;
  return ReadBytes(a, bytes_a) && ReadBytes(b, bytes_b) && bytes_a == bytes_b;
}

bool HasModelExtension(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".pmd" || ext == ".pmx" || ext == ".x" || ext == ".mv1";
}

// A folder can take the model when it holds no model file but this one.
bool CanHold(const fs::path& folder, const fs::path& model) {
  boost::system::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!HasModelExtension(entry)) continue;
    // Both name and content must match: the same model under another file name also rules the
    // folder out.
    if (entry.filename() != model.filename() || !SameBytes(entry, model)) return false;
  }
  return !ec;
}

// models/<folder>, or the first free "<folder> (N)" when a different model
// already lives there.
std::optional<fs::path> ChooseTarget(const fs::path& models, const std::string& folder,
                                     const fs::path& model) {
  for (int n = 1; n <= kMaxSuffix; ++n) {
    const fs::path target =
        models / (n == 1 ? folder : folder + " (" + std::to_string(n) + ")");
    boost::system::error_code ec;
    // The status is taken without following links, so a dangling link counts as occupied and the
    // next suffix is tried.
    if (!fs::exists(fs::symlink_status(target, ec)) || CanHold(target, model)) return target;
  }
  return std::nullopt;
}

// Copies without overwriting; a target with the same bytes counts as copied.
bool CopyInto(const fs::path& from, const fs::path& to) {
  boost::system::error_code ec;
  if (fs::exists(to, ec)) {
    if (SameBytes(from, to)) return true;
    Logger::Error("Not overwriting %s with %s", Shown(to), Shown(from));
    return false;
  }
  fs::create_directories(to.parent_path(), ec);
  // With copy_options::none a target that appeared since the check above is an error, not
  // overwritten.
  if (!ec) fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) {
    Logger::Error("Cannot copy %s to %s: %s", Shown(from), Shown(to), ec.message());
    return false;
  }
  return true;
}

// A texture name as a path inside the model folder, or nothing when it would
// lead out of it.
std::optional<fs::path> TexturePath(std::string name) {
  // Must come before the checks: where a backslash is no separator, "..\a.png" would be a single
  // part and pass the test for "..".
  std::replace(name.begin(), name.end(), '\\', '/');
  const fs::path path(name);
  if (name.empty() || path.has_root_path()) return std::nullopt;
  for (const auto& part : path)
    if (part == "..") return std::nullopt;
  return path;
}

bool WriteInfo(const fs::path& path, const std::string& text) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out << text;
  // Pushes buffered text out so that a write error shows in the stream state returned below.
  out.flush();
  return static_cast<bool>(out);
}

// Removes the tree at path; links are removed as links, never followed.
// Stops at the first entry that cannot be removed.
bool RemoveTree(const fs::path& path) {
  boost::system::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!ec && status.type() == fs::directory_file) {
    // The entries are gathered first so that nothing is removed from a directory while it is being
    // listed.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    for (const auto& entry : entries)
      if (!RemoveTree(entry)) return false;
  }
  // `ec` may still hold a listing failure; the folder itself is then reported and not removed.
  if (!ec) fs::remove(path, ec);
  if (ec) {
    Logger::Error("Cannot remove %s: %s", Shown(path), ec.message());
    return false;
  }
  return true;
}

// The height is already formatted for the JSON. The texture names are as the model gives them and
// must pass TexturePath before use.
struct Measured {
  std::string height;
  std::vector<std::string> textures;
};

// Loads the model once for its height and texture names. The root frames
// (a local translation equal to the position) count; the highest sets it.
std::optional<Measured> Measure(const fs::path& pmd) {
  const int model = kit::LoadModel(Utf8ToWide(pmd.string()));
  if (model < 0) return std::nullopt;
  // Starting at 0 means that a model with no counted frame above the origin gets the height
  // "0.00".
  double top = 0.0;
  for (int frame = 0; frame < kit::GetFrameCount(model); ++frame) {
    const glm::vec3 position = kit::GetFramePosition(model, frame);
    // Column 3 of a glm matrix is its translation. The comparison with the position is exact in
    // all three components.
    const glm::vec3 translation(kit::GetFrameLocalMatrix(model, frame)[3]);
    // An infinite height would make the info file unreadable JSON.
    if (std::isfinite(position.y) && position.y > top && position == translation) top = position.y;
  }
  Measured measured{json_gen::FormatHeight(top), {}};
  for (int texture = 0; texture < kit::GetTextureCount(model); ++texture)
    measured.textures.push_back(WideToUtf8(kit::GetTextureFileName(model, texture)));
  kit::DeleteModel(model);
  return measured;
}

// Installs single models and records each folder it writes to. Both members are references, so the
// path and the set must outlive the converter.
class FolderConverter {
 public:
  FolderConverter(const fs::path& models, std::set<fs::path>& targets)
      : models_(models), targets_(targets) {}

  // Whether everything of the model that is in the dropped folder now lives
  // in its model folder; *name is then the model's name.
  bool Convert(const fs::path& dropped, const fs::path& pmd, std::string* name = nullptr) {
    // The header and the measuring come before any folder is made, so a model that cannot be read
    // leaves nothing behind on disk.
    const std::optional<PmdHeader> header = json_gen::ReadModelHeader(pmd.string());
    if (!header) {
      Logger::Error("Cannot read the header of %s; left in place", Shown(pmd));
      return false;
    }
    const std::optional<Measured> measured = Measure(pmd);
    if (!measured) {
      Logger::Error("Cannot load model %s; left in place", Shown(pmd));
      return false;
    }
    const std::string author = json_gen::AuthorFromComment(header->comment);
    const std::string folder =
        json_gen::SafeFolderPart(author) + "式" + json_gen::SafeFolderPart(header->model);
    // Installing the same model again finds its earlier folder, since CanHold accepts one whose
    // only model file is identical.
    const std::optional<fs::path> target = ChooseTarget(models_, folder, pmd);
    if (!target) {
      Logger::Error("No free model folder for %s", Shown(pmd));
      return false;
    }
    boost::system::error_code ec;
    fs::create_directories(*target, ec);
    if (ec || !WriteInfo(*target / "info.json",
                         json_gen::ModelInfoJson(header->model, author, measured->height))) {
      Logger::Error("Cannot write %s", Shown(*target / "info.json"));
      return false;
    }
    // Recorded before the copying, so even a folder left incomplete by a failed copy is known as a
    // target and ConvertFolder will not delete it.
    targets_.insert(*target);

    // `&=` on the results does not short-circuit: after one failed copy the remaining files are
    // still tried.
    bool complete = true;
    // This `name` hides the parameter of the same name until the loop ends.
    for (const std::string& name : measured->textures) {
      const std::optional<fs::path> texture = TexturePath(name);
      if (!texture) {
        Logger::Error("Texture %s of %s lies outside its folder; not copied", LogText(name),
                      Shown(pmd));
        continue;
      }
      // A texture the folder lacks is nothing to lose.
      if (!fs::exists(dropped / *texture, ec)) continue;
      complete &= CopyInto(dropped / *texture, *target / *texture);
    }
    for (fs::directory_iterator it(dropped, ec), end; !ec && it != end; it.increment(ec)) {
      std::string ext = it->path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (ext == ".txt" && fs::is_regular_file(it->path()))
        complete &= CopyInto(it->path(), *target / it->path().filename());
    }
    if (ec) complete = false;
    // The model goes last, so a run cut short leaves a new folder without a model file, which
    // CanHold accepts on the next try.
    complete &= CopyInto(pmd, *target / pmd.filename());
    if (complete) Logger::Info("Model %s installed in %s", Shown(pmd), Shown(*target));
    // Set even when a copy failed, so callers must look at the return value first.
    if (name) *name = "char:" + header->model + ":" + author + "式";
    return complete;
  }

 private:
  const fs::path& models_;
  std::set<fs::path>& targets_;
};

void ConvertFolder(const fs::path& models, const fs::path& dropped,
                   std::set<fs::path>& targets) {
  boost::system::error_code ec;
  // An info.json marks a folder as installed. This skips the results of earlier runs and also
  // folders that were filled earlier in this one.
  if (fs::exists(dropped / "info.json", ec)) return;
  std::vector<fs::path> pmds;
  for (fs::directory_iterator it(dropped, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".pmd" && fs::is_regular_file(it->path()))
      pmds.push_back(it->path());
  if (pmds.empty()) return;
  // A fixed order makes the suffixes repeatable when several models here lead to the same folder
  // name.
  std::sort(pmds.begin(), pmds.end());

  FolderConverter converter(models, targets);
  // A listing that broke off may have missed models, so it counts as incomplete and the folder is
  // kept.
  bool complete = !ec;
  for (const fs::path& pmd : pmds) complete &= converter.Convert(dropped, pmd);
  // A dropped folder that already bears the right name is its own target; removing it would delete
  // the model just installed. The match is on the path's text, and both sides are built as the
  // models directory plus a name.
  if (targets.count(dropped)) return;
  if (!complete) {
    Logger::Error("Model folder %s kept: not everything in it was installed", Shown(dropped));
    return;
  }
  RemoveTree(dropped);
}

}  // namespace

namespace json_gen {

// Returns the names of the models installed in full. One failure does not stop the others, so the
// list and `problem` can both be filled.
std::vector<std::string> InstallModelFiles(const std::string& models_dir,
                                           const std::string& folder, std::string* problem) {
  const fs::path models(models_dir);
  std::vector<fs::path> files;
  boost::system::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    // The extension was lowered above, so ".PMX" counts too. Links are left out, because
    // symlink_status reports the link itself and not the file behind it.
    if ((ext == ".pmd" || ext == ".pmx") &&
        fs::symlink_status(it->path()).type() == fs::regular_file)
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::set<fs::path> targets;
  FolderConverter converter(models, targets);
  std::vector<std::string> installed;
  for (const fs::path& file : files) {
    std::string name;
    // Only the first failure is written to `problem`, and only when the caller passed it in empty.
    if (converter.Convert(folder, file, &name))
      installed.push_back(name);
    else if (problem && problem->empty())
      *problem = file.filename().string() + " cannot be loaded as a model";
  }
  if (files.empty() && problem) *problem = "it holds no PMD or PMX model";
  return installed;
}

}  // namespace json_gen

// The constructor does all the work and the object keeps no result. The path is relative, so the
// working directory decides which models are found.
JsonGen::JsonGen() {
  const fs::path models("./resources/models");
  boost::system::error_code ec;
  if (!fs::is_directory(models, ec)) return;
  // The listing is taken first: the folders made below must not be visited.
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "." || name == ".." || name == ".svn") continue;
    if (fs::is_directory(it->path())) folders.push_back(it->path());
  }
  if (ec) Logger::Error("Cannot list %s: %s", Shown(models), ec.message());
  // Sorted like the model table, so suffixes do not depend on the file system.
  std::sort(folders.begin(), folders.end());
  std::set<fs::path> targets;
  for (const fs::path& folder : folders) {
    // Caught for each folder, since the filesystem calls without an error_code throw; one bad
    // folder then does not keep the rest from being converted.
    try {
      ConvertFolder(models, folder, targets);
    } catch (const std::exception& e) {
      Logger::Error("Model folder %s: %s", Shown(folder), e.what());
    }
  }
}

void GenerateModelInfoAndRebuildTable() {
  JsonGen generate;
  // Must follow the conversion, which adds and removes model folders, or the table would be built
  // from the old set.
  ResourceManager::RebuildModelTable();
}
