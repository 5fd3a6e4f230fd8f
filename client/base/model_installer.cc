/*
 * Installs a dropped folder, model file or .zip into the models folder. Install first brings the
 * drop into a staging folder of its own through Stager, which counts files and bytes against the
 * limits, and ModelRoot then finds the folder with the model files. If that holds an info.json it
 * is copied over as it is; otherwise json_gen::InstallModelFiles does the installing. A step that
 * cannot go on throws Refused, which Install turns into one text for the log and one for the
 * window. Describe words the result for the user.
 */
#include "client/base/model_installer.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "client/base/json_gen.h"
#include "client/base/language.h"
#include "client/base/resource_manager.h"
#include "kit/model_data.h"
#include "network/logger.h"
#include "network/text.h"

namespace fs = boost::filesystem;

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Shown(const fs::path& path) { return LogText(path.string()); }

std::string Size(std::uint64_t bytes) {
  // Only whole mebibytes are shortened: 67108864 gives "64 MiB", 1000000 gives "1000000 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A reason from elsewhere, shown as it is.
constexpr char kAsItIs[] = "%s";

std::string ZipError(archive* a) {
  // libarchive gives null when it has set no error text, and a std::string must not be made from
  // null.
  const char* error = archive_error_string(a);
  return error ? error : "unknown error";
}

bool IsModelFile(const fs::path& path) {
  const std::string ext = Lower(path.extension().string());
  return ext == ".pmd" || ext == ".pmx";
}

// A refusal: its English text (with `value` in place of "%s") is the log
// line; the window shows it translated.
struct Refused : std::runtime_error {
  // Only the pointer to text is kept, as the key for Tr, so text must outlive the exception;
  // string literals and kAsItIs do.
  explicit Refused(const char* text, const std::string& value = {})
      : std::runtime_error(Fill(text, value)), text(text), value(value) {}
  static std::string Fill(const std::string& text, const std::string& value) {
    // Only the first "%s" is filled, as Tr does it, so a "%s" inside value stays as it is.
    const std::size_t at = text.find("%s");
    return at == std::string::npos ? text : text.substr(0, at) + value + text.substr(at + 2);
  }
  std::string Shown() const { return WideToUtf8(Tr(text, Utf8ToWide(value))); }
  const char* text;
  std::string value;
};

// Copies into the staging folder within the limits, cleaning every name.
class Stager {
 public:
  explicit Stager(const ModelInstallLimits& limits) : limits_(limits) {}

  void CopyFile(const fs::path& from, const fs::path& to) {
    boost::system::error_code ec;
    const auto size = fs::file_size(from, ec);
    if (ec) throw Refused("cannot read %s", from.filename().string() + ": " + ec.message());
    // Counted before the copy, so the file that would pass a limit is not copied.
    Count(size);
    fs::create_directories(to.parent_path(), ec);
    // Without an overwrite option an existing target is an error. Two names that SafeFolderPart
    // cleans to the same one thus refuse the drop, and neither file replaces the other.
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) throw Refused("cannot copy %s", from.filename().string() + ": " + ec.message());
  }

  // Regular files and folders only; links and special files are skipped.
  void CopyTree(const fs::path& from, const fs::path& to, int depth) {
    // The dropped folder has depth 0, so with a limit of 2 the path a/b below it is accepted and
    // a/b/c is refused.
    if (depth > limits_.depth) throw Refused("folders are nested too deeply");
    boost::system::error_code ec;
    fs::create_directories(to, ec);
    if (ec) throw Refused("cannot make %s", to.string() + ": " + ec.message());
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      // symlink_status does not follow links, so a link to a folder reaches the last branch and
      // cannot lead the copy elsewhere or in circles.
      const fs::file_type type = fs::symlink_status(entry, ec).type();
      const fs::path target = to / json_gen::SafeFolderPart(entry.filename().string());
      if (type == fs::directory_file)
        CopyTree(entry, target, depth + 1);
      else if (type == fs::regular_file)
        CopyFile(entry, target);
      else
        Logger::Info("Dropped %s skipped: not a regular file or folder", Shown(entry));
    }
    // The loop also ends on an error; this tells a listing that broke off from a finished one.
    if (ec) throw Refused("cannot list %s", from.filename().string() + ": " + ec.message());
  }

  void Unzip(const fs::path& zip, const fs::path& to) {
    // The deleter frees the archive also when a Refused is thrown further down.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), zip.string().c_str(), 64 * 1024) != ARCHIVE_OK)
      throw Refused("not a readable .zip: %s", ZipError(a.get()));
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // After ARCHIVE_WARN the entry is still usable; only the codes below it, failed and fatal,
      // end the install.
      if (r < ARCHIVE_WARN)
        throw Refused("broken .zip: %s", ZipError(a.get()));
      const std::optional<fs::path> relative = EntryPath(entry);
      const mode_t type = archive_entry_filetype(entry);
      if (!relative || (type != AE_IFREG && type != AE_IFDIR)) {
        Logger::Info("Entry %s of %s skipped: not a plain file or folder inside it",
                     LogText(Name(entry)), Shown(zip));
        continue;
      }
      const fs::path target = to / *relative;
      boost::system::error_code ec;
      if (type == AE_IFDIR) {
        fs::create_directories(target, ec);
        continue;
      }
      // Adds the file to the count with zero bytes; its bytes are counted block by block below.
      Count(0);
      fs::create_directories(target.parent_path(), ec);
      // Two entries can have the same name, or different names that EntryPath cleans to the same
      // path. Opening the stream would empty the first file, so the .zip is refused.
      if (fs::exists(fs::symlink_status(target, ec)))
        throw Refused("the .zip holds %s twice", relative->string());
      std::ofstream out(target.string(), std::ios::binary);
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int status;
      // The sizes an entry claims may lie: what is written counts.
      while ((status = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        // Counted before the write, so the block that passes the limit does not reach the disk.
        CountBytes(size);
        out.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
      }
      // The loop ends on the first status that is not ARCHIVE_OK. Only the regular end of the
      // entry is accepted; a warning, let through at the headers, refuses the .zip here.
      if (status != ARCHIVE_EOF)
        throw Refused("broken .zip: %s", ZipError(a.get()));
      // A stream keeps its failed state, so one test after the loop finds a failed open as well as
      // a failed write.
      if (!out) throw Refused("cannot write %s", relative->string());
    }
  }

 private:
  static std::string Name(archive_entry* entry) {
    // Null when the name cannot be given as UTF-8; the raw name is used then.
    const char* utf8 = archive_entry_pathname_utf8(entry);
    if (utf8) return utf8;
    const char* raw = archive_entry_pathname(entry);
    return raw ? raw : "";
  }

  // The entry's path with each part cleaned; nothing for an absolute path,
  // "..", or an empty name.
  static std::optional<fs::path> EntryPath(archive_entry* entry) {
    std::string name = Name(entry);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path path;
    size_t start = 0;
    // Empty parts and "." are passed over: "a//b/" gives "a/b". The <= lets start reach the end
    // after a closing slash, where the part is empty.
    while (start <= name.size()) {
      size_t slash = name.find('/', start);
      if (slash == std::string::npos) slash = name.size();
      const std::string part = name.substr(start, slash - start);
      start = slash + 1;
      if (part.empty() || part == ".") continue;
      // The whole entry is dropped, not resolved, so "a/../b" is skipped even though it would stay
      // inside.
      if (part == "..") return std::nullopt;
      path /= json_gen::SafeFolderPart(part);
    }
    if (path.empty()) return std::nullopt;
    return path;
  }

  void Count(std::uint64_t bytes) {
    // Exactly limits_.files files pass; the next one is refused.
    if (++files_ > limits_.files)
      throw Refused("more than %s files", std::to_string(limits_.files));
    CountBytes(bytes);
  }
  void CountBytes(std::uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ > limits_.bytes)
      throw Refused("larger than %s", Size(limits_.bytes));
  }

  // A reference, so the limits must outlive the Stager.
  const ModelInstallLimits& limits_;
  // Both totals run over everything one Stager takes in, so a model file and its textures share
  // the limits.
  std::uint32_t files_ = 0;
  std::uint64_t bytes_ = 0;
};

