// The avatar picker: a window over the title or the world listing the
// installed models as pictures (ThumbnailCache: drawn once from the model,
// cached on disk) with their names and authors, a search field, and a
// preview of the model under the mouse that turns, with its author and
// read-me text. A click on a model wears it (ChooseModel: what
// Account.updateModelName does) and closes the picker; Escape or a click
// outside closes it too. The list is read on a worker thread when the
// picker opens; pictures and the preview load in the background, so no
// frame waits for a model.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/base/input_state.h"
#include "client/base/model_catalog.h"
#include "client/base/resource_manager.h"
#include "client/base/thumbnail_cache.h"
#include "client/managers/manager_accessor.h"
#include "client/ui/input_field.h"

namespace scene {

class ModelPicker {
 public:
  explicit ModelPicker(const ManagerAccessorPtr& manager_accessor,
                       std::string cache_dir = "./cache/thumbnails");
  ~ModelPicker();

  void Open();
  void Close();
  bool is_open() const { return open_; }
  // While open the picker takes the frame's input: the snapshot is cleared
  // for whoever comes after. `rebuilt`: the model table changed (a drop).
  void Update(InputSnapshot* input, bool rebuilt = false);
  void Draw();

  // Where the pieces are, in window pixels (for tests).
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool Contains(int px, int py) const {
      return px >= x && px < x + width && py >= y && py < y + height;
    }
  };
  bool ready() const { return catalog_ready_; }
  const ModelCatalog& catalog() const { return catalog_; }
  // Indices into catalog().entries() as listed now.
  const std::vector<std::size_t>& shown() const { return shown_; }
  void SetQuery(const std::wstring& query);
  // The cell of the i-th shown entry; empty when it is scrolled away.
  Rect CellOf(std::size_t i) const;
  Rect panel() const { return panel_; }
  Rect preview() const { return preview_; }
  ThumbnailCache& thumbnails() { return thumbnails_; }
  const std::string& previewed() const { return preview_name_; }

 private:
  void Layout();
  void Filter(const std::wstring& query);
  void Pick(const std::string& name);
  void Preview(const std::string& name);
  void DrawCell(std::size_t i, const CatalogEntry& entry, bool hovered);
  void DrawPreview();

  ManagerAccessorPtr manager_accessor_;
  bool open_ = false;
  std::future<ModelCatalog> loading_;
  ModelCatalog catalog_;
  bool catalog_ready_ = false;
  std::vector<std::size_t> shown_;
  std::wstring query_;
  InputField search_;
  ThumbnailCache thumbnails_;
  Rect panel_, grid_, preview_, close_;
  int columns_ = 1;
  int cell_width_ = 1;
  int first_row_ = 0;
  int hovered_ = -1;  // index into shown_
  // The previewed model: a handle of its own, loaded in the background.
  std::string preview_name_;
  int preview_model_ = -1;
  ReadFuncDataPtr preview_data_;
  float yaw_ = 0.0f;
};

}  // namespace scene
