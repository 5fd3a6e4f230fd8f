/*
 * Ties native widgets to the script objects that card scripts hold and keeps the widget tree in
 * hidden properties of those objects. Attach gives an object a heap-held share of its widget and a
 * weak handle back; the share is deleted when the object is collected or, through WidgetRegistry,
 * when the environment goes. AddMember and RemoveMember edit a list and the parent link together,
 * and walks such as Reaches and DrawChildren read the lists through Members. Tree access needs the
 * isolate's context entered, which RunInScript arranges for native callers; without it the lists
 * read as empty.
 */
#include "client/ui/ui_base.h"

#include <algorithm>
#include <set>

#include "client/script/script_environment.h"
#include "kit/graphics2d.h"

namespace {

using Holder = std::shared_ptr<UIBase>;

// Marks the second internal field of widget objects.
int widget_tag;

constexpr char kParentKey[] = "qln.ui.parent";
constexpr char kChildrenKey[] = "qln.ui.children";
constexpr char kItemsKey[] = "qln.ui.items";
constexpr char kOnclickKey[] = "qln.ui.onclick";

class WidgetRegistry;

// Keeps a widget's script object, and so its subtree, alive for a native
// holder (UIBase::Retain).
struct Retainer {
  std::shared_ptr<UIBase> widget;
  v8::Global<v8::Object> object;  // emptied when the environment goes first
  ~Retainer();
};

// The holders of one environment's live widget objects. Whatever is still
// alive when the environment goes is detached from the engine here.
class WidgetRegistry : public ScriptEnvironment::Attachment {
 public:
  // Retainers are emptied first, so their destructors, which may run much later, return before
  // they touch an isolate that is gone. Deleting a holder drops one share; a widget that is also
  // held natively lives on without script.
  ~WidgetRegistry() override {
    for (Retainer* retainer : retainers_) retainer->object.Reset();
    for (Holder* holder : holders_) {
      (*holder)->DetachFromScript();
      delete holder;
    }
  }
  static WidgetRegistry* Of(v8::Isolate* isolate, bool create) {
    ScriptEnvironment* environment = ScriptEnvironment::FromIsolate(isolate);
    if (!environment) return nullptr;
    auto* registry = static_cast<WidgetRegistry*>(environment->GetAttachment(&widget_tag));
    if (!registry && create) {
      registry = new WidgetRegistry;
      environment->SetAttachment(&widget_tag, std::unique_ptr<WidgetRegistry>(registry));
    }
    return registry;
  }
  void Add(Holder* holder) { holders_.insert(holder); }
  void Remove(Holder* holder) { holders_.erase(holder); }
  void Add(Retainer* retainer) { retainers_.insert(retainer); }
  void Remove(Retainer* retainer) { retainers_.erase(retainer); }

 private:
  std::set<Holder*> holders_;
  std::set<Retainer*> retainers_;
};

Retainer::~Retainer() {
  // An empty handle means the registry has already let go, and `widget` may have no isolate by
  // then. The body runs before the members are destroyed, so `widget` can still be asked here.
  if (object.IsEmpty()) return;
  // Native holders let go on any thread, outside the environment.
  v8::Isolate* isolate = widget->isolate();
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  if (WidgetRegistry* registry = WidgetRegistry::Of(isolate, false)) registry->Remove(this);
  object.Reset();
}

void DeleteHolder(const v8::WeakCallbackInfo<Holder>& info) {
  Holder* holder = info.GetParameter();
  // Taken out of the registry before it is deleted, or the registry's destructor would delete it a
  // second time.
  if (WidgetRegistry* registry = WidgetRegistry::Of(info.GetIsolate(), false)) {
    registry->Remove(holder);
  }
  delete holder;  // may destroy the widget, which resets engine handles
}

void ObjectCollected(const v8::WeakCallbackInfo<Holder>& info) {
  // Only the handle may be touched in the first pass.
  (*info.GetParameter())->DetachFromScript();
  info.SetSecondPassCallback(DeleteHolder);
}

v8::Local<v8::Private> HiddenKey(v8::Isolate* isolate, const char* name) {
  // ForApi gives the same key for the same name in an isolate, so keys need no storage here, and
  // script code can neither list nor read private properties.
  return v8::Private::ForApi(isolate, v8::String::NewFromUtf8(isolate, name).ToLocalChecked());
}

const char* ListKey(int list) { return list == 0 ? kChildrenKey : kItemsKey; }

}  // namespace