// A texture name of a model as a path below its folder, or nothing when it
// would lead out of it.
std::optional<fs::path> TexturePath(std::string name) {
  // On Linux '\' is an ordinary character in a path, so without this "..\a.png" would be a single
  // part and pass the ".." test.
  std::replace(name.begin(), name.end(), '\\', '/');
  const fs::path path(name);
  if (name.empty() || path.has_root_path()) return std::nullopt;
  for (const auto& part : path)
    if (part == "..") return std::nullopt;
  return path;
}

// Whether every step from folder down to folder/relative is a real folder or
// file, no link among them.
bool NoLinks(const fs::path& folder, const fs::path& relative) {
  fs::path at = folder;
  boost::system::error_code ec;
  for (const auto& part : relative) {
    at /= part;
    // A missing step is no link and passes; StageModelFile itself tests that the end is a regular
    // file.
    if (fs::symlink_status(at, ec).type() == fs::symlink_file) return false;
  }
  return true;
}

// A single model file and the textures it names, parsed first so that a file
// that is not a model is refused with the parser's reason.
void StageModelFile(Stager& stager, const fs::path& file, const fs::path& to,
                    const ModelInstallLimits& limits) {
  boost::system::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw Refused("cannot read it: %s", ec.message());
  // Tested before the file is read whole into memory.
  if (size > limits.bytes) throw Refused("larger than %s", Size(limits.bytes));
  std::ifstream in(file.string(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  kit::ModelData model;
  std::string error;
  if (!kit::ParseModel(bytes.data(), bytes.size(), model, error))
    throw Refused("not a model that loads (%s)", error);
  stager.CopyFile(file, to / json_gen::SafeFolderPart(file.filename().string()));
  const fs::path folder = file.parent_path();
  for (const std::string& name : model.textures) {
    const std::optional<fs::path> texture = TexturePath(name);
    // A texture that cannot be used is logged and passed over; the model is still staged.
    if (!texture || !NoLinks(folder, *texture) ||
        fs::symlink_status(folder / *texture, ec).type() != fs::regular_file) {
      Logger::Info("Texture %s of %s not copied: missing, a link or outside its folder",
                   LogText(name), Shown(file));
      continue;
    }
    // The texture keeps the path the model gives it, so the model still finds it in the copy. One
    // that is named twice is copied once; without the exists test the second CopyFile would refuse
    // the whole drop.
    if (!fs::exists(to / *texture, ec)) stager.CopyFile(folder / *texture, to / *texture);
  }
}

// Where the model files of an unpacked drop lie: the folder itself, or the
// one folder it holds (a zip of a folder), a few levels down at most.
fs::path ModelRoot(fs::path folder) {
  for (int level = 0; level < 4; ++level) {
    boost::system::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // One model file or info.json is enough to stop, whatever else lies beside it. For a .zip
      // holding the folder "pack" with a.pmx in it, level 0 finds only "pack", and level 1 finds
      // a.pmx and returns "pack".
      if (IsModelFile(it->path()) || it->path().filename() == "info.json") return folder;
      if (fs::symlink_status(it->path(), ec).type() == fs::directory_file)
        folders.push_back(it->path());
    }
    // With no folder or several there is no single way down, so the search ends here.
    if (folders.size() != 1) return folder;
    folder = folders.front();
  }
  return folder;
}

}  // namespace

