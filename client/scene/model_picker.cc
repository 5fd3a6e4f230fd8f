/*
 * Lets the user search the installed models, look at one and choose it. Open starts reading the
 * catalog on another thread; Update polls for it, lays out the panel, handles the search field,
 * wheel and mouse, and advances the thumbnails, while Draw only paints the state that Update left.
 * The list on screen is shown_, a list of indices into catalog_, so the two must change together:
 * a new catalog has to be followed by Filter. CellOf is the one place that maps an index to a
 * rectangle, shared by hit testing and drawing.
 */
#include "client/scene/model_picker.h"

#include <algorithm>
#include <cmath>

#include <boost/filesystem.hpp>

#include "client/base/language.h"
#include "client/managers/account_manager.h"
#include "client/managers/model_choice.h"
#include "client/ui/ui_font.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/image.h"
#include "kit/input.h"
#include "kit/model.h"
#include "network/text.h"

namespace scene {

namespace {

constexpr int kMargin = 16;
constexpr int kHeader = 60;
constexpr int kCellWidth = 124;
constexpr int kCellHeight = 150;
constexpr int kPicture = 112;
// What thumbnails may take of a frame.
constexpr double kThumbnailBudgetMs = 4.0;
constexpr float kTurnPerFrame = 0.02f;

int SmallFont() {
  static const int font = kit::CreateFont(L"UmePlus P Gothic", 12, 1, kit::kFontAntialiased);
  return font;
}

// The text cut to fit width, with "..." when cut.
std::wstring Fit(const std::wstring& text, int width, int font) {
  // Text that fits comes back unchanged. Otherwise characters go from the end until the rest fits
  // together with the dots; if nothing fits, the dots alone are returned, even when they are wider
  // than the width.
  if (kit::GetTextWidth(text, font) <= width) return text;
  std::wstring cut = text;
  while (!cut.empty() && kit::GetTextWidth(cut + L"...", font) > width) cut.pop_back();
  return cut + L"...";
}

// Lines of at most width pixels, breaking anywhere (Japanese has no spaces).
std::vector<std::wstring> Wrap(const std::wstring& text, int width, int font, std::size_t most) {
  std::vector<std::wstring> lines(1);
  for (wchar_t c : text) {
    // One line more than allowed is enough to stop at, which spares measuring the rest of a long
    // text; the resize below drops the surplus line.
    if (lines.size() > most) break;
    if (c == L'\n') {
      lines.emplace_back();
      continue;
    }
    if (c < 0x20) continue;
    // An empty line takes any character, so one wider than the whole width still gets a line of
    // its own.
    if (!lines.back().empty() && kit::GetTextWidth(lines.back() + c, font) > width)
      lines.emplace_back();
    lines.back() += c;
  }
  if (lines.size() > most) lines.resize(most);
  return lines;
}

// Pictures as large as they are shown at the interface scale of the start,
// so they are not blown up on a big screen (and never below 128 pixels).
int ThumbnailSize() {
  // At scale 1 the 112 pixels are raised to 128; at scale 1.5 they become 168.
  return std::max(128, static_cast<int>(std::ceil(kPicture * kit::Get2DScale())));
}

}  // namespace

ModelPicker::ModelPicker(const ManagerAccessorPtr& manager_accessor, std::string cache_dir)
    : manager_accessor_(manager_accessor), thumbnails_(std::move(cache_dir), ThumbnailSize()) {}

ModelPicker::~ModelPicker() {
  // The future is not valid before the first Open and after Update has taken its result, and
  // waiting on it then is undefined.
  if (loading_.valid()) loading_.wait();
  if (preview_model_ != -1 && kit::IsModelLoading(preview_model_) != 1) kit::DeleteModel(preview_model_);
}

void ModelPicker::Open() {
  if (open_) return;
  open_ = true;
  catalog_ready_ = false;
  loading_ = std::async(std::launch::async, &ModelCatalog::FromModelTable);
  search_.SetText(query_);
  search_.set_multiline(false);
  search_.set_message(Tr("Search"));
  // Enter takes the first model listed. While the catalog is being read it does nothing, since
  // shown_ still belongs to the previous catalog.
  search_.set_on_enter([this](const std::string&) {
    if (catalog_ready_ && !shown_.empty()) Pick(catalog_.entries()[shown_.front()].name);
    return false;
  });
  search_.Activate();
  const auto account = manager_accessor_ ? manager_accessor_->account_manager() : nullptr;
  Preview(account ? WideToUtf8(ResourceManager::ResolveModelName(Utf8ToWide(account->GetModelName())))
                  : "");
  // Gives the rectangles their values at once, so that a Draw before the first Update has a panel
  // to paint.
  Layout();
}

void ModelPicker::Close() {
  if (!open_) return;
  open_ = false;
  search_.Deactivate();
}

// Sets both the field and query_, so the next Update sees no difference between them and does not
// filter again.
void ModelPicker::SetQuery(const std::wstring& query) {
  search_.SetText(query);
  Filter(query);
}

void ModelPicker::Filter(const std::wstring& query) {
  query_ = query;
  shown_ = catalog_.Search(WideToUtf8(query));
  // The old scroll position may lie past the end of a shorter result.
  first_row_ = 0;
}

// Runs each frame, so the panel follows the window's size. For 1280 × 720 the panel is 1200 × 688
// at (40, 16), the preview 360 wide, and the grid 792 × 612 with 6 columns.
void ModelPicker::Layout() {
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  const int w = std::min(width - 2 * kMargin, 1200), h = std::min(height - 2 * kMargin, 820);
  panel_ = {(width - w) / 2, (height - h) / 2, w, h};
  const int preview_width = std::clamp(w * 3 / 10, 200, 360);
  preview_ = {panel_.x + w - preview_width - kMargin, panel_.y + kHeader, preview_width,
              h - kHeader - kMargin};
  grid_ = {panel_.x + kMargin, panel_.y + kHeader, preview_.x - panel_.x - 2 * kMargin,
           h - kHeader - kMargin};
  columns_ = std::max(1, grid_.width / kCellWidth);
  // The columns share the width left over: 792 / 6 makes each cell 132 wide instead of 124.
  cell_width_ = grid_.width / columns_;
  close_ = {panel_.x + w - 36, panel_.y + 8, 28, 28};
  search_.set_x(panel_.x + 180);
  search_.set_y(panel_.y + 8);
  search_.set_width(std::min(320, grid_.width - 180));
}

// Only whole rows count as visible. With 6 columns and first_row_ 1, entry 14 falls in row 1,
// column 2 of the grid. A scrolled-away entry gets an empty rectangle, which contains no point and
// whose zero width Update and DrawCell take as not visible.
ModelPicker::Rect ModelPicker::CellOf(std::size_t i) const {
  const int row = static_cast<int>(i) / columns_ - first_row_;
  const int column = static_cast<int>(i) % columns_;
  const int rows = std::max(1, grid_.height / kCellHeight);
  if (row < 0 || row >= rows) return {};
  return {grid_.x + column * cell_width_, grid_.y + row * kCellHeight, cell_width_, kCellHeight};
}

void ModelPicker::Preview(const std::string& name) {
  // The mouse resting on a cell calls this every frame, and only a change of name loads anything.
  // The name is stored before the file is read, so a model that cannot be read is not tried again
  // each frame.
  if (name == preview_name_) return;
  if (preview_model_ != -1 && kit::IsModelLoading(preview_model_) != 1) kit::DeleteModel(preview_model_);
  preview_model_ = -1;
  preview_name_ = name;
  const std::string path = ResourceManager::GetModelInfo(name).get<std::string>("modelpath", "");
  void* buffer = nullptr;
  std::size_t size = 0;
  if (path.empty() || ResourceManager::ReadWholeFile(Utf8ToWide(path), &buffer, &size) != 0) return;
  // Held by a member because the load goes on after this method returns and is handed only the raw
  // pointer.
  preview_data_ = std::make_shared<ReadFuncData>();
  preview_data_->model_dir = Utf8ToWide(boost::filesystem::path(path).parent_path().string());
  // The setting belongs to the kit, not to this load, so it is switched back right after the call.
  kit::SetBackgroundLoading(true);
  preview_model_ = kit::LoadModelFromMemory(buffer, size, &ResourceManager::ReadFile,
                                            &ResourceManager::ReleaseFile, preview_data_.get());
  kit::SetBackgroundLoading(false);
  ResourceManager::ReleaseFile(buffer, nullptr);
}

void ModelPicker::Pick(const std::string& name) {
  if (manager_accessor_) ChooseModel(*manager_accessor_, name);
  Close();
}

void ModelPicker::Update(InputSnapshot* input, bool rebuilt) {
  if (!open_) return;
  // catalog_ and shown_ keep their old contents during the new read, so the old list can still be
  // drawn and clicked.
  if (rebuilt && catalog_ready_) {
    catalog_ready_ = false;
    loading_ = std::async(std::launch::async, &ModelCatalog::FromModelTable);
  }
  // A wait of zero seconds only asks whether the result is there. Taking it with get() makes the
  // future invalid, so this runs once for each read.
  if (!catalog_ready_ && loading_.valid() &&
      loading_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    catalog_ = loading_.get();
    catalog_ready_ = true;
    Filter(query_);
  }
  Layout();
  // Read before the search field gets the snapshot, which it may change.
  const bool escape = input->keys[kit::kKeyEscape] == 1;
  search_.ProcessInput(input);
  search_.AdvanceBlink();
  if (!open_) return;  // Enter picked
  // Text typed during the read is not lost: query_ stays behind until the catalog is there, and
  // then this comparison finds the difference.
  if (search_.Text() != query_ && catalog_ready_) Filter(search_.Text());

  const int mx = InputState::Global().mouse_x(), my = InputState::Global().mouse_y();
  // Rounded up, so 14 entries in 6 columns make 3 rows. The scroll stops where the last row
  // reaches the bottom: 5 rows with 4 visible let first_row_ go from 0 to 1.
  const int rows = (static_cast<int>(shown_.size()) + columns_ - 1) / columns_;
  const int visible_rows = std::max(1, grid_.height / kCellHeight);
  if (input->wheel != 0 && grid_.Contains(mx, my))
    first_row_ = std::clamp(first_row_ - input->wheel, 0, std::max(0, rows - visible_rows));
  // Found after scrolling, so the cell matches what this frame draws. With no cell under the
  // mouse, the preview keeps the last model.
  hovered_ = -1;
  for (std::size_t i = 0; i < shown_.size(); ++i)
    if (CellOf(i).Contains(mx, my)) hovered_ = static_cast<int>(i);
  if (hovered_ >= 0) Preview(catalog_.entries()[shown_[hovered_]].name);
  const bool click = input->left_count == 1;
  // The cases that close are tested first, so a click that closes the picker never picks as well.
  if (escape || (click && (close_.Contains(mx, my) || !panel_.Contains(mx, my)))) {
    Close();
  } else if (click && hovered_ >= 0) {
    Pick(catalog_.entries()[shown_[hovered_]].name);
  }
  // The visible pictures first: Get queues them in drawing order.
  for (std::size_t i = 0; i < shown_.size(); ++i)
    if (CellOf(i).width > 0) thumbnails_.Get(catalog_.entries()[shown_[i]]);
  thumbnails_.Step(kThumbnailBudgetMs);
  yaw_ += kTurnPerFrame;
  // Nothing behind the picker sees this frame's input.
  *input = InputSnapshot{};
}

void ModelPicker::DrawCell(std::size_t i, const CatalogEntry& entry, bool hovered) {
  const Rect cell = CellOf(i);
  if (cell.width == 0) return;
  const int px = cell.x + (cell.width - kPicture) / 2, py = cell.y + 4;
  kit::DrawBox(px - 2, py - 2, px + kPicture + 2, py + kPicture + 2,
               hovered ? kit::MakeColor(250, 200, 90) : kit::MakeColor(70, 80, 95), true);
  kit::DrawBox(px, py, px + kPicture, py + kPicture, kit::MakeColor(112, 128, 150), true);
  const int image = thumbnails_.Get(entry);
  if (image != -1) {
    // The picture is size pixels square, often more than the 112 units it fills, so the whole of
    // it is scaled into the cell.
    const int size = thumbnails_.size();
    kit::DrawImageRectStretched(px, py, px + kPicture, py + kPicture, 0, 0, size, size, image, true);
  } else {
    // A question mark means that the picture failed, dots that it is still to come.
    const std::wstring wait = thumbnails_.Failed(entry) ? L"?" : L"...";
    kit::DrawText(px + kPicture / 2 - 4, py + kPicture / 2 - 8, wait, kit::MakeColor(230, 230, 230),
                  SharedFont15());
  }
  const int font = SmallFont();
  kit::DrawText(cell.x + 4, py + kPicture + 5, Fit(Utf8ToWide(entry.title), cell.width - 8, font),
                kit::MakeColor(255, 255, 255), font);
  kit::DrawText(cell.x + 4, py + kPicture + 19, Fit(Utf8ToWide(entry.author), cell.width - 8, font),
                kit::MakeColor(170, 180, 195), font);
}

void ModelPicker::DrawPreview() {
  const Rect& p = preview_;
  kit::DrawBox(p.x, p.y, p.x + p.width, p.y + p.height, kit::MakeColor(44, 52, 64), true);
  // At most half the height goes to the picture, which leaves room for the text: a 360 × 612
  // preview gets 306 pixels.
  const int picture = std::min(p.width - 16, p.height / 2);
  const int x = p.x + (p.width - picture) / 2, y = p.y + 8;
  kit::DrawBox(x, y, x + picture, y + picture, kit::MakeColor(112, 128, 150), true);
  // Until the load has ended the plain square stands in for the model.
  if (preview_model_ != -1 && kit::IsModelLoading(preview_model_) == 0)
    kit::DrawModelPortrait(preview_model_, x, y, picture, picture, yaw_);
  const CatalogEntry* entry = nullptr;
  // Looked up by name on each draw, because a pointer kept between frames would dangle once a new
  // catalog replaces this one.
  for (const CatalogEntry& e : catalog_.entries())
    if (e.name == preview_name_) entry = &e;
  if (!entry) return;
  const int font = SharedFont15(), small = SmallFont();
  int ty = y + picture + 10;
  kit::DrawText(p.x + 8, ty, Fit(Utf8ToWide(entry->title), p.width - 16, font),
                kit::MakeColor(255, 255, 255), font);
  ty += 20;
  kit::DrawText(p.x + 8, ty, Fit(Tr("by %s", Utf8ToWide(entry->author)), p.width - 16, small),
                kit::MakeColor(200, 205, 215), small);
  ty += 16;
  kit::DrawText(p.x + 8, ty, Fit(Utf8ToWide(entry->name), p.width - 16, small),
                kit::MakeColor(150, 160, 175), small);
  ty += 22;
  // Counts the 14-pixel lines that still fit: 226 pixels give 16. The lower bound of 0 matters,
  // since a negative number cast to size_t would become a huge count.
  const std::size_t lines = static_cast<std::size_t>(std::max(0, (p.y + p.height - ty - 4) / 14));
  for (const std::wstring& line : Wrap(Utf8ToWide(entry->readme), p.width - 16, small, lines)) {
    kit::DrawText(p.x + 8, ty, line, kit::MakeColor(215, 215, 200), small);
    ty += 14;
  }
}

void ModelPicker::Draw() {
  if (!open_) return;
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  // Brightness and blending are kit state left by earlier drawing, so they are set here. The
  // half-transparent black box then dims the scene behind the panel.
  kit::SetBrightness(255, 255, 255);
  kit::SetBlendMode(kit::kBlendAlpha, 140);
  kit::DrawBox(0, 0, width, height, kit::MakeColor(0, 0, 0), true);
  kit::SetBlendMode(kit::kBlendNone, 0);
  kit::DrawBox(panel_.x, panel_.y, panel_.x + panel_.width, panel_.y + panel_.height,
               kit::MakeColor(30, 36, 46), true);
  const int font = SharedFont15();
  kit::DrawText(panel_.x + kMargin, panel_.y + 14, Tr("Pick your look"), kit::MakeColor(255, 255, 255),
                font);
  search_.Draw();
  kit::DrawBox(close_.x, close_.y, close_.x + close_.width, close_.y + close_.height,
               kit::MakeColor(90, 40, 40), true);
  kit::DrawText(close_.x + 9, close_.y + 5, L"×", kit::MakeColor(255, 255, 255), font);
  if (!catalog_ready_) {
    kit::DrawText(grid_.x, grid_.y + 8, Tr("Reading the models..."), kit::MakeColor(220, 220, 220), font);
  } else if (shown_.empty()) {
    kit::DrawText(grid_.x, grid_.y + 8,
                  catalog_.entries().empty() ? Tr("No models installed: drop one on the window")
                                             : Tr("No model matches"),
                  kit::MakeColor(220, 220, 220), font);
  }
  kit::SetClipRect(grid_.x, grid_.y, grid_.x + grid_.width, grid_.y + grid_.height);
  for (std::size_t i = 0; i < shown_.size(); ++i)
    DrawCell(i, catalog_.entries()[shown_[i]], static_cast<int>(i) == hovered_);
  // Opens the clip again, because the scroll bar and the preview lie outside the grid.
  kit::SetClipRect(0, 0, width, height);
  const int rows = (static_cast<int>(shown_.size()) + columns_ - 1) / columns_;
  const int visible_rows = std::max(1, grid_.height / kCellHeight);
  if (rows > visible_rows) {
    // The bar's length is the visible share of the rows, and its top follows first_row_. With 4 of
    // 8 rows visible in 612 pixels it is 306 long, and at first_row_ 2 it starts 153 below the
    // grid's top.
    const int bar = std::max(20, grid_.height * visible_rows / rows);
    const int top = grid_.y + (grid_.height - bar) * first_row_ / std::max(1, rows - visible_rows);
    kit::DrawBox(grid_.x + grid_.width + 4, top, grid_.x + grid_.width + 8, top + bar,
                 kit::MakeColor(120, 130, 145), true);
  }
  DrawPreview();
}

}  // namespace scene