UIBase::~UIBase() { object_.Reset(); }

void UIBase::DetachFromScript() {
  object_.Reset();
  isolate_ = nullptr;
}

std::shared_ptr<UIBase> UIBase::FromValue(v8::Local<v8::Value> value) {
  if (value.IsEmpty() || !value->IsObject()) return nullptr;
  v8::Local<v8::Object> object = value.As<v8::Object>();
  // The count comes first because reading a field the object lacks is an error. The tag's address
  // then tells widgets from other objects with two fields.
  if (object->InternalFieldCount() != 2) return nullptr;
  if (object->GetAlignedPointerFromInternalField(1) != &widget_tag) return nullptr;
  auto* holder = static_cast<Holder*>(object->GetAlignedPointerFromInternalField(0));
  return holder ? *holder : nullptr;
}

void UIBase::Attach(v8::Local<v8::Object> object, const std::shared_ptr<UIBase>& widget) {
  v8::Isolate* isolate = object->GetIsolate();
  auto* holder = new Holder(widget);
  object->SetAlignedPointerInInternalField(0, holder);
  object->SetAlignedPointerInInternalField(1, &widget_tag);
  widget->isolate_ = isolate;
  widget->object_.Reset(isolate, object);
  widget->object_.SetWeak(holder, ObjectCollected, v8::WeakCallbackType::kParameter);
  if (WidgetRegistry* registry = WidgetRegistry::Of(isolate, true)) registry->Add(holder);
}

std::shared_ptr<UIBase> UIBase::Retain(const std::shared_ptr<UIBase>& widget) {
  if (!widget || !widget->isolate_ || widget->object_.IsEmpty()) return widget;
  v8::Isolate* isolate = widget->isolate_;
  WidgetRegistry* registry = WidgetRegistry::Of(isolate, false);
  if (!registry) return widget;
  auto retainer = std::make_shared<Retainer>();
  retainer->widget = widget;
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope scope(isolate);
    // This second handle is strong, unlike `object_`; through the object's hidden properties the
    // collector then reaches the parent and the children too.
    retainer->object.Reset(isolate, widget->object_.Get(isolate));
    registry->Add(retainer.get());
  }
  // The aliasing constructor points at the widget but counts the Retainer, so the last copy going
  // away runs ~Retainer and frees the strong handle.
  return std::shared_ptr<UIBase>(retainer, widget.get());
}

// Callers need an open HandleScope, which the returned local belongs to.
v8::Local<v8::Object> UIBase::object() const {
  if (!isolate_ || object_.IsEmpty()) return v8::Local<v8::Object>();
  return object_.Get(isolate_);
}

// Two kinds of nothing come back: an empty handle without an object, an entered context or a
// successful read, and undefined for a key that is not set. Callers have to expect both.
v8::Local<v8::Value> UIBase::GetHidden(const char* key) const {
  v8::Local<v8::Object> self = object();
  if (self.IsEmpty() || !isolate_->InContext()) return v8::Local<v8::Value>();
  v8::Local<v8::Value> value;
  if (!self->GetPrivate(isolate_->GetCurrentContext(), HiddenKey(isolate_, key)).ToLocal(&value)) {
    return v8::Local<v8::Value>();
  }
  return value;
}