ModelInstaller::ModelInstaller(std::string models_dir, std::string staging_dir,
                               ModelInstallLimits limits)
    : models_dir_(std::move(models_dir)), staging_dir_(std::move(staging_dir)), limits_(limits) {}

ModelInstallResult ModelInstaller::Install(const std::string& dropped) const {
  const fs::path path(dropped);
  ModelInstallResult result;
  boost::system::error_code ec;
  // Each % becomes a random hex digit, so drops installed at the same time get different folders
  // and the removal at the end concerns this drop alone.
  const fs::path staging = fs::path(staging_dir_) / fs::unique_path("drop-%%%%-%%%%-%%%%");
  try {
    const fs::file_type type = fs::symlink_status(path, ec).type();
    const std::string name = json_gen::SafeFolderPart(path.filename().string());
    // The last part of this path can become the installed folder's name: "Velloa.zip" with
    // info.json at its top is unpacked into "Velloa" and installed under that name.
    const fs::path unpacked = staging / (type == fs::directory_file ? name : path.stem().string());
    Stager stager(limits_);
    if (ec || type == fs::file_not_found) throw Refused("it cannot be found");
    if (type == fs::symlink_file) throw Refused("it is a symbolic link");
    if (type == fs::directory_file) {
      stager.CopyTree(path, unpacked, 0);
    } else if (type != fs::regular_file) {
      throw Refused("it is not a file or a folder");
    } else if (IsModelFile(path)) {
      StageModelFile(stager, path, unpacked, limits_);
    } else if (Lower(path.extension().string()) == ".zip") {
      stager.Unzip(path, unpacked);
    } else {
      throw Refused("not a model: drop a model folder, a .pmd or .pmx file, or a .zip of one");
    }
    std::string problem;
    const fs::path root = ModelRoot(unpacked);
    if (fs::exists(root / "info.json", ec)) {
      // Already a model folder of this system: installed as it is.
      PropertyTree info;
      try {
        boost::property_tree::read_json((root / "info.json").string(), info);
      } catch (const std::exception&) {
        // The outer catch takes only Refused, so the parser's exception is turned into one.
        throw Refused("its info.json cannot be read");
      }
      const std::string model_name = info.get<std::string>("name", "");
      if (model_name.empty()) throw Refused("its info.json names no model");
      fs::path target = fs::path(models_dir_) / root.filename();
      // Looks for a free folder name: with "Velloa" and "Velloa (2)" taken, target ends as "Velloa
      // (3)".
      for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n <= 100; ++n)
        target = fs::path(models_dir_) / (root.filename().string() + " (" + std::to_string(n) + ")");
      // A new Stager starts its totals at zero; in the first one these files would count a second
      // time.
      Stager(limits_).CopyTree(root, target, 0);
      result.installed.push_back(model_name);
    } else {
      result.installed = json_gen::InstallModelFiles(models_dir_, root.string(), &problem);
    }
    // One installed model is enough for success, even when problem names another that failed.
    if (result.installed.empty() && problem.empty()) throw Refused("nothing could be installed");
    if (result.installed.empty()) throw Refused(kAsItIs, problem);
    for (const std::string& model : result.installed)
      Logger::Info("Dropped %s installed as %s", Shown(path), LogText(model));
  } catch (const Refused& e) {
    // A refusal goes with an empty list, so a caller sees either models or a reason.
    result.installed.clear();
    result.refusal = e.what();
    result.refusal_shown = e.Shown();
    Logger::Error("Dropped %s not installed: %s", Shown(path), LogText(result.refusal));
  }
  // A refusal can come before the staging folder was made; remove_all then has nothing to do, and
  // ec keeps it from throwing.
  fs::remove_all(staging, ec);
  return result;
}

std::string ModelInstaller::Describe(const std::string& dropped, const ModelInstallResult& result) {
  const std::string name = fs::path(dropped).filename().string();
  if (!result.refusal.empty()) {
    // The translated reason is preferred; the English one serves when there is none.
    const std::string& why = result.refusal_shown.empty() ? result.refusal : result.refusal_shown;
    return WideToUtf8(Tr("Not installed: %s", Utf8ToWide(name + ": " + why)));
  }
  std::string names;
  for (size_t i = 0; i < result.installed.size(); ++i)
    names += (i ? ", " : "") + result.installed[i];
  return WideToUtf8(Tr("Installed %s", Utf8ToWide(names)));
}