void UIBase::SetHidden(const char* key, v8::Local<v8::Value> value) {
  v8::Local<v8::Object> self = object();
  if (self.IsEmpty() || !isolate_->InContext()) return;
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  if (value.IsEmpty() || value->IsUndefined()) {
    self->DeletePrivate(context, HiddenKey(isolate_, key)).Check();
  } else {
    self->SetPrivate(context, HiddenKey(isolate_, key), value).Check();
  }
}

v8::Local<v8::Value> UIBase::ParentObject() const {
  if (!isolate_) return v8::Local<v8::Value>();
  v8::Local<v8::Value> parent = GetHidden(kParentKey);
  return parent.IsEmpty() || !parent->IsObject() ? v8::Undefined(isolate_).As<v8::Value>()
                                                 : parent;
}

std::shared_ptr<UIBase> UIBase::parent() const {
  if (!isolate_) return nullptr;
  v8::HandleScope scope(isolate_);
  return FromValue(GetHidden(kParentKey));
}

v8::Local<v8::Value> UIBase::onclick() const {
  if (!isolate_) return v8::Local<v8::Value>();
  v8::Local<v8::Value> value = GetHidden(kOnclickKey);
  return value.IsEmpty() ? v8::Undefined(isolate_).As<v8::Value>() : value;
}

void UIBase::set_onclick(v8::Local<v8::Value> value) {
  // Other values are ignored, so assigning null keeps the earlier handler.
  if (!value.IsEmpty() && value->IsFunction()) SetHidden(kOnclickKey, value);
}

// The result is a copy that shares ownership, so a script that edits the list during a walk
// affects neither the walk nor the life of its widgets. Entries that are not widgets are skipped.
std::vector<std::shared_ptr<UIBase>> UIBase::Members(MemberList list) const {
  std::vector<std::shared_ptr<UIBase>> members;
  if (!isolate_ || object_.IsEmpty()) return members;
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Value> value = GetHidden(ListKey(list));
  if (value.IsEmpty() || !value->IsArray()) return members;
  v8::Local<v8::Array> array = value.As<v8::Array>();
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  const uint32_t length = array->Length();
  members.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    v8::Local<v8::Value> member;
    if (!array->Get(context, i).ToLocal(&member)) continue;
    if (std::shared_ptr<UIBase> widget = FromValue(member)) members.push_back(std::move(widget));
  }
  return members;
}

bool UIBase::Reaches(const UIBase* target) const {
  // Depth first with a visited set: a widget listed twice is walked once.
  std::set<const UIBase*> visited{this};
  std::vector<const UIBase*> stack{this};
  while (!stack.empty()) {
    const UIBase* widget = stack.back();
    stack.pop_back();
    if (widget == target) return true;
    for (MemberList list : {kChildren, kItems}) {
      for (const auto& member : widget->Members(list)) {
        if (visited.insert(member.get()).second) stack.push_back(member.get());
      }
    }
  }
  return false;
}

int UIBase::Height() const {
  // Levels of a breadth-first walk; the tree is acyclic, so it ends.
  int height = 0;
  std::set<const UIBase*> seen{this};
  std::vector<const UIBase*> level{this};
  // The bound cuts the count off at 257, one more than kMaxDepth, which is already enough for
  // AddMember to refuse.
  while (height <= kMaxDepth) {
    std::vector<const UIBase*> next;
    for (const UIBase* widget : level) {
      for (MemberList list : {kChildren, kItems}) {
        for (const auto& member : widget->Members(list)) {
          if (seen.insert(member.get()).second) next.push_back(member.get());
        }
      }
    }
    if (next.empty()) break;
    ++height;
    level = std::move(next);
  }
  return height;
}

int UIBase::Depth() const {
  int depth = 0;
  for (auto p = parent(); p && depth <= kMaxDepth; p = p->parent()) ++depth;
  return depth;
}

bool UIBase::AddMember(MemberList list, v8::Local<v8::Value> w) {
  std::shared_ptr<UIBase> child = FromValue(w);
  // DetachFromScript clears `object_` and `isolate_` together, so testing the object first is what
  // makes the call on the isolate valid.
  if (!child || child.get() == this || object_.IsEmpty() || !isolate_->InContext()) return false;
  if (child->isolate_ != isolate_) return false;
  // Cycles would make every walk over the tree recurse without end.
  if (child->Reaches(this)) return false;
  // A child with 5 levels below it fits under a widget at depth 250, as 250 + 1 + 5 = 256; one
  // with 6 is refused.
  if (Depth() + 1 + child->Height() > kMaxDepth) return false;
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  v8::Local<v8::Value> value = GetHidden(ListKey(list));
  v8::Local<v8::Array> array;
  if (!value.IsEmpty() && value->IsArray()) {
    array = value.As<v8::Array>();
  } else {
    array = v8::Array::New(isolate_);
    SetHidden(ListKey(list), array);
  }
  array->Set(context, array->Length(), w).Check();
  child->SetHidden(kParentKey, object());
  return true;
}

bool UIBase::RemoveMember(MemberList list, v8::Local<v8::Value> w) {
  if (!isolate_ || !isolate_->InContext() || w.IsEmpty() || !w->IsObject()) return false;
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  v8::Local<v8::Value> value = GetHidden(ListKey(list));
  if (value.IsEmpty() || !value->IsArray()) return false;
  v8::Local<v8::Array> array = value.As<v8::Array>();
  const uint32_t length = array->Length();
  // The list is rebuilt without the first match, since just deleting the entry would leave a hole;
  // later duplicates are kept. Nothing is stored until a match is certain, so a failed removal
  // changes nothing.
  v8::Local<v8::Array> rest = v8::Array::New(isolate_);
  bool found = false;
  for (uint32_t i = 0, j = 0; i < length; ++i) {
    v8::Local<v8::Value> member;
    if (!array->Get(context, i).ToLocal(&member)) continue;
    if (!found && member->StrictEquals(w)) {
      found = true;
      continue;
    }
    rest->Set(context, j++, member).Check();
  }
  if (!found) return false;
  SetHidden(ListKey(list), rest);
  if (std::shared_ptr<UIBase> child = FromValue(w)) child->SetHidden(kParentKey, v8::Local<v8::Value>());
  return true;
}

void UIBase::RunInScript(const std::function<void()>& work) {
  ScriptEnvironment* environment = isolate_ ? ScriptEnvironment::FromIsolate(isolate_) : nullptr;
  if (!environment) {
    work();
    return;
  }
  environment->Execute([&work](v8::Local<v8::Context>) { work(); });
}

void UIBase::ParentArea(int* px, int* py, int* pw, int* ph) const {
  if (std::shared_ptr<UIBase> p = parent()) {
    *px = p->x0();
    *py = p->y0();
    *pw = p->abs_width + p->offset_width;
    *ph = p->abs_height + p->offset_height;
    return;
  }
  *px = *py = 0;
  kit::Get2DSize(pw, ph);
}

void UIBase::UpdateLayout() {
  int px, py, pw, ph;
  ParentArea(&px, &py, &pw, &ph);
  LayoutIn(px, py, pw, ph);
}

void UIBase::BringToFront() {
  // The recursion reaches the root before any serial is taken, so if the next one is 10, the root
  // gets 10, its child 11 and a widget below that 12.
  if (std::shared_ptr<UIBase> p = parent()) p->BringToFront();
  z_order = NextZOrder();
}

// A child removed by a handler during this pass still gets its turn, and one added here waits for
// the next pass.
void UIBase::ProcessChildrenInput(InputSnapshot* input) {
  for (const auto& child : Members(kChildren)) child->ProcessInput(input);
}

void UIBase::UpdateChildren() {
  for (const auto& child : Members(kChildren)) child->Update();
}

void UIBase::DrawChildren() {
  // List order is drawing order, so a later child covers an earlier one.
  for (const auto& child : Members(kChildren)) child->Draw();
}
